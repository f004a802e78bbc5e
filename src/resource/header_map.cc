/*
 * Keeps header values in a name-keyed map and passes each name given to the accessors through
 * model::CanonicalHeaderKey first, so lookups, replacements, appends and deletions all address the
 * same canonical key.
 */
#include "resource/header_map.h"

#include "model/headers.h"

namespace vbq::resource {

std::string HeaderMap::Get(std::string_view name) const {
  const std::vector<std::string>* values = Values(name);
  return values && !values->empty() ? values->front() : std::string();
}

const std::vector<std::string>* HeaderMap::Values(std::string_view name) const {
  auto it = entries_.find(model::CanonicalHeaderKey(name));
  return it == entries_.end() ? nullptr : &it->second;
}

void HeaderMap::Set(std::string_view name, std::string value) {
  entries_[model::CanonicalHeaderKey(name)] = {std::move(value)};
}

void HeaderMap::Add(std::string_view name, std::string value) {
  // Appends to the values under the name, creating the entry with this one value when the name is
  // new.
  entries_[model::CanonicalHeaderKey(name)].push_back(std::move(value));
}

void HeaderMap::Del(std::string_view name) { entries_.erase(model::CanonicalHeaderKey(name)); }

}  // namespace vbq::resource
