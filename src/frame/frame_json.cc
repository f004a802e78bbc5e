#include "frame/frame_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "frame/meta_json.h"

namespace vbq::frame {
namespace {

// ---- Cells ------------------------------------------------------------------

// Room for the longest cell text plus its comma: at most 25 characters, for
// a negative double just above 1e-6 with 17 digits (-0.0000012345678901234567).
constexpr size_t kMaxCell = 32;
// Cells formatted per buffer extension: bounds the slack, keeps calls few.
constexpr size_t kChunk = 4096;

char* WriteNull(char* p) {
  std::memcpy(p, "null", 4);
  return p + 4;
}

template <typename I>
char* WriteInt(char* p, I v) {
  return std::to_chars(p, p + kMaxCell, v).ptr;
}

// The shortest text that reads back as v at v's own precision, in plain
// notation within [1e-6, 1e21) and exponent notation (e-7, e+21) outside.
// v must be finite.
template <typename F>
char* WriteFloat(char* p, F v) {
  F a = v < 0 ? -v : v;
  bool exp = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  char* end = exp ? std::to_chars(p, p + kMaxCell, v, std::chars_format::scientific).ptr
                  : std::to_chars(p, p + kMaxCell, v, std::chars_format::fixed).ptr;
  if (exp) {
    char* e = static_cast<char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
    if (e != nullptr && e + 3 < end && e[2] == '0') {  // e-07 -> e-7
      std::memmove(e + 2, e + 3, static_cast<size_t>(end - (e + 3)));
      --end;
    }
  }
  return end;
}

// Whole milliseconds rounded toward the past, and the rest (0..999999).
struct Millis {
  int64_t ms;
  int64_t rest;
};
Millis SplitNanos(int64_t ns) {
  int64_t ms = ns / 1000000;
  int64_t rest = ns % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --ms;
  }
  return {ms, rest};
}

// Appends n comma-separated cells; emit(i, p) writes cell i at p and returns
// its end. The buffer grows once per chunk, never per cell.
template <typename Emit>
void AppendCells(std::string& out, size_t n, Emit&& emit) {
  for (size_t start = 0; start < n; start += kChunk) {
    size_t end = std::min(n, start + kChunk);
    size_t old = out.size();
    out.resize_and_overwrite(old + (end - start) * kMaxCell, [&](char* buf, size_t) {
      char* p = buf + old;
      for (size_t i = start; i < end; ++i) {
        if (i != 0) *p++ = ',';
        p = emit(i, p);
      }
      return static_cast<size_t>(p - buf);
    });
  }
}

// Fixed-width column: emit(i, value, p) for values, null for null elements.
template <typename P, typename Emit>
void AppendFixed(std::string& out, const Vector& v, Emit&& emit) {
  std::span<const P> values = v.Fixed<P>();
  if (v.nullable()) {
    std::span<const uint8_t> valid = v.Validity();
    AppendCells(out, values.size(), [&](size_t i, char* p) { return valid[i] ? emit(i, values[i], p) : WriteNull(p); });
  } else {
    AppendCells(out, values.size(), [&](size_t i, char* p) { return emit(i, values[i], p); });
  }
}

template <typename P>
void AppendIntegers(std::string& out, const Vector& v) {
  AppendFixed<P>(out, v, [](size_t, P x, char* p) { return WriteInt(p, x); });
}

// Rows of one float field holding NaN, +Inf, -Inf.
struct Entities {
  std::vector<size_t> nan, inf, neg_inf;
  bool any() const { return !nan.empty() || !inf.empty() || !neg_inf.empty(); }
};

template <typename F>
void AppendFloats(std::string& out, const Vector& v, Entities& entities) {
  AppendFixed<F>(out, v, [&](size_t i, F x, char* p) {
    if (std::isfinite(x)) return WriteFloat(p, x);
    (std::isnan(x) ? entities.nan : (x > 0 ? entities.inf : entities.neg_inf)).push_back(i);
    return WriteNull(p);
  });
}

// Returns whether any instant has a sub-millisecond part.
bool AppendTimes(std::string& out, const Vector& v) {
  bool sub_ms = false;
  AppendFixed<int64_t>(out, v, [&](size_t, int64_t ns, char* p) {
    Millis m = SplitNanos(ns);
    sub_ms |= m.rest != 0;
    return WriteInt(p, m.ms);
  });
  return sub_ms;
}

// Text and raw JSON: cell(out, bytes) writes one non-null element.
template <typename Cell>
void AppendVariable(std::string& out, const Vector& v, size_t from, size_t to, Cell&& cell) {
  std::span<const int64_t> offsets = v.Offsets();
  std::string_view data = v.Data();
  std::span<const uint8_t> valid = v.Validity();
  const bool nullable = v.nullable();
  for (size_t i = from; i < to; ++i) {
    if (i != 0) out.push_back(',');
    if (nullable && !valid[i]) {
      out.append("null");
      continue;
    }
    auto begin = static_cast<size_t>(offsets[i]);
    cell(out, data.substr(begin, static_cast<size_t>(offsets[i + 1]) - begin));
  }
}

// Bytes a JSON string holds as they are: printable ASCII other than the
// quote, the backslash and the HTML-sensitive < > &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

bool AllPlain(std::string_view s) {
  unsigned char acc = 1;
  for (char c : s) acc &= static_cast<unsigned char>(kPlain[static_cast<unsigned char>(c)]);
  return acc != 0;
}

// Texts chunk by chunk: a chunk without bytes to escape (the usual case) is
// copied between quotes in one pass; others go through the escaper.
void AppendTexts(std::string& out, const Vector& v) {
  const size_t n = v.Len();
  std::span<const int64_t> offsets = v.Offsets();
  std::string_view data = v.Data();
  std::span<const uint8_t> valid = v.Validity();
  const bool nullable = v.nullable();
  auto escaped = [](std::string& o, std::string_view s) { json::AppendString(o, s); };
  for (size_t start = 0; start < n; start += kChunk) {
    const size_t end = std::min(n, start + kChunk);
    const auto first = static_cast<size_t>(offsets[start]);
    const auto last = static_cast<size_t>(offsets[end]);
    if (!AllPlain(data.substr(first, last - first))) {
      AppendVariable(out, v, start, end, escaped);
      continue;
    }
    const size_t old = out.size();
    out.resize_and_overwrite(old + (last - first) + (end - start) * 6, [&](char* buf, size_t) {
      char* p = buf + old;
      for (size_t i = start; i < end; ++i) {
        if (i != 0) *p++ = ',';
        if (nullable && !valid[i]) {
          p = WriteNull(p);
          continue;
        }
        auto b = static_cast<size_t>(offsets[i]);
        auto len = static_cast<size_t>(offsets[i + 1]) - b;
        *p++ = '"';
        std::memcpy(p, data.data() + b, len);
        p += len;
        *p++ = '"';
      }
      return static_cast<size_t>(p - buf);
    });
  }
}

void AppendRawJSON(std::string& out, std::string_view bytes) {
  // Embedded unchanged only when the bytes are exactly one JSON value;
  // anything else would break the document.
  if (!bytes.empty() && json::Json::accept(bytes.begin(), bytes.end())) {
    out.append(bytes);
  } else {
    out.append("null");
  }
}

// Values of one field; collects its entities and reports sub-ms instants.
bool AppendValues(std::string& out, const Vector& v, Entities& entities) {
  switch (NonNullableType(v.Type())) {
    case FieldType::kInt8:
      AppendIntegers<int8_t>(out, v);
      break;
    case FieldType::kInt16:
      AppendIntegers<int16_t>(out, v);
      break;
    case FieldType::kInt32:
      AppendIntegers<int32_t>(out, v);
      break;
    case FieldType::kInt64:
      AppendIntegers<int64_t>(out, v);
      break;
    case FieldType::kUint8:
      AppendIntegers<uint8_t>(out, v);
      break;
    case FieldType::kUint16:
    case FieldType::kEnum:
      AppendIntegers<uint16_t>(out, v);
      break;
    case FieldType::kUint32:
      AppendIntegers<uint32_t>(out, v);
      break;
    case FieldType::kUint64:
      AppendIntegers<uint64_t>(out, v);
      break;
    case FieldType::kFloat32:
      AppendFloats<float>(out, v, entities);
      break;
    case FieldType::kFloat64:
      AppendFloats<double>(out, v, entities);
      break;
    case FieldType::kBool:
      AppendFixed<uint8_t>(out, v, [](size_t, uint8_t b, char* p) {
        if (b != 0) {
          std::memcpy(p, "true", 4);
          return p + 4;
        }
        std::memcpy(p, "false", 5);
        return p + 5;
      });
      break;
    case FieldType::kTime:
      return AppendTimes(out, v);
    case FieldType::kString:
      AppendTexts(out, v);
      break;
    case FieldType::kJSON:
      AppendVariable(out, v, 0, v.Len(), AppendRawJSON);
      break;
    default:
      break;  // a vector always holds one of the types above
  }
  return false;
}

void AppendRows(std::string& out, std::string_view key, const std::vector<size_t>& rows, bool& first) {
  if (rows.empty()) return;
  if (!first) out.push_back(',');
  first = false;
  out.append(key);
  AppendCells(out, rows.size(), [&](size_t i, char* p) { return WriteInt(p, rows[i]); });
  out.push_back(']');
}

void AppendNanos(std::string& out, const Vector& v) {
  std::span<const int64_t> values = v.Fixed<int64_t>();
  std::span<const uint8_t> valid = v.Validity();
  const bool nullable = v.nullable();
  AppendCells(out, values.size(),
              [&](size_t i, char* p) { return WriteInt(p, nullable && !valid[i] ? 0 : SplitNanos(values[i]).rest); });
}

// A generous size of a column's text, to reserve the buffer once: room
// reserved but never written costs no memory pages, a reallocation copies
// everything written so far.
size_t EstimateSize(const Vector& v) {
  const size_t n = v.Len();
  switch (NonNullableType(v.Type())) {
    case FieldType::kString:
    case FieldType::kJSON:
      return v.Data().size() + 3 * n;
    case FieldType::kInt8:
    case FieldType::kUint8:
    case FieldType::kBool:
      return 6 * n;
    case FieldType::kInt16:
    case FieldType::kUint16:
    case FieldType::kEnum:
      return 7 * n;
    case FieldType::kFloat32:
      return 16 * n;
    case FieldType::kFloat64:
      return 24 * n;
    default:
      return 21 * n;  // 32- and 64-bit integers, instants
  }
}

// ---- Parts ------------------------------------------------------------------

// Opens a member of an object: a comma unless it is the first, then the key
// (keys here are plain ASCII).
void Key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

Error AppendSchema(std::string& out, const Frame& frame) {
  out.push_back('{');
  bool first = true;
  if (!frame.name.empty()) {
    Key(out, first, "name");
    json::AppendString(out, frame.name);
  }
  if (!frame.ref_id.empty()) {
    Key(out, first, "refId");
    json::AppendString(out, frame.ref_id);
  }
  if (frame.meta) {
    Key(out, first, "meta");
    VBQ_RETURN_IF_ERROR(AppendFrameMetaJSON(out, *frame.meta));
  }
  Key(out, first, "fields");
  out.push_back('[');
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Field* field = frame.fields[i].get();
    if (field == nullptr) return Errorf("frame's field at index {} is nil", i);
    if (i != 0) out.push_back(',');
    out.push_back('{');
    bool field_first = true;
    if (!field->name.empty()) {
      Key(out, field_first, "name");
      json::AppendString(out, field->name);
    }
    FieldType type = field->Type();
    Key(out, field_first, "type");
    out.push_back('"');
    out.append(TypeClass(type));
    out.push_back('"');
    Key(out, field_first, "typeInfo");
    out.append("{\"frame\":\"");
    out.append(ItemTypeString(NonNullableType(type)));
    out.append(Nullable(type) ? "\",\"nullable\":true}" : "\"}");
    if (field->labels) {
      Key(out, field_first, "labels");
      out.append(field->labels->JSON());
    }
    if (field->config) {
      Key(out, field_first, "config");
      VBQ_RETURN_IF_ERROR(AppendFieldConfigJSON(out, *field->config));
    }
    out.push_back('}');
  }
  out.append("]}");
  return {};
}

// The frame's lengths are already checked: every field is present.
void AppendData(std::string& out, const Frame& frame) {
  const size_t nfields = frame.fields.size();
  size_t estimate = 64;
  for (const auto& f : frame.fields) estimate += EstimateSize(f->vector()) + 3;
  out.reserve(out.size() + estimate);

  std::vector<Entities> entities(nfields);
  std::vector<bool> sub_ms(nfields, false);
  bool any_entities = false;
  bool any_sub_ms = false;

  out.append("{\"values\":[");
  for (size_t i = 0; i < nfields; ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('[');
    sub_ms[i] = AppendValues(out, frame.fields[i]->vector(), entities[i]);
    out.push_back(']');
    any_entities |= entities[i].any();
    any_sub_ms |= sub_ms[i];
  }
  out.push_back(']');

  if (any_entities) {
    out.append(",\"entities\":[");
    for (size_t i = 0; i < nfields; ++i) {
      if (i != 0) out.push_back(',');
      if (!entities[i].any()) {
        out.append("null");
        continue;
      }
      out.push_back('{');
      bool first = true;
      AppendRows(out, "\"NaN\":[", entities[i].nan, first);
      AppendRows(out, "\"Inf\":[", entities[i].inf, first);
      AppendRows(out, "\"NegInf\":[", entities[i].neg_inf, first);
      out.push_back('}');
    }
    out.push_back(']');
  }

  if (any_sub_ms) {
    out.append(",\"nanos\":[");
    for (size_t i = 0; i < nfields; ++i) {
      if (i != 0) out.push_back(',');
      if (!sub_ms[i]) {
        out.append("null");
        continue;
      }
      out.push_back('[');
      AppendNanos(out, frame.fields[i]->vector());
      out.push_back(']');
    }
    out.push_back(']');
  }
  out.push_back('}');
}

Error AppendParts(std::string& out, const Frame& frame, bool schema, bool data) {
  if (data) {
    VBQ_RETURN_IF_ERROR(frame.RowLen());
  }
  out.push_back('{');
  if (schema) {
    out.append("\"schema\":");
    VBQ_RETURN_IF_ERROR(AppendSchema(out, frame));
  }
  if (data) {
    out.append(schema ? ",\"data\":" : "\"data\":");
    AppendData(out, frame);
  }
  out.push_back('}');
  return {};
}

}  // namespace

Error AppendFrameJSON(std::string& out, const Frame& frame, FrameInclude include) {
  bool schema = false;
  bool data = false;
  switch (include) {
    case FrameInclude::kAll:
      schema = data = true;
      break;
    case FrameInclude::kDataOnly:
      data = true;
      break;
    case FrameInclude::kSchemaOnly:
      schema = true;
      break;
    default:
      out.append("{}");
      return {};
  }
  size_t mark = out.size();
  Error e = AppendParts(out, frame, schema, data);
  if (!e.ok()) out.resize(mark);
  return e;
}

Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include) {
  std::string out;
  VBQ_RETURN_IF_ERROR(AppendFrameJSON(out, frame, include));
  return out;
}

Result<std::string> MarshalJSON(const Frame& frame) { return FrameToJSON(frame, FrameInclude::kAll); }

}  // namespace vbq::frame
