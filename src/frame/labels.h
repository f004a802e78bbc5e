// Dimension labels of a field: name → value, kept sorted by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vbq::frame {

using Fingerprint = uint64_t;

class Labels {
 public:
  Labels() = default;
  Labels(std::initializer_list<std::pair<const std::string, std::string>> pairs) : m_(pairs) {}
  explicit Labels(std::map<std::string, std::string> m) : m_(std::move(m)) {}

  const std::map<std::string, std::string>& map() const { return m_; }
  std::map<std::string, std::string>& map() { return m_; }
  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }

  // "a=1, b=2" (names ascending, no quoting); "" when empty.
  std::string String() const;
  // FNV-1 64 over name, 0xFF, value, 0xFF for each pair in name order.
  frame::Fingerprint Fingerprint() const;
  bool Equals(const Labels& other) const { return m_ == other.m_; }
  // Every pair of other is here with the same value.
  bool Contains(const Labels& other) const;
  Labels Copy() const { return *this; }
  // {"a":"1","b":"2"}; {} when empty.
  std::string JSON() const;

  bool operator==(const Labels&) const = default;

 private:
  std::map<std::string, std::string> m_;
};

// 16 lower-case hexadecimal digits.
std::string FingerprintString(Fingerprint f);

}  // namespace vbq::frame
