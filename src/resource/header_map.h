// HTTP header maps as route handlers see them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vbq::resource {

// Name → values. Entries keep their keys exactly as stored; the accessors
// canonicalise the name they are given ("content-type" → "Content-Type"),
// so a lookup finds an entry only when it was stored in canonical form.
class HeaderMap {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  HeaderMap() = default;
  explicit HeaderMap(Map entries) : entries_(std::move(entries)) {}

  // The first value under the canonical name, or "".
  std::string Get(std::string_view name) const;
  // All values under the canonical name, or nullptr.
  const std::vector<std::string>* Values(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  Map& entries() { return entries_; }
  const Map& entries() const { return entries_; }
  bool operator==(const HeaderMap&) const = default;

 private:
  Map entries_;
};

}  // namespace vbq::resource
