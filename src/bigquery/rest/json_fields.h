// Lenient readers of members of REST resources: a missing or mistyped
// member reads as the zero value, as the service leaves out empty ones.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "model/error_source.h"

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

// Strict readers for the answers whose shape decides what the caller gets
// (listings, schemas, jobs): a member of another JSON type than the one
// documented is a downstream error naming the member, so that a malformed
// answer never reads as an empty success. Absent and null members read as
// the zero value, as the service leaves out empty ones.
//
//   fields::Shape shape("datasets.list answer");
//   fields::Members page(doc, shape);
//   const Json* list = page.Array("datasets");
//   ...
//   if (!shape.err.ok()) return Fail(shape.err);
struct Shape {
  explicit Shape(std::string answer_name) : answer(std::move(answer_name)) {}
  std::string answer;
  Error err;  // the first mismatch

  // Records v at path as not being of type want; false.
  bool Mismatch(std::string_view path, const json::Json& v, std::string_view want) {
    if (err.ok()) {
      err = model::DownstreamErrorf("bigquery: malformed {}: member {:?} is {}, not {}", answer, path,
                                    json::TypeName(v), want);
    }
    return false;
  }
  // Whether v (the element at path) is an object, recording it if not.
  bool IsObject(const json::Json& v, std::string_view path) { return v.is_object() || Mismatch(path, v, "an object"); }
};

class Members {
 public:
  // obj must be an object (checked by the caller); path names it in errors
  // (empty for the answer itself).
  Members(const json::Json& obj, Shape& shape, std::string path = {})
      : obj_(obj), shape_(shape), path_(std::move(path)) {}

  Shape& shape() const { return shape_; }
  // Present and not null.
  bool Has(const char* key) const { return Get(key) != nullptr; }

  std::string PathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  static std::string Element(std::string_view array_path, size_t i) {
    return std::string(array_path) + "[" + std::to_string(i) + "]";
  }

  std::string String(const char* key) {
    const json::Json* v = Get(key);
    if (v == nullptr) return {};
    if (v->is_string()) return v->get<std::string>();
    shape_.Mismatch(PathOf(key), *v, "a string");
    return {};
  }
  // int64 members come as decimal strings; numbers are accepted too.
  int64_t Int64(const char* key) {
    const json::Json* v = Get(key);
    if (v == nullptr) return 0;
    if (v->is_number_integer()) return v->get<int64_t>();
    int64_t out = 0;
    if (v->is_string() && TryParseInt(v->get_ref<const std::string&>(), &out)) return out;
    shape_.Mismatch(PathOf(key), *v, "an int64 string");
    return 0;
  }
  bool Bool(const char* key) {
    const json::Json* v = Get(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return shape_.Mismatch(PathOf(key), *v, "a bool");
    return v->get<bool>();
  }
  // nullptr when absent, null or mistyped.
  const json::Json* Object(const char* key) {
    const json::Json* v = Get(key);
    if (v == nullptr) return nullptr;
    return v->is_object() || shape_.Mismatch(PathOf(key), *v, "an object") ? v : nullptr;
  }
  const json::Json* Array(const char* key) {
    const json::Json* v = Get(key);
    if (v == nullptr) return nullptr;
    return v->is_array() || shape_.Mismatch(PathOf(key), *v, "a list") ? v : nullptr;
  }

 private:
  const json::Json* Get(const char* key) const {
    auto it = obj_.find(key);
    return it == obj_.end() || it->is_null() ? nullptr : &*it;
  }

  const json::Json& obj_;
  Shape& shape_;
  std::string path_;
};

}  // namespace vbq::bigquery::rest::fields
