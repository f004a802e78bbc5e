/*
 * Reads and writes JSON on top of nlohmann::json, with member lookup that ignores case and output
 * that escapes HTML-sensitive characters. Input first passes TooDeep, a bracket count that skips
 * strings, before Parse hands it to the library. Find and RawMember pick members the same way: an
 * exact name first, else the first case-folded match in sorted order, one on a parsed value and
 * one on raw text. ObjectReader chains typed reads over one object and keeps only its first error,
 * so callers check error() once at the end. AppendString and AppendDouble are shared by Dump,
 * which walks a whole value recursively, and by Writer, which streams tokens and tracks commas
 * with a stack of per-container flags.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/result.h"
#include "base/strings.h"

namespace vbq::json {

// Counts only brackets outside strings, so ["[[["] has depth 1; closers lower the counter without
// any balance check, so the scan needs no valid JSON and returns as soon as one level passes
// kMaxDepth.
bool TooDeep(std::string_view text) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // A backslash skips the following byte, so an escaped quote does not end the string; an
        // unterminated string runs to the end of text.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '{':
      case '[':
        // With kMaxDepth 512, the 513th opener still unclosed returns true.
        if (++depth > kMaxDepth) return true;
        break;
      case '}':
      case ']':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

Result<Json> Parse(std::string_view text) {
  if (TooDeep(text)) return Failf("invalid JSON: nested deeper than {} levels", kMaxDepth);
  // The non-throwing parse reports failure as a discarded value instead of an exception.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Parse again with exceptions only to learn where it failed; rare path.
    try {
      // The second, throwing parse runs only on failure; its exception message carries the
      // position of the error.
      Json again = Json::parse(text.begin(), text.end());
      (void)again;
    } catch (const Json::parse_error& e) {
      std::string what = e.what();
      // nlohmann prefixes "[json.exception.parse_error.101] ".
      if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
      return Failf("invalid JSON: {}", what);
    } catch (...) {
    }
    // Reached when the throwing parse raised some other exception or none at all.
    return Fail(Error::New("invalid JSON"));
  }
  return doc;
}

// Only ASCII A-Z fold, and bytes at or above 0x80 must match exactly, so UTF-8 names compare
// without decoding.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Adding 32 maps 'A' (65) to 'a' (97).
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

const Json* Find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // An exact key wins over any case-folded one.
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  // The default object map iterates in sorted key order, so with keys "Name" and "NAME" a lookup
  // of "name" returns "NAME", because 'A' (65) sorts before 'a' (97).
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (EqualFold(m.key(), key)) return &m.value();
  }
  return nullptr;
}

namespace {

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The end of the string token starting at t[i] == '"'.
size_t SkipString(std::string_view t, size_t i) {
  // Returns the index just past the closing quote; a backslash skips the escaped byte, and an
  // unterminated string yields t.size().
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value starting at t[i].
size_t SkipValue(std::string_view t, size_t i) {
  // At the end of text the value is empty and i comes back unchanged.
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // The opener at t[i] raises depth to 1 and its matching closer brings it back to 0, returning
    // the index past it; strings are jumped over whole, so brackets inside them are not counted.
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Scalars (numbers, true, false, null) end at the first comma, closer or white space.
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r')
    ++i;
  return i;
}

}  // namespace

// Scans the object text by hand so the returned view keeps the value's original spelling; only
// top-level members are examined because each value is skipped whole.
std::optional<std::string_view> RawMember(std::string_view t, std::string_view key) {
  size_t i = SkipSpace(t, 0);
  // Non-object input, including empty text, yields nullopt.
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::optional<std::string_view> exact;
  std::optional<std::string_view> folded;
  std::string folded_key;
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    size_t key_end = SkipString(t, i);
    std::string name;
    // For "ab" starting at i, key_end is i+4 and the body length i+4-i-2 is 2. Names without a
    // backslash are taken as written; escaped ones are decoded by parsing the quoted token, and if
    // that fails the name stays empty.
    if (t.substr(i + 1, key_end - i - 2).find('\\') == std::string_view::npos) {
      name.assign(t.substr(i + 1, key_end - i - 2));
    } else if (auto k = Parse(t.substr(i, key_end - i)); k && k->is_string()) {
      name = k->get<std::string>();
    }
    i = SkipSpace(t, key_end);
    // A missing colon ends the scan with nullopt even if a match was already seen.
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    size_t v = SkipSpace(t, i + 1);
    size_t v_end = SkipValue(t, v);
    std::string_view value = t.substr(v, v_end - v);
    // Duplicates: the last one wins, as in a parse; without an exact name,
    // the folded match that sorts first, as Find sees the members.
    if (name == key) {
      exact = value;
    } else if (EqualFold(name, key) && (!folded || name <= folded_key)) {
      folded = value;
      folded_key = name;
    }
    i = SkipSpace(t, v_end);
    // The loop then stops at the closing brace or at any byte that is not a quote.
    if (i < t.size() && t[i] == ',') i = SkipSpace(t, i + 1);
  }
  return exact ? exact : folded;
}

// Integer, unsigned and float kinds all print as "number"; discarded and binary fall through to
// "value".
std::string_view TypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

ObjectReader::ObjectReader(const Json& value, std::string context) : value_(&value), context_(std::move(context)) {
  is_object_ = value.is_object();
  // Null counts as an empty object: no error, and every Lookup returns nullptr because is_object_
  // stays false.
  if (!is_object_ && !value.is_null()) {
    err_ = context_.empty() ? Errorf("cannot read {} as an object", TypeName(value))
                            : Errorf("cannot read {} into {}: expected an object", TypeName(value), context_);
  }
}

const Json* ObjectReader::Lookup(std::string_view key) const {
  if (!is_object_) return nullptr;
  const Json* v = Find(*value_, key);
  // A member that is present but null is treated like an absent one, so the target keeps its prior
  // value.
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

std::string ObjectReader::Path(std::string_view key) const {
  // Nested readers get Path(key) as their context, so errors name dotted paths such as
  // settings.auth.
  return context_.empty() ? std::string(key) : context_ + "." + std::string(key);
}

void ObjectReader::TypeError(std::string_view key, std::string_view want, const Json& got) {
  // Overwrites err_; callers reach it only while err_ is ok, so the first error is the one kept.
  err_ = Errorf("cannot read {} into field {} of type {}", TypeName(got), Path(key), want);
}

ObjectReader& ObjectReader::Read(std::string_view key, std::string* out) {
  // Each Read starts with this check, so after the first error later reads leave their targets
  // untouched.
  if (!err_.ok()) return *this;
  if (const Json* v = Lookup(key)) {
    if (!v->is_string()) {
      TypeError(key, "string", *v);
    } else {
      *out = v->get_ref<const std::string&>();
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Read(std::string_view key, bool* out) {
  if (!err_.ok()) return *this;
  if (const Json* v = Lookup(key)) {
    if (!v->is_boolean()) {
      TypeError(key, "bool", *v);
    } else {
      *out = v->get<bool>();
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Read(std::string_view key, int64_t* out) {
  if (!err_.ok()) return *this;
  if (const Json* v = Lookup(key)) {
    // IntegerOf accepts integral floats such as 1e3 and rejects out-of-range values, so 3000000000
    // fails for int32.
    if (!IntegerOf(*v, out)) TypeError(key, "int64", *v);
  }
  return *this;
}

ObjectReader& ObjectReader::Read(std::string_view key, int32_t* out) {
  if (!err_.ok()) return *this;
  if (const Json* v = Lookup(key)) {
    if (!IntegerOf(*v, out)) TypeError(key, "int32", *v);
  }
  return *this;
}

ObjectReader& ObjectReader::Read(std::string_view key, uint64_t* out) {
  if (!err_.ok()) return *this;
  if (const Json* v = Lookup(key)) {
    if (!IntegerOf(*v, out)) TypeError(key, "uint64", *v);
  }
  return *this;
}

ObjectReader& ObjectReader::Read(std::string_view key, double* out) {
  if (!err_.ok()) return *this;
  if (const Json* v = Lookup(key)) {
    // Any number kind, integers included, is accepted and converted to double.
    if (!v->is_number()) {
      TypeError(key, "float64", *v);
    } else {
      *out = v->get<double>();
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Read(std::string_view key, std::vector<std::string>* out) {
  if (!err_.ok()) return *this;
  if (const Json* v = Lookup(key)) {
    if (!v->is_array()) {
      TypeError(key, "[]string", *v);
      return *this;
    }
    // The result is built locally and assigned only on success, so a bad element leaves *out
    // unchanged.
    std::vector<std::string> values;
    values.reserve(v->size());
    for (const Json& e : *v) {
      // A null element becomes an empty string instead of an error.
      if (e.is_null()) {
        values.emplace_back();
      } else if (!e.is_string()) {
        TypeError(key, "[]string", e);
        return *this;
      } else {
        values.push_back(e.get<std::string>());
      }
    }
    *out = std::move(values);
  }
  return *this;
}

ObjectReader& ObjectReader::Read(std::string_view key, std::map<std::string, std::string>* out) {
  if (!err_.ok()) return *this;
  if (const Json* v = Lookup(key)) {
    if (!v->is_object()) {
      TypeError(key, "map[string]string", *v);
      return *this;
    }
    // Built locally like the vector case, so a non-string member leaves *out as it was.
    std::map<std::string, std::string> values;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_null()) {
        // operator[] inserts the key with an empty string value.
        values[it.key()];
      } else if (!it->is_string()) {
        TypeError(key, "map[string]string", *it);
        return *this;
      } else {
        values[it.key()] = it->get<std::string>();
      }
    }
    *out = std::move(values);
  }
  return *this;
}

ObjectReader& ObjectReader::Read(std::string_view key, Json* out) {
  if (!err_.ok()) return *this;
  if (const Json* v = Lookup(key)) *out = *v;
  return *this;
}

// ---- Writing -------------------------------------------------------------

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(buf, 6);
}

bool NeedsEscape(unsigned char c) {
  // Bytes at or above 0x80 are flagged so that UTF-8 sequences get checked; valid ones still pass
  // through unescaped.
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}
}  // namespace

// start marks the first byte not yet copied; plain runs are copied in one append, and every escape
// first flushes s[start, i).
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!NeedsEscape(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(s, i);
      if (len == 0) {
        out.append(s.data() + start, i - start);
        out.append("\\ufffd");
        ++i;
        start = i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.data() + start, i - start);
        // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the low bit of the third byte picks
        // between them.
        AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
        i += 3;
        start = i;
        continue;
      }
      // Valid multibyte sequences stay in the pending run and are copied as they are.
      i += len;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        AppendUnicodeEscape(out, c);
        break;
    }
    ++i;
    start = i;
  }
  // Flushes the final run; for input with nothing to escape this is the only copy.
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

bool AppendDouble(std::string& out, double v) {
  // NaN and infinities append nothing, and each caller picks its own fallback.
  if (!std::isfinite(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  // Plain notation in [1e-6, 1e21), exponent notation outside, as
  // JavaScript prints numbers.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars writes the shortest text that reads back exactly: 0.1 stays 0.1
  // and 1e21 becomes 1e+21.
  auto res = exp ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  char* end = res.ptr;
  if (exp) {
    // to_chars writes e-07; the short form is e-7.
    char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<size_t>(end - buf)));
    // For 1e-07, e[2] is '0' and the following digit shifts left to give 1e-7; requiring a byte
    // after e[2] keeps a one-digit exponent intact.
    if (e != nullptr && e + 3 < end && e[2] == '0') {
      std::memmove(e + 2, e + 3, static_cast<size_t>(end - (e + 3)));
      --end;
    }
  }
  out.append(buf, end);
  return true;
}

namespace {
// Recurses once per nesting level, hence the kMaxDepth limit on parsed input. Members come out in
// iteration order, which the default map keeps sorted; the first failing child aborts with out
// partly written.
Error DumpInto(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    // A discarded value, left by a failed non-throwing parse, is written as null.
    case Json::value_t::discarded:
      out.append("null");
      return {};
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return {};
    case Json::value_t::number_integer:
      out.append(std::to_string(v.get<int64_t>()));
      return {};
    case Json::value_t::number_unsigned:
      out.append(std::to_string(v.get<uint64_t>()));
      return {};
    case Json::value_t::number_float:
      // The error text includes the non-finite value itself.
      if (!AppendDouble(out, v.get<double>())) return Errorf("json: unsupported value: {}", v.get<double>());
      return {};
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return {};
    case Json::value_t::binary:
      return Error::New("json: unsupported binary value");
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out.push_back(',');
        first = false;
        VBQ_RETURN_IF_ERROR(DumpInto(out, e));
      }
      out.push_back(']');
      return {};
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, it.key());
        out.push_back(':');
        VBQ_RETURN_IF_ERROR(DumpInto(out, it.value()));
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}
}  // namespace

Result<std::string> Dump(const Json& value) {
  std::string out;
  VBQ_RETURN_IF_ERROR(DumpInto(out, value));
  return out;
}

// Runs before every token. A value right after Key gets no comma, since the key already placed it;
// otherwise the innermost flag puts no comma before the first element and one before each later
// element. At top level, with an empty stack, nothing is written.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_.push_back(',');
    has_element_.back() = true;
  }
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  // The flag is pushed after Separate, so the opener counts as an element of the enclosing
  // container.
  has_element_.push_back(false);
}

void Writer::EndObject() {
  out_.push_back('}');
  // Needs a matching BeginObject; the closer itself takes no separator.
  has_element_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  has_element_.push_back(false);
}

void Writer::EndArray() {
  // Needs a matching BeginArray, like EndObject.
  out_.push_back(']');
  has_element_.pop_back();
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_.push_back(':');
  // Set last so that the next value call skips its comma; the key already counted as the member's
  // element.
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  Separate();
  // 24 bytes fit any 64-bit integer: at most 20 digits plus a sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

bool Writer::Double(double v) {
  Separate();
  if (AppendDouble(out_, v)) return true;
  // Writing null keeps the output valid JSON after a key or comma already emitted.
  out_.append("null");
  return false;
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

void Writer::Raw(std::string_view json) {
  Separate();
  // Appended verbatim; the text must be one complete JSON value for the output to stay valid.
  out_.append(json);
}

}  // namespace vbq::json
