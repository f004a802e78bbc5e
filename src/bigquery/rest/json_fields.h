// Lenient readers of members of REST resources: a missing or mistyped
// member reads as the zero value, as the service leaves out empty ones.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/strings.h"

namespace vbq::bigquery::rest::fields {

inline std::string StringOf(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// int64 members come as decimal strings; numbers are accepted too.
inline int64_t Int64Of(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_string()) return 0;
  int64_t v = 0;
  TryParseInt(it->get_ref<const std::string&>(), &v);
  return v;
}

inline bool BoolOf(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace vbq::bigquery::rest::fields
