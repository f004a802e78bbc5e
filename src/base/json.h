// JSON with the host's conventions.
//
// Reading (settings, query models, request bodies): member names match
// without regard to case (an exact match wins), unknown members are ignored,
// null leaves the target untouched, a wrong type is an error naming the member.
//
// Writing: map keys in sorted order, "<" ">" "&" escaped as \u003c \u003e
// \u0026 (also U+2028/U+2029), invalid UTF-8 replaced by U+FFFD, floats in
// their shortest round-trip form.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace vbq::json {

using Json = nlohmann::json;

// Objects and arrays nested deeper than this are refused by every reader
// of outside JSON: working on a value (copying, comparing, writing it)
// recurses once per level.
inline constexpr int kMaxDepth = 512;

// Parses text; the error says where it failed. Nesting past kMaxDepth is
// an error.
Result<Json> Parse(std::string_view text);

// Whether text nests objects and arrays deeper than kMaxDepth (strings
// skipped; the text need not be valid JSON).
bool TooDeep(std::string_view text);

// The member named key (exact match first, then ignoring case), or nullptr.
const Json* Find(const Json& object, std::string_view key);

// The exact bytes of the member that Find would pick in the object text
// (which must be valid JSON), or nullopt. Keeps what a parse would lose:
// white space, member order, number spelling.
std::optional<std::string_view> RawMember(std::string_view object_text, std::string_view key);

// The JSON type name used in error texts ("string", "number", ...).
std::string_view TypeName(const Json& value);

// ASCII case-insensitive equality, as member names are matched.
bool EqualFold(std::string_view a, std::string_view b);

// An integral JSON number within T's range (1e3 counts; 1.5 and overflow
// do not).
template <typename T>
bool IntegerOf(const Json& v, T* out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return false;
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return false;
      }
    }
    *out = static_cast<T>(i);
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::trunc(d) != d || !std::isfinite(d)) return false;
    if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= static_cast<double>(std::numeric_limits<T>::max())) {
      return false;
    }
    *out = static_cast<T>(d);
    return true;
  }
  return false;
}

// Reads members of one object into fields. Errors accumulate: the first one
// is kept and later reads become no-ops.
//
//   ObjectReader r(doc, "settings");
//   r.Read("authenticationType", &s.auth_type).Read("maxBytesBilled", &s.max_bytes);
//   VBQ_RETURN_IF_ERROR(r.error());
class ObjectReader {
 public:
  // context names the record in error texts; a non-object (other than null)
  // is an error at once.
  explicit ObjectReader(const Json& value, std::string context = "");

  ObjectReader& Read(std::string_view key, std::string* out);
  ObjectReader& Read(std::string_view key, bool* out);
  ObjectReader& Read(std::string_view key, int64_t* out);
  ObjectReader& Read(std::string_view key, int32_t* out);
  ObjectReader& Read(std::string_view key, uint64_t* out);
  ObjectReader& Read(std::string_view key, double* out);
  ObjectReader& Read(std::string_view key, std::vector<std::string>* out);
  ObjectReader& Read(std::string_view key, std::map<std::string, std::string>* out);
  // The raw member (any type), copied.
  ObjectReader& Read(std::string_view key, Json* out);

  // A nested object: fn(ObjectReader&) reads its members.
  template <typename Fn>
  ObjectReader& Object(std::string_view key, Fn&& fn) {
    if (!err_.ok()) return *this;
    const Json* v = Lookup(key);
    if (v == nullptr) return *this;
    ObjectReader nested(*v, Path(key));
    if (!nested.err_.ok()) {
      err_ = nested.err_;
      return *this;
    }
    fn(nested);
    if (!nested.err_.ok()) err_ = nested.err_;
    return *this;
  }

  bool Has(std::string_view key) const { return is_object_ && Find(*value_, key) != nullptr; }
  const Error& error() const { return err_; }

 private:
  // nullptr when absent or null (null leaves the target untouched).
  const Json* Lookup(std::string_view key) const;
  std::string Path(std::string_view key) const;
  void TypeError(std::string_view key, std::string_view want, const Json& got);

  const Json* value_;
  std::string context_;
  bool is_object_ = false;
  Error err_;
};

// ---- Writing -------------------------------------------------------------

// Appends s as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
// Appends the shortest text that reads back as v (1e+21, 1e-7, 0.1, 100).
// Returns false (appending nothing) for NaN and infinities.
bool AppendDouble(std::string& out, double v);

// Serialises a document with our conventions (keys are sorted by nlohmann's
// default object map). Fails for non-finite numbers.
Result<std::string> Dump(const Json& value);

// Streaming writer for hot paths; the caller emits keys in sorted order
// where the output is a map.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Non-finite values are written as null and reported by returning false.
  bool Double(double v);
  void Bool(bool v);
  void Null();
  // Pre-serialised JSON.
  void Raw(std::string_view json);

 private:
  void Separate();

  std::string& out_;
  // One flag per open container: whether it already holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

}  // namespace vbq::json
