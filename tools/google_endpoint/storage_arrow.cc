/*
 * Converts a BigQuery REST schema and its rows (cells as {"f":[{"v":...}]}) into Arrow IPC
 * messages: one schema message and record batches, optionally with LZ4-compressed buffers. Encode
 * makes one Builder tree per field with ScalarBuilder. AppendCell then parses each cell's text
 * into the builder's bitmaps, fixed-width values, offsets and data. Every rows_per_batch rows,
 * BatchMessage writes the builders through BodyWriter, and the builders are then reset so that
 * they hold only the next batch. HostileInt64Batch is separate: it builds a one-column batch whose
 * compressed values buffer inflates to a stated size.
 */
#include "google_endpoint/storage_arrow.h"

#include <lz4frame.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "base/strings.h"
#include "bigquery/storage/lz4.h"
#include "frame/arrow_format.h"
#include "google_endpoint/bigquery_time.h"

namespace vbq::google_endpoint {

namespace {

namespace afb = ::vbq::arrowfb;
// Holds the carry of the 64-bit limb multiplications in ParseDecimal, where a limb times 10 plus a
// carry can exceed 64 bits.
__extension__ typedef unsigned __int128 U128;  // NOLINT(modernize-use-using)
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Decides which buffers a column gets in AppendNull and BodyWriter::Write, and its Arrow type in
// CreateField.
enum class Kind : uint8_t {
  kInt64,
  kFloat64,
  kBool,
  kUtf8,
  kBinary,
  kDecimal,
  kDate32,
  kTime64,
  kTimestamp,
  kInterval,
  kList,
  kStruct,
};

// One Arrow array being filled for the current batch.
struct Builder {
  std::string name;
  std::string type;        // BigQuery type (legacy spelling or not)
  std::string range_type;  // RANGE: the bounds' type
  Kind kind = Kind::kUtf8;
  bool utc = false;  // timestamp with zone
  // Set only for RECORD/STRUCT. RANGE shares Kind::kStruct, but its cells come as "[start, end)"
  // text rather than {"f":[...]} objects, so AppendCell tells the two apart by this flag.
  bool record = false;
  // Used only by kDecimal, for CreateField's Decimal type and ParseDecimal's scaling.
  int32_t precision = 0, scale = 0;
  // Bytes that AppendCell and AppendNull append per slot. It stays 0 for the bool, UTF-8, binary,
  // list and struct kinds, which do not use it.
  uint32_t width = 0;     // fixed-width value bytes
  std::string extension;  // ARROW:extension:name
  std::vector<Builder> children;

  // length counts every slot, nulls included. BodyWriter writes the validity bitmap only when
  // null_count is above 0.
  int64_t length = 0, null_count = 0;
  // One bit per slot, least significant bit first, grown a byte at a time by PushBit.
  std::string validity;
  std::string values;  // fixed-width values or bool bits
  // Starts at {0} so that offsets.size() is always length + 1. For lists the entries index the
  // child item's slots, not bytes.
  std::vector<int32_t> offsets{0};
  std::string data;

  // Called after each batch is written, so that the next batch starts at slot 0. It recurses so
  // that nested children clear too, while the schema-derived fields (name, kind, width, children)
  // stay.
  void Reset() {
    length = null_count = 0;
    validity.clear();
    values.clear();
    offsets.assign(1, 0);
    data.clear();
    for (Builder& c : children) c.Reset();
  }
};

// Bits must arrive in index order from 0: a zero byte is appended whenever index is a multiple of
// 8, and the bit is set in the last byte. For example, index 9 sets bit 1 of the second byte.
void PushBit(std::string& bits, int64_t index, bool bit) {
  if ((index & 7) == 0) bits.push_back('\0');
  if (bit) bits.back() = static_cast<char>(bits.back() | (1 << (index & 7)));
}

// Changes only ASCII letters, so "integer" and "Integer" both match "INTEGER" below.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The builder of a field's values (element type for a repeated field).
Result<Builder> ScalarBuilder(std::string name, const json::Json& f) {
  Builder b;
  b.name = std::move(name);
  b.type = Upper(f.value("type", "STRING"));
  const std::string& t = b.type;
  // Takes a precision or scale given either as a string or as an integer, but only within 1..77. A
  // missing, zero, negative, non-numeric or larger value yields def.
  auto param = [&](const char* key, int32_t def) {
    int64_t v = 0;
    const json::Json* p = json::Find(f, key);
    if (p == nullptr) return def;
    if (p->is_string() && TryParseInt(p->get<std::string>(), &v) && v > 0 && v <= 77) return static_cast<int32_t>(v);
    if (p->is_number_integer() && p->get<int64_t>() > 0 && p->get<int64_t>() <= 77) return p->get<int32_t>();
    return def;
  };
  if (t == "INTEGER" || t == "INT64") {
    b.kind = Kind::kInt64;
    b.width = 8;
  } else if (t == "FLOAT" || t == "FLOAT64") {
    b.kind = Kind::kFloat64;
    b.width = 8;
  } else if (t == "BOOLEAN" || t == "BOOL") {
    b.kind = Kind::kBool;
  } else if (t == "NUMERIC" || t == "BIGNUMERIC") {
    const bool big = t == "BIGNUMERIC";
    b.kind = Kind::kDecimal;
    b.width = big ? 32 : 16;
    b.precision = param("precision", big ? 76 : 38);
    // An absent scale defaults to 38 for BIGNUMERIC and 9 for NUMERIC. A present scale that param
    // rejects, "0" included, becomes 0.
    b.scale = f.contains("scale") ? param("scale", 0) : (big ? 38 : 9);
    // For example, precision "10" with scale "12" fails here rather than producing a Decimal type
    // Arrow readers would refuse.
    if (b.scale > b.precision) return Failf("storage arrow: field {} has scale above precision", b.name);
  } else if (t == "BYTES") {
    b.kind = Kind::kBinary;
  } else if (t == "DATE") {
    b.kind = Kind::kDate32;
    b.width = 4;
  } else if (t == "TIME") {
    b.kind = Kind::kTime64;
    b.width = 8;
  } else if (t == "TIMESTAMP" || t == "DATETIME") {
    b.kind = Kind::kTimestamp;
    b.width = 8;
    b.utc = t == "TIMESTAMP";
    // DATETIME shares the timestamp layout but has no zone (utc stays false) and is tagged by this
    // extension name in CreateField.
    if (t == "DATETIME") b.extension = "google:sqlType:datetime";
  } else if (t == "INTERVAL") {
    b.kind = Kind::kInterval;
    b.width = 16;
  } else if (t == "RECORD" || t == "STRUCT") {
    b.kind = Kind::kStruct;
    b.record = true;
    const json::Json* fields = json::Find(f, "fields");
    // An empty fields array fails too, so every record struct has at least one child.
    if (fields == nullptr || !fields->is_array() || fields->empty()) {
      return Failf("storage arrow: record {} has no fields", b.name);
    }
    for (const json::Json& sub : *fields) {
      std::string sub_name = sub.value("name", "");
      Builder child;
      // A repeated sub-field becomes a list whose single child, named "item", carries the element
      // type. The list copies that type so that BadCell can name it.
      if (sub.value("mode", "") == "REPEATED") {
        VBQ_ASSIGN_OR_RETURN(auto item, ScalarBuilder("item", sub));
        child.name = sub_name;
        child.type = item.type;
        child.kind = Kind::kList;
        child.children.push_back(std::move(item));
      } else {
        VBQ_ASSIGN_OR_RETURN(child, ScalarBuilder(sub_name, sub));
      }
      b.children.push_back(std::move(child));
    }
  } else if (t == "RANGE") {
    // RANGE is a struct of two children, "start" and "end", each built by recursing on a synthetic
    // field of the element type.
    b.kind = Kind::kStruct;
    const json::Json* element = json::Find(f, "rangeElementType");
    b.range_type = element != nullptr && element->is_object() ? Upper(element->value("type", "")) : "";
    if (b.range_type != "DATE" && b.range_type != "DATETIME" && b.range_type != "TIMESTAMP") {
      return Failf("storage arrow: range {} has no DATE, DATETIME or TIMESTAMP element type", b.name);
    }
    const json::Json bound = {{"type", b.range_type}};
    for (const char* side : {"start", "end"}) {
      VBQ_ASSIGN_OR_RETURN(auto child, ScalarBuilder(side, bound));
      b.children.push_back(std::move(child));
    }
  } else {
    // Every other type name, STRING and unknown names included, is read as UTF-8 text. GEOGRAPHY
    // and JSON are only tagged with an extension name.
    b.kind = Kind::kUtf8;
    if (t == "GEOGRAPHY") b.extension = "google:sqlType:geography";
    if (t == "JSON") b.extension = "google:sqlType:json";
  }
  return b;
}

// ---- Cell parsing (REST text to Arrow values) -------------------------------

std::optional<int64_t> Digits(std::string_view s, size_t& i, size_t min, size_t max) {
  return bq::detail::Digits(s, i, min, max);
}

// Reads Y-M-D (4-digit year, 1- or 2-digit month and day) starting at i and advances i past it.
// The date is checked with bq::ValidDate and stored as the day number from bq::DaysFromCivil, the
// Date32 value.
std::optional<int32_t> ParseDate(std::string_view s, size_t& i) {
  auto y = Digits(s, i, 4, 4);
  if (!y || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto m = Digits(s, i, 1, 2);
  if (!m || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto d = Digits(s, i, 1, 2);
  if (!d || !bq::ValidDate(*y, *m, *d)) return std::nullopt;
  return static_cast<int32_t>(bq::DaysFromCivil(*y, *m, *d));
}

// HH:MM:SS[.f...], the fraction cut to microseconds.
std::optional<int64_t> ParseTime(std::string_view s, size_t& i) {
  auto h = Digits(s, i, 1, 2);
  if (!h || i >= s.size() || s[i++] != ':') return std::nullopt;
  auto m = Digits(s, i, 1, 2);
  if (!m || i >= s.size() || s[i++] != ':') return std::nullopt;
  auto sec = Digits(s, i, 1, 2);
  if (!sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  // For example, "12:34:56.789" gives ((12*60+34)*60+56)*1'000'000 = 45,296,000,000, and the
  // fraction adds 789,000.
  int64_t micros = ((*h * 60 + *m) * 60 + *sec) * 1'000'000;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t scale = 100'000;
    size_t n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      // Digits past the sixth are consumed and checked but not added, so the fraction is truncated
      // rather than rounded. More than 9 fraction digits fail below.
      if (n < 6) micros += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (n == 0 || n > 9) return std::nullopt;
  }
  return micros;
}

// The date and the time may be separated by 'T' or a space, and the time must end the string. The
// result is the day number times the microseconds in a day, plus the time of day.
std::optional<int64_t> ParseDateTime(std::string_view s) {
  size_t i = 0;
  auto d = ParseDate(s, i);
  if (!d || i >= s.size() || (s[i] != 'T' && s[i] != ' ')) return std::nullopt;
  ++i;
  auto t = ParseTime(s, i);
  if (!t || i != s.size()) return std::nullopt;
  return int64_t{*d} * 86'400'000'000 + *t;
}

// TIMESTAMP cells are tried first as an integer, then as floating seconds (for example "1.5" gives
// 1,500,000), and last as timestamp text through bq::ParseTimestamp.
std::optional<int64_t> ParseMicros(std::string_view s) {
  int64_t v = 0;
  if (TryParseInt(s, &v)) return v;
  double secs = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
  // The magnitude bound keeps secs * 1e6 under about 9.2e18, inside int64. llround rounds halves
  // away from zero.
  if (ec == std::errc() && p == s.data() + s.size() && std::isfinite(secs) && std::fabs(secs) < 9.2e12) {
    return static_cast<int64_t>(std::llround(secs * 1e6));
  }
  return bq::ParseTimestamp(s);
}

std::optional<double> ParseFloat(std::string_view s) {
  // These three spellings are matched before from_chars, which is not asked to parse them.
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text left over after the number (for example "1.5x") fails.
  if ((ec != std::errc() && ec != std::errc::result_out_of_range) || p != s.data() + s.size() || s.empty()) {
    return std::nullopt;
  }
  return v;
}

// A decimal text ("-12.5", "1e38") as the unscaled two's-complement
// integer at scale, little-endian in width bytes. Extra fraction digits
// round half away from zero, as the service rounds.
std::optional<std::array<uint64_t, 4>> ParseDecimal(std::string_view s, int32_t scale, uint32_t width) {
  size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) ++i;
  std::string digits;
  int64_t exp = 0;
  bool any = false, point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      // Leading zeros are skipped, so digits holds only significant digits. Each digit after the
      // point lowers exp by one.
      if (!digits.empty() || c != '0') digits.push_back(c);
      if (point) --exp;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    int64_t e = 0;
    std::string_view rest = s.substr(i + 1);
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    // The exponent is limited to ±1000 before it is added, so exp cannot overflow.
    if (!TryParseInt(rest, &e) || e < -1000 || e > 1000) return std::nullopt;
    exp += e;
    i = s.size();
  }
  if (i != s.size()) return std::nullopt;
  // For example, "-12.5" at scale 9 gives digits "125" and exp -1+9 = 8, so the magnitude is
  // 12,500,000,000 before negation.
  exp += scale;  // digits x 10^exp is the unscaled value
  bool round_up = false;
  // For example, "0.1234567895" at scale 9 gives digits "1234567895" with exp -1. One digit is
  // dropped, and since it is '5' the kept 123456789 rounds up to 123456790.
  if (exp < 0) {
    const auto drop = static_cast<size_t>(-exp);
    // When every significant digit lies below the scale, the value becomes 0. Rounding up is then
    // skipped even if the first dropped digit is 5 or more.
    if (drop > digits.size()) {
      digits.clear();
    } else {
      round_up = digits[digits.size() - drop] >= '5';
      digits.resize(digits.size() - drop);
    }
    exp = 0;
  }
  // Caps the digit count before any arithmetic, which bounds the loops below. Overflow for the
  // actual width is caught separately by mul_add's carry.
  if (static_cast<int64_t>(digits.size()) + exp > 80) return std::nullopt;
  std::array<uint64_t, 4> w{};
  const uint32_t limbs = width / 8;
  // Multiplies the little-endian limbs by mul and adds add. There are width / 8 limbs: 2 for
  // NUMERIC, 4 for BIGNUMERIC. It returns false when a carry leaves the top limb.
  auto mul_add = [&](uint64_t mul, uint64_t add) {
    U128 carry = add;
    for (uint32_t k = 0; k < limbs; ++k) {
      U128 cur = static_cast<U128>(w[k]) * mul + carry;
      w[k] = static_cast<uint64_t>(cur);
      carry = cur >> 64;
    }
    return carry == 0;
  };
  for (char c : digits) {
    if (!mul_add(10, static_cast<uint64_t>(c - '0'))) return std::nullopt;
  }
  for (int64_t k = 0; k < exp; ++k) {
    if (!mul_add(10, 0)) return std::nullopt;
  }
  if (round_up && !mul_add(1, 1)) return std::nullopt;
  // A set top bit means the magnitude is at least 2^(width*8-1). Only a negative value of exactly
  // that magnitude fits, as the most negative value.
  if ((w[limbs - 1] >> 63) != 0) {  // past the signed range, but for its least value
    bool least = negative && w[limbs - 1] == uint64_t{1} << 63;
    for (uint32_t k = 0; k + 1 < limbs; ++k) least = least && w[k] == 0;
    if (!least) return std::nullopt;
  }
  // Two's-complement negation: invert every limb and add 1, carrying into the next limb only while
  // a limb wraps to zero.
  if (negative) {
    uint64_t carry = 1;
    for (uint32_t k = 0; k < limbs; ++k) {
      w[k] = ~w[k] + carry;
      carry = (carry != 0 && w[k] == 0) ? 1 : 0;
    }
  }
  return w;
}

// [-]Y-M [-]D [-]H:M:S[.F] into months, days, nanoseconds.
std::optional<std::array<int64_t, 3>> ParseInterval(std::string_view s) {
  size_t i = 0;
  auto sign = [&] {
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) return s[i++] == '-' ? -1 : 1;
    return 1;
  };
  // The year-month, day and time parts each take their own sign. For example, "1-2 -3 4:05:06.5"
  // gives months 14, days -3 and nanos 14,706,500,000,000.
  const int ym_sign = sign();
  auto y = Digits(s, i, 1, 5);
  if (!y || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto mo = Digits(s, i, 1, 2);
  if (!mo || i >= s.size() || s[i++] != ' ') return std::nullopt;
  const int d_sign = sign();
  auto d = Digits(s, i, 1, 7);
  if (!d || i >= s.size() || s[i++] != ' ') return std::nullopt;
  const int t_sign = sign();
  auto h = Digits(s, i, 1, 8);
  if (!h || i >= s.size() || s[i++] != ':') return std::nullopt;
  auto mi = Digits(s, i, 1, 2);
  if (!mi || i >= s.size() || s[i++] != ':') return std::nullopt;
  auto sec = Digits(s, i, 1, 2);
  if (!sec) return std::nullopt;
  // Month-day-nano holds about 292 years of time part; BigQuery allows
  // more, which this form cannot carry.
  const int64_t secs = *h * 3600 + *mi * 60 + *sec;
  // Stops secs * 1e9 from overflowing int64 on large hour counts.
  if (secs >= std::numeric_limits<int64_t>::max() / 1'000'000'000) return std::nullopt;
  int64_t nanos = secs * 1'000'000'000;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t scale = 100'000'000;
    size_t n = 0;
    // At most 9 fraction digits are read. A tenth digit ends the loop and then fails the
    // end-of-string check below.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && n < 9; ++i, ++n, scale /= 10) nanos += (s[i] - '0') * scale;
    if (n == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const int64_t months = ym_sign * (*y * 12 + *mo), days = d_sign * *d;
  // Months and days are stored as int32 in the MonthDayNano layout that AppendCell writes.
  if (months < INT32_MIN || months > INT32_MAX || days < INT32_MIN || days > INT32_MAX) return std::nullopt;
  return std::array<int64_t, 3>{months, days, t_sign * nanos};
}

// Accepts both the standard ('+', '/') and the URL-safe ('-', '_') alphabets. Trailing '=' padding
// is stripped, and any other character fails. Leftover bits under a byte are dropped: 3 characters
// give 18 bits, so 2 bytes.
std::optional<std::string> Base64Decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Appends the value's in-memory bytes unchanged.
template <typename T>
void PutValue(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

// A null still takes a slot in every buffer so that positions stay aligned. A bool gets a zero
// bit, variable kinds repeat the last offset (a zero-length value), structs add a null to each
// child so that child lengths match, and fixed kinds get width zero bytes.
void AppendNull(Builder& b) {
  PushBit(b.validity, b.length, false);
  ++b.length;
  ++b.null_count;
  switch (b.kind) {
    case Kind::kBool:
      PushBit(b.values, b.length - 1, false);
      break;
    case Kind::kUtf8:
    case Kind::kBinary:
    case Kind::kList:
      b.offsets.push_back(b.offsets.back());
      break;
    case Kind::kStruct:
      for (Builder& c : b.children) AppendNull(c);
      break;
    default:
      b.values.append(b.width, '\0');
      break;
  }
}

// Cuts the cell text to 64 characters so that the message stays short.
Error BadCell(const Builder& b, std::string_view text) {
  return Errorf("storage arrow: cannot read {} value \"{}\" of field {}", b.type, text.substr(0, 64), b.name);
}

Error AppendCell(Builder& b, const json::Json& v);

// A RANGE bound of "UNBOUNDED", "NULL" or empty text becomes a null bound. Any other text is
// parsed as a cell of the bound's type.
Error AppendBound(Builder& b, std::string_view text) {
  if (text == "UNBOUNDED" || text == "NULL" || text.empty()) {
    AppendNull(b);
    return {};
  }
  return AppendCell(b, json::Json(std::string(text)));
}

Error AppendCell(Builder& b, const json::Json& v) {
  if (b.kind == Kind::kList) {
    // REST sends [] for an empty or NULL array: always a present list.
    Builder& item = b.children[0];
    // Each element is a {"v": ...} object, and one missing "v" is appended as a null item. The
    // list's offset afterwards is the item count so far.
    if (v.is_array()) {
      for (const json::Json& e : v) {
        const json::Json* ev = e.is_object() ? json::Find(e, "v") : nullptr;
        VBQ_RETURN_IF_ERROR(AppendCell(item, ev != nullptr ? *ev : json::Json(nullptr)));
      }
    } else if (!v.is_null()) {
      return BadCell(b, "<not a list>");
    }
    // List offsets are int32, so a batch holds at most INT32_MAX items per list column.
    if (item.length > INT32_MAX) return Errorf("storage arrow: list {} too long for one batch", b.name);
    PushBit(b.validity, b.length++, true);
    b.offsets.push_back(static_cast<int32_t>(item.length));
    return {};
  }
  if (v.is_null()) {
    AppendNull(b);
    return {};
  }
  // The cell must be {"f":[...]} with exactly one entry per child field. An entry without "v"
  // becomes a null child.
  if (b.kind == Kind::kStruct && b.record) {
    const json::Json* cells = v.is_object() ? json::Find(v, "f") : nullptr;
    if (cells == nullptr || !cells->is_array() || cells->size() != b.children.size()) {
      return BadCell(b, "<not a record of its fields>");
    }
    for (size_t k = 0; k < b.children.size(); ++k) {
      const json::Json& cell = (*cells)[k];
      const json::Json* cv = cell.is_object() ? json::Find(cell, "v") : nullptr;
      VBQ_RETURN_IF_ERROR(AppendCell(b.children[k], cv != nullptr ? *cv : json::Json(nullptr)));
    }
    PushBit(b.validity, b.length++, true);
    return {};
  }
  // Non-string JSON values are parsed from their dumped text, so 5 and "5" both read as INT64 5.
  std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  std::string_view s = text;
  switch (b.kind) {
    case Kind::kInt64: {
      int64_t x = 0;
      if (!TryParseInt(s, &x)) return BadCell(b, s);
      PutValue(b.values, x);
      break;
    }
    case Kind::kFloat64: {
      auto x = ParseFloat(s);
      if (!x) return BadCell(b, s);
      PutValue(b.values, *x);
      break;
    }
    case Kind::kBool:
      if (s != "true" && s != "false") return BadCell(b, s);
      // Uses b.length before the increment at the end, which is this slot's index.
      PushBit(b.values, b.length, s == "true");
      break;
    case Kind::kUtf8:
    case Kind::kBinary: {
      if (b.kind == Kind::kBinary) {
        auto raw = Base64Decode(s);
        if (!raw) return BadCell(b, s);
        b.data += *raw;
      } else {
        b.data += s;
      }
      // Offsets are int32, so one batch's text or bytes for a column must stay within INT32_MAX.
      if (b.data.size() > INT32_MAX) return Errorf("storage arrow: column {} too large for one batch", b.name);
      b.offsets.push_back(static_cast<int32_t>(b.data.size()));
      break;
    }
    case Kind::kDecimal: {
      auto x = ParseDecimal(s, b.scale, b.width);
      if (!x) return BadCell(b, s);
      // Copies width bytes (16 or 32) of the little-endian limbs.
      b.values.append(reinterpret_cast<const char*>(x->data()), b.width);
      break;
    }
    case Kind::kDate32: {
      size_t i = 0;
      auto d = ParseDate(s, i);
      if (!d || i != s.size()) return BadCell(b, s);
      PutValue(b.values, *d);
      break;
    }
    case Kind::kTime64: {
      size_t i = 0;
      auto t = ParseTime(s, i);
      if (!t || i != s.size()) return BadCell(b, s);
      PutValue(b.values, *t);
      break;
    }
    case Kind::kTimestamp: {
      // TIMESTAMP takes numeric or zoned forms through ParseMicros. DATETIME must be wall-clock
      // date-and-time text.
      auto t = b.utc ? ParseMicros(s) : ParseDateTime(s);
      if (!t) return BadCell(b, s);
      PutValue(b.values, *t);
      break;
    }
    case Kind::kInterval: {
      auto iv = ParseInterval(s);
      if (!iv) return BadCell(b, s);
      // Months, days and nanos as int32, int32 and int64 make the 16 bytes set as this kind's
      // width.
      PutValue(b.values, static_cast<int32_t>((*iv)[0]));
      PutValue(b.values, static_cast<int32_t>((*iv)[1]));
      PutValue(b.values, (*iv)[2]);
      break;
    }
    // Splits at the first comma, and each bound is trimmed of spaces. For example, "[x,
    // UNBOUNDED)" gives start "x" and a null end.
    case Kind::kStruct: {  // RANGE text "[start, end)"
      size_t comma = s.find(',');
      if (s.size() < 3 || s.front() != '[' || s.back() != ')' || comma == std::string_view::npos) {
        return BadCell(b, s);
      }
      auto trim = [](std::string_view x) {
        while (!x.empty() && x.front() == ' ') x.remove_prefix(1);
        while (!x.empty() && x.back() == ' ') x.remove_suffix(1);
        return x;
      };
      VBQ_RETURN_IF_ERROR(AppendBound(b.children[0], trim(s.substr(1, comma - 1))));
      VBQ_RETURN_IF_ERROR(AppendBound(b.children[1], trim(s.substr(comma + 1, s.size() - comma - 2))));
      break;
    }
    // Lists return earlier. This case only completes the switch.
    case Kind::kList:
      break;
  }
  // Marks the slot valid only after its value was appended, so a failed parse leaves validity
  // unchanged.
  PushBit(b.validity, b.length++, true);
  return {};
}

// ---- Messages ---------------------------------------------------------------

Offset<afb::Field> CreateField(FlatBufferBuilder& fbb, const Builder& b, bool nullable) {
  std::vector<Offset<afb::Field>> kids;
  // List items are declared non-nullable, and the children of structs nullable.
  for (const Builder& c : b.children) kids.push_back(CreateField(fbb, c, b.kind != Kind::kList));
  auto children = fbb.CreateVector(kids);
  Offset<flatbuffers::Vector<Offset<afb::KeyValue>>> metadata;
  if (!b.extension.empty()) {
    frame::arrow::KeyValues kv{{"ARROW:extension:name", b.extension}};
    // Only GEOGRAPHY gets the second metadata entry, naming WKT as its encoding.
    if (b.type == "GEOGRAPHY") kv.emplace_back("ARROW:extension:metadata", R"({"encoding": "WKT"})");
    metadata = frame::arrow::CreateKeyValues(fbb, kv);
  }
  auto name = fbb.CreateString(b.name);
  afb::Type id = afb::Type::NONE;
  Offset<void> type;
  switch (b.kind) {
    case Kind::kInt64:
      id = afb::Type::Int;
      type = afb::CreateInt(fbb, 64, true).Union();
      break;
    case Kind::kFloat64:
      id = afb::Type::FloatingPoint;
      type = afb::CreateFloatingPoint(fbb, afb::Precision::Double).Union();
      break;
    case Kind::kBool:
      id = afb::Type::Bool;
      type = afb::CreateBool(fbb).Union();
      break;
    case Kind::kUtf8:
      id = afb::Type::Utf8;
      type = afb::CreateUtf8(fbb).Union();
      break;
    case Kind::kBinary:
      id = afb::Type::Binary;
      type = afb::CreateBinary(fbb).Union();
      break;
    case Kind::kDecimal:
      id = afb::Type::Decimal;
      type = afb::CreateDecimal(fbb, b.precision, b.scale, static_cast<int32_t>(b.width * 8)).Union();
      break;
    case Kind::kDate32:
      id = afb::Type::Date;
      type = afb::CreateDate(fbb, afb::DateUnit::Day).Union();
      break;
    case Kind::kTime64:
      id = afb::Type::Time;
      type = afb::CreateTime(fbb, afb::TimeUnit::Microsecond, 64).Union();
      break;
    case Kind::kTimestamp: {
      // Only TIMESTAMP carries the "UTC" zone. DATETIME is written without a zone.
      auto zone = b.utc ? fbb.CreateString("UTC") : Offset<flatbuffers::String>();
      id = afb::Type::Timestamp;
      type = afb::CreateTimestamp(fbb, afb::TimeUnit::Microsecond, zone).Union();
      break;
    }
    case Kind::kInterval:
      id = afb::Type::Interval;
      type = afb::CreateInterval(fbb, afb::IntervalUnit::MonthDayNano).Union();
      break;
    case Kind::kList:
      id = afb::Type::List;
      type = afb::CreateList(fbb).Union();
      break;
    case Kind::kStruct:
      id = afb::Type::Struct_;
      type = afb::CreateStruct_(fbb).Union();
      break;
  }
  return afb::CreateField(fbb, name, nullable, id, type, 0, children, metadata);
}

// Writes the framed flatbuffer metadata and places the body directly after it in one allocation.
std::string Frame(FlatBufferBuilder& fbb, std::string_view body) {
  auto meta = frame::arrow::Bytes(fbb);
  std::string out(frame::arrow::FramedMetadataSize(meta.size()) + body.size(), '\0');
  char* end = frame::arrow::WriteFramedMetadata(out.data(), meta);
  if (!body.empty()) std::memcpy(end, body.data(), body.size());
  return out;
}

// One field per column, each with the nullability that Encode derived from the field's mode. The
// message has no body.
std::string SchemaMessage(const std::vector<Builder>& columns, const std::vector<bool>& nullable) {
  FlatBufferBuilder fbb;
  std::vector<Offset<afb::Field>> fields;
  for (size_t i = 0; i < columns.size(); ++i) fields.push_back(CreateField(fbb, columns[i], nullable[i]));
  auto vec = fbb.CreateVector(fields);
  auto schema = afb::CreateSchema(fbb, afb::Endianness::Little, vec);
  frame::arrow::FinishMessage(fbb, afb::MessageHeader::Schema, schema.Union(), 0);
  return Frame(fbb, {});
}

// Collects a batch body with its field nodes and buffer descriptors in the depth-first order Arrow
// expects: one node per array, then its validity, offsets and values or data buffers.
struct BodyWriter {
  bool lz4 = false;
  std::string body;
  std::vector<afb::FieldNode> nodes;
  std::vector<afb::Buffer> buffers;

  // Records each buffer as (offset, length) within the body, then pads the body to 8 bytes. With
  // lz4, a non-empty buffer is an 8-byte uncompressed length followed by an LZ4 frame, and the
  // recorded length covers both. An empty buffer is recorded with length 0 and no prefix.
  Error Add(std::string_view bytes) {
    const auto offset = static_cast<int64_t>(body.size());
    if (bytes.empty()) {
      buffers.emplace_back(offset, 0);
      return {};
    }
    if (lz4) {
      VBQ_ASSIGN_OR_RETURN(auto packed, bigquery::storage::Lz4FrameCompress(bytes));
      PutValue(body, static_cast<int64_t>(bytes.size()));
      body += packed;
    } else {
      body += bytes;
    }
    buffers.emplace_back(offset, static_cast<int64_t>(body.size()) - offset);
    body.resize(frame::arrow::PadTo8(body.size()), '\0');
    return {};
  }

  Error Write(const Builder& b) {
    nodes.emplace_back(b.length, b.null_count);
    // The validity buffer is written empty when there are no nulls, which readers take as all
    // valid.
    VBQ_RETURN_IF_ERROR(Add(b.null_count > 0 ? std::string_view(b.validity) : std::string_view()));
    auto offsets = [&] {
      // Four bytes per int32 offset, length + 1 entries.
      return std::string_view(reinterpret_cast<const char*>(b.offsets.data()), b.offsets.size() * 4);
    };
    switch (b.kind) {
      case Kind::kUtf8:
      case Kind::kBinary:
        VBQ_RETURN_IF_ERROR(Add(offsets()));
        return Add(b.data);
      case Kind::kList:
        VBQ_RETURN_IF_ERROR(Add(offsets()));
        return Write(b.children[0]);
      // Structs have no buffer besides validity. Their children follow as separate nodes.
      case Kind::kStruct:
        for (const Builder& c : b.children) VBQ_RETURN_IF_ERROR(Write(c));
        return {};
      default:
        return Add(b.values);
    }
  }
};

// Writes the body first so that the nodes, buffers and body length are known when the flatbuffer
// header is built.
Result<std::string> BatchMessage(const std::vector<Builder>& columns, int64_t rows, bool lz4) {
  BodyWriter w{.lz4 = lz4};
  for (const Builder& b : columns) VBQ_RETURN_IF_ERROR(w.Write(b));
  FlatBufferBuilder fbb;
  auto nodes = fbb.CreateVectorOfStructs(w.nodes.data(), w.nodes.size());
  auto buffers = fbb.CreateVectorOfStructs(w.buffers.data(), w.buffers.size());
  Offset<afb::BodyCompression> compression;
  if (lz4) compression = afb::CreateBodyCompression(fbb, afb::CompressionType::Lz4Frame);
  auto batch = afb::CreateRecordBatch(fbb, rows, nodes, buffers, compression);
  frame::arrow::FinishMessage(fbb, afb::MessageHeader::RecordBatch, batch.Union(), static_cast<int64_t>(w.body.size()));
  return Frame(fbb, w.body);
}

// An LZ4 frame of `size` zero bytes (a multiple of 4 MiB) built from one
// compressed 4 MiB block repeated, so that a frame for gigabytes costs
// only its compressed size to make.
Result<std::string> ZeroFrame(uint64_t size) {
  // 4 MiB blocks, matching LZ4F_max4MB below, so one compressed block covers exactly kBlock zero
  // bytes.
  constexpr size_t kBlock = size_t{4} << 20;
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  const std::string zeros(kBlock, '\0');
  std::string one(LZ4F_compressFrameBound(kBlock, &prefs), '\0');
  const size_t n = LZ4F_compressFrame(one.data(), one.size(), zeros.data(), zeros.size(), &prefs);
  if (LZ4F_isError(n)) return Failf("lz4: {}", LZ4F_getErrorName(n));
  // Header (7 bytes without content size), one block, end mark (4 bytes).
  constexpr size_t kHeader = 7, kEnd = 4;
  if (n < kHeader + kEnd + 4) return Failf("lz4: unexpected frame of {} bytes", n);
  const std::string_view block(one.data() + kHeader, n - kHeader - kEnd);
  std::string out(one.data(), kHeader);
  // Appends the block ceil(size / 4 MiB) times. HostileInt64Batch rounds size up to a whole block
  // count first.
  for (uint64_t done = 0; done < size; done += kBlock) out += block;
  out.append(kEnd, '\0');
  return out;
}

}  // namespace

// Builds a batch of one int64 column whose values buffer says it holds stated_bytes once
// decompressed. This is an LZ4 frame of that many zeros, however many rows are declared.
Result<std::string> HostileInt64Batch(int64_t rows, uint64_t stated_bytes) {
  constexpr uint64_t kBlock = uint64_t{4} << 20;
  // Rounds up to whole 4 MiB blocks. For example, 5 MiB becomes 8 MiB, so the length prefix
  // matches what the frame inflates to.
  stated_bytes = (stated_bytes + kBlock - 1) / kBlock * kBlock;
  std::string body;
  PutValue(body, static_cast<int64_t>(stated_bytes));
  VBQ_ASSIGN_OR_RETURN(auto frame, ZeroFrame(stated_bytes));
  body += frame;
  const auto length = static_cast<int64_t>(body.size());
  body.resize(frame::arrow::PadTo8(body.size()), '\0');
  std::vector<afb::FieldNode> nodes{afb::FieldNode(rows, 0)};
  // An empty validity buffer, and one values buffer spanning the length prefix and the frame, in
  // the layout BodyWriter::Add uses.
  std::vector<afb::Buffer> buffers{afb::Buffer(0, 0), afb::Buffer(0, length)};
  FlatBufferBuilder fbb;
  auto node_vec = fbb.CreateVectorOfStructs(nodes.data(), nodes.size());
  auto buffer_vec = fbb.CreateVectorOfStructs(buffers.data(), buffers.size());
  auto compression = afb::CreateBodyCompression(fbb, afb::CompressionType::Lz4Frame);
  auto batch = afb::CreateRecordBatch(fbb, rows, node_vec, buffer_vec, compression);
  frame::arrow::FinishMessage(fbb, afb::MessageHeader::RecordBatch, batch.Union(), static_cast<int64_t>(body.size()));
  return Frame(fbb, body);
}

namespace {

// A template over row access, so that the span and callback overloads share one path. row_at may
// return a reference or a value.
template <typename RowAt>
Result<StorageArrowTable> Encode(const json::Json& schema, size_t num_rows, const RowAt& row_at, size_t rows_per_batch,
                                 bool lz4) {
  if (rows_per_batch == 0) return Failf("storage arrow: rows_per_batch must be positive");
  // A schema without a fields array gives zero columns. Every row must then have an empty "f"
  // array.
  const json::Json* fields = schema.is_object() ? json::Find(schema, "fields") : nullptr;
  std::vector<Builder> columns;
  std::vector<bool> nullable;
  if (fields != nullptr && fields->is_array()) {
    for (const json::Json& f : *fields) {
      std::string name = f.value("name", "");
      std::string mode = f.value("mode", "NULLABLE");
      // A top-level REPEATED field is a list column marked non-nullable. Its REST value is [] for
      // both empty and NULL arrays.
      if (mode == "REPEATED") {
        VBQ_ASSIGN_OR_RETURN(auto item, ScalarBuilder("item", f));
        Builder list;
        list.name = std::move(name);
        list.type = item.type;
        list.kind = Kind::kList;
        list.children.push_back(std::move(item));
        columns.push_back(std::move(list));
        nullable.push_back(false);
      } else {
        VBQ_ASSIGN_OR_RETURN(auto b, ScalarBuilder(std::move(name), f));
        columns.push_back(std::move(b));
        nullable.push_back(mode != "REQUIRED");
      }
    }
  }
  StorageArrowTable out;
  out.schema = SchemaMessage(columns, nullable);
  int64_t in_batch = 0;
  // Does nothing when no rows are pending, so no empty batch is ever emitted. Otherwise it writes
  // the batch, counts its rows and resets every builder.
  auto flush = [&]() -> Error {
    if (in_batch == 0) return {};
    VBQ_ASSIGN_OR_RETURN(auto message, BatchMessage(columns, in_batch, lz4));
    out.batches.push_back({std::move(message), in_batch});
    out.total_rows += in_batch;
    in_batch = 0;
    for (Builder& b : columns) b.Reset();
    return {};
  };
  for (size_t r = 0; r < num_rows; ++r) {
    // decltype(auto) keeps a by-value row from the callback alive for the whole loop body.
    decltype(auto) row = row_at(r);
    const json::Json* cells = row.is_object() ? json::Find(row, "f") : nullptr;
    if (cells == nullptr || !cells->is_array() || cells->size() != columns.size()) {
      return Failf("storage arrow: row {} does not have one cell per field", r);
    }
    for (size_t c = 0; c < columns.size(); ++c) {
      const json::Json& cell = (*cells)[c];
      const json::Json* v = cell.is_object() ? json::Find(cell, "v") : nullptr;
      VBQ_RETURN_IF_ERROR(AppendCell(columns[c], v != nullptr ? *v : json::Json(nullptr)));
    }
    // For example, 5 rows with rows_per_batch 2 give batches of 2, 2 and then 1 from the final
    // flush.
    if (++in_batch == static_cast<int64_t>(rows_per_batch)) VBQ_RETURN_IF_ERROR(flush());
  }
  // With no rows, the result holds only the schema message and total_rows stays 0.
  VBQ_RETURN_IF_ERROR(flush());
  return out;
}

}  // namespace

// Reads rows from the span by reference, without copying them.
Result<StorageArrowTable> EncodeArrow(const json::Json& schema, std::span<const json::Json> rows, size_t rows_per_batch,
                                      bool lz4) {
  return Encode(
      schema, rows.size(), [&](size_t i) -> const json::Json& { return rows[i]; }, rows_per_batch, lz4);
}

// row_at is called once per row, in order, and each returned row is used only while its cells are
// appended.
Result<StorageArrowTable> EncodeArrow(const json::Json& schema, size_t num_rows,
                                      const std::function<json::Json(size_t)>& row_at, size_t rows_per_batch,
                                      bool lz4) {
  return Encode(schema, num_rows, row_at, rows_per_batch, lz4);
}

}  // namespace vbq::google_endpoint
