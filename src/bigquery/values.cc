/*
 * Converts BigQuery cells into converted values, text and frame scan values, guided by each
 * column's schema. ConvertColumnValue sends records to ConvertRecordValue, repeated columns to
 * ConvertArrayValue (elements joined by commas), and scalars to ConvertScalar. ConvertScalar
 * checks the stored physical kind against the declared type and rewrites dates, times, datetimes,
 * intervals and ranges into canonical text. ScanConverted and AppendPlainColumn take a direct path
 * for plain scalars, the latter a whole column at once. TIMESTAMP microseconds beyond the
 * nanosecond int64 range are clamped and counted for ClampedInstantsNotice.
 */
#include "bigquery/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/strings.h"
#include "frame/vector.h"

namespace vbq::bigquery {

using rest::Physical;
using Kind = ConvertedValue::Kind;

// Binary search relies on RecordMap's keys being sorted and unique. Returns null for a non-map or
// an absent key.
const ConvertedValue* ConvertedValue::Find(std::string_view key) const {
  if (kind != Kind::kMap) return nullptr;
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  if (it == keys.end() || *it != key) return nullptr;
  return &items[static_cast<size_t>(it - keys.begin())];
}

// ---- Scan types -------------------------------------------------------------

Result<frame::ScanKind> bigqueryTypeOf(std::string_view t) {
  using frame::ScanKind;
  // NUMERIC and BIGNUMERIC scan as float64; civil, structured and binary types scan as text.
  if (t == "DATE" || t == "JSON" || t == "TIME" || t == "RANGE" || t == "BYTES" || t == "RECORD" || t == "STRING" ||
      t == "DATETIME" || t == "INTERVAL" || t == "GEOGRAPHY") {
    return ScanKind::kString;
  }
  if (t == "INT" || t == "INT64" || t == "INTEGER" || t == "TINYINT" || t == "SMALLINT") return ScanKind::kInt64;
  if (t == "FLOAT" || t == "FLOAT64" || t == "NUMERIC" || t == "BIGNUMERIC") return ScanKind::kFloat64;
  if (t == "BOOLEAN") return ScanKind::kBool;
  if (t == "TIMESTAMP") return ScanKind::kTime;
  return Failf("unknown column type `{}`", t);
}

// A repeated column always scans as text, since arrays become joined text. An unknown type is
// logged and gives no kind.
std::optional<frame::ScanKind> ColumnTypeScanType(const FieldSchema& schema) {
  if (schema.repeated) return frame::ScanKind::kString;
  auto k = bigqueryTypeOf(schema.type);
  if (!k) {
    log::Default().Error(k.error().message());
    return std::nullopt;
  }
  return *k;
}

// ---- Civil dates and times --------------------------------------------------

namespace {

struct CivilDate {
  int year = 0, month = 0, day = 0;
};
struct CivilTime {
  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

// Exactly n decimal digits starting at pos, with no sign; false when the text is too short. With n
// of at most four, v cannot overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The year is not range-checked; ParseDate already limits it to four digits.
bool ValidDate(const CivilDate& d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.month < 1 || d.month > 12 || d.day < 1) return false;
  int max = kDays[d.month - 1] + (d.month == 2 && LeapYear(d.year) ? 1 : 0);
  return d.day <= max;
}

// "YYYY-MM-DD" (shape only; calendar validity is checked separately).
bool ParseDate(std::string_view s, CivilDate& d) {
  return s.size() == 10 && Digits(s, 0, 4, d.year) && s[4] == '-' && Digits(s, 5, 2, d.month) && s[7] == '-' &&
         Digits(s, 8, 2, d.day);
}

// "HH:MM:SS" with an optional fraction of up to nine digits.
bool ParseTime(std::string_view s, CivilTime& t) {
  // Seconds must be under 60. The fraction takes 1 to 9 digits: a length of at most 18 is 8, plus
  // the dot, plus 9. For example, ".5" gives 500000000 nanos.
  if (s.size() < 8 || !Digits(s, 0, 2, t.hour) || s[2] != ':' || !Digits(s, 3, 2, t.minute) || s[5] != ':' ||
      !Digits(s, 6, 2, t.second)) {
    return false;
  }
  t.nanos = 0;
  if (s.size() == 8) return t.hour < 24 && t.minute < 60 && t.second < 60;
  if (s[8] != '.' || s.size() == 9 || s.size() > 18) return false;
  int64_t scale = 100000000;
  for (size_t i = 9; i < s.size(); ++i, scale /= 10) {
    if (s[i] < '0' || s[i] > '9') return false;
    t.nanos += (s[i] - '0') * scale;
  }
  return t.hour < 24 && t.minute < 60 && t.second < 60;
}

std::string DateText(const CivilDate& d) { return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day); }

// Microsecond precision, rounded to nearest; a fraction that rounds up to
// a whole second carries into the seconds (and stops at the day's last
// microsecond rather than leaving the day).
std::string TimeText(CivilTime t) {
  if (t.nanos == 0) return fmt::format("{:02d}:{:02d}:{:02d}", t.hour, t.minute, t.second);
  // Rounds to the nearest microsecond. For example, 12:00:00.9999996 becomes 12:00:01.000000,
  // while 23:59:59.9999996 stays 23:59:59.999999. A non-zero nanos value keeps six fraction digits
  // even when micros ends as 0.
  int64_t micros = (t.nanos + 500) / 1000;
  if (micros == 1000000) {
    if (t.hour == 23 && t.minute == 59 && t.second == 59) {
      micros = 999999;
    } else {
      micros = 0;
      if (++t.second == 60) {
        t.second = 0;
        if (++t.minute == 60) {
          t.minute = 0;
          // The hour cannot reach 24, because 23:59:59 was handled above.
          ++t.hour;
        }
      }
    }
  }
  return fmt::format("{:02d}:{:02d}:{:02d}.{:06d}", t.hour, t.minute, t.second, micros);
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
CivilDate CivilFromDays(int64_t z) {
  // Years are counted from March, so February's leap day is last in the year. era is a 400-year
  // cycle of 146097 days, with floor division for dates before it. mp 0 is March, and a January or
  // February date falls in the next civil year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0)), static_cast<int>(m), static_cast<int>(d)};
}

// Rounds toward negative infinity. For example, FloorDiv(-1, 86400) is -1, where plain division
// gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Microseconds split by floor division, so that instants before 1970 keep
// a non-negative time of day; no step overflows for any int64 count.
void SplitInstant(int64_t micros, CivilDate& d, CivilTime& tm) {
  // For example, micros -1 gives secs -1 and sub 999999, then day -1 with second-of-day 86399:
  // 1969-12-31 23:59:59.999999.
  int64_t secs = micros / 1000000;
  int64_t sub = micros % 1000000;
  if (sub < 0) {
    sub += 1000000;
    --secs;
  }
  const int64_t nanos = sub * 1000;
  int64_t days = FloorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  d = CivilFromDays(days);
  tm = CivilTime{static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60), nanos};
}

// Nine-digit fraction with trailing zeros dropped: 500000000 gives "5". Callers use it only for
// non-zero nanos, since zero would give an empty string.
std::string TrimmedFraction(int64_t nanos) {
  std::string f = fmt::format("{:09d}", nanos);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f;
}

// "2006-01-02 15:04:05.999999999 +0000 UTC": the default text of an instant.
// Text is written from the microseconds, so it has no nanosecond range limit.
std::string InstantText(int64_t micros) {
  CivilDate d;
  CivilTime tm;
  SplitInstant(micros, d, tm);
  std::string out = fmt::format("{} {:02d}:{:02d}:{:02d}", DateText(d), tm.hour, tm.minute, tm.second);
  if (tm.nanos != 0) out += "." + TrimmedFraction(tm.nanos);
  out += " +0000 UTC";
  return out;
}

// RFC 3339 in UTC with the fraction when non-zero (instants inside JSON).
std::string InstantRFC3339(int64_t micros) {
  CivilDate d;
  CivilTime tm;
  SplitInstant(micros, d, tm);
  std::string out = fmt::format("{}T{:02d}:{:02d}:{:02d}", DateText(d), tm.hour, tm.minute, tm.second);
  if (tm.nanos != 0) out += "." + TrimmedFraction(tm.nanos);
  out += "Z";
  return out;
}

// The largest count of microseconds whose nanoseconds fit in int64.
constexpr int64_t kMaxFrameMicros = INT64_MAX / 1000;

// ---- Intervals --------------------------------------------------------------

bool ParseUnsigned(std::string_view s, int64_t& out) { return TryParseInt(s, &out) && out >= 0; }

// "[-]Y-M [-]D [-]H:M:S[.F]" into BigQuery's canonical text: months folded
// into years, the time part normalised to minutes and seconds under 60
// (hours unbounded), each sign written once before its group.
Result<std::string> IntervalText(std::string_view s) {
  // Example: "1-14 3 -25:61:00" yields 26 months, written "2-2"; days 3; and 93660 seconds,
  // written "-26:1:0". The result is "2-2 3 -26:1:0". Fields are not zero-padded, and days keep
  // their own sign.
  auto bad = [&] { return Failf("bigquery: invalid INTERVAL value \"{}\"", s); };
  size_t sp1 = s.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : s.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return bad();
  std::string_view ym = s.substr(0, sp1), dd = s.substr(sp1 + 1, sp2 - sp1 - 1), hms = s.substr(sp2 + 1);
  auto take_sign = [](std::string_view& p) {
    if (!p.empty() && (p[0] == '-' || p[0] == '+')) {
      bool neg = p[0] == '-';
      p.remove_prefix(1);
      return neg ? -1 : 1;
    }
    return 1;
  };
  int ym_sign = take_sign(ym);
  size_t dash = ym.find('-');
  int64_t years, months, days, hours, minutes, seconds;
  // The year-month group needs a dash after its sign: "-1-2" is sign -, 1 year, 2 months.
  if (dash == std::string_view::npos || !ParseUnsigned(ym.substr(0, dash), years) ||
      !ParseUnsigned(ym.substr(dash + 1), months)) {
    return bad();
  }
  int d_sign = take_sign(dd);
  if (!ParseUnsigned(dd, days)) return bad();
  int t_sign = take_sign(hms);
  size_t c1 = hms.find(':'), c2 = c1 == std::string_view::npos ? c1 : hms.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return bad();
  std::string_view sec = hms.substr(c2 + 1);
  int64_t frac = 0;
  if (size_t dot = sec.find('.'); dot != std::string_view::npos) {
    std::string_view f = sec.substr(dot + 1);
    if (f.empty() || f.size() > 9) return bad();
    int64_t scale = 100000000;
    for (char ch : f) {
      if (ch < '0' || ch > '9') return bad();
      frac += (ch - '0') * scale;
      scale /= 10;
    }
    sec = sec.substr(0, dot);
  }
  // These bounds keep every later product within int64; all_secs stays near 1.1e12 at most.
  if (!ParseUnsigned(hms.substr(0, c1), hours) || !ParseUnsigned(hms.substr(c1 + 1, c2 - c1 - 1), minutes) ||
      !ParseUnsigned(sec, seconds) || years > 100000 || months > 1200000 || hours > 100000000 || minutes > 6000000000 ||
      seconds > 360000000000) {
    return bad();
  }
  const int64_t total_months = ym_sign * (years * 12 + months);
  // Every part of the time group is unsigned here and shares one sign.
  const int64_t all_secs = hours * 3600 + minutes * 60 + seconds;
  const int64_t sub = frac;
  // A zero time group is written without a minus even when its sign was negative.
  const bool t_neg = t_sign < 0 && (all_secs != 0 || sub != 0);
  std::string out = fmt::format("{}{}-{} {} {}{}:{}:{}", total_months < 0 ? "-" : "", std::llabs(total_months) / 12,
                                std::llabs(total_months) % 12, d_sign * days, t_neg ? "-" : "", all_secs / 3600,
                                all_secs / 60 % 60, all_secs % 60);
  if (sub != 0) out += "." + TrimmedFraction(sub);
  return out;
}

// ---- Ranges -----------------------------------------------------------------

Result<std::string> RangeBoundText(std::string_view b, const std::string& element_type) {
  auto bad = [&] { return Failf("bigquery: invalid RANGE bound \"{}\"", b); };
  // An empty, UNBOUNDED or NULL bound (either case) is written as "unbounded".
  if (b.empty() || b == "UNBOUNDED" || b == "unbounded" || b == "NULL" || b == "null") return std::string("unbounded");
  if (element_type == "DATE") {
    CivilDate d;
    if (!ParseDate(b, d) || !ValidDate(d)) return bad();
    return DateText(d);
  }
  // Unlike a DATETIME scalar, a bound is written with 'T' and all nine fraction digits.
  if (element_type == "DATETIME") {
    CivilDate d;
    CivilTime t;
    if (b.size() < 19 || !ParseDate(b.substr(0, 10), d) || !ValidDate(d) || (b[10] != 'T' && b[10] != ' ') ||
        !ParseTime(b.substr(11), t)) {
      return bad();
    }
    std::string out = fmt::format("{}T{:02d}:{:02d}:{:02d}", DateText(d), t.hour, t.minute, t.second);
    if (t.nanos != 0) out += fmt::format(".{:09d}", t.nanos);
    return out;
  }
  // Integer text is microseconds; anything else must be decimal seconds. At most 9.2e12 seconds,
  // ×1e6, stays below INT64_MAX, near 9.22e18. For example, "1.5" gives 1500000 micros,
  // "1970-01-01 00:00:01.5 +0000 UTC".
  if (element_type == "TIMESTAMP") {
    int64_t micros = 0;
    if (!TryParseInt(b, &micros)) {
      double secs = 0;
      auto [p2, ec2] = std::from_chars(b.data(), b.data() + b.size(), secs);
      if (ec2 != std::errc() || p2 != b.data() + b.size() || !std::isfinite(secs)) return bad();
      // Beyond int64 microseconds the conversion would be undefined.
      if (std::fabs(secs) >= 9.2e12) return bad();
      micros = static_cast<int64_t>(std::llround(secs * 1e6));
    }
    return InstantText(micros);
  }
  // Other element types pass through as given.
  return std::string(b);
}

// Needs "[start,end)" after trimming spaces, split at the first comma. Example: "[2020-01-01,
// UNBOUNDED)" gives "[2020-01-01,unbounded)".
Result<std::string> RangeText(std::string_view s, const FieldSchema& schema) {
  auto trim = [](std::string_view x) {
    while (!x.empty() && x.front() == ' ') x.remove_prefix(1);
    while (!x.empty() && x.back() == ' ') x.remove_suffix(1);
    return x;
  };
  std::string_view in = trim(s);
  size_t comma = in.find(',');
  if (in.size() < 3 || in.front() != '[' || in.back() != ')' || comma == std::string_view::npos) {
    return Failf("bigquery: invalid RANGE value \"{}\"", s);
  }
  auto start = RangeBoundText(trim(in.substr(1, comma - 1)), schema.range_element_type);
  if (!start) return start;
  auto end = RangeBoundText(trim(in.substr(comma + 1, in.size() - comma - 2)), schema.range_element_type);
  if (!end) return end;
  return fmt::format("[{},{})", *start, *end);
}

// The stored value in its natural kind (types the tables do not name).
ConvertedValue Unchanged(const Cell& c) {
  switch (c.physical()) {
    case Physical::kInt64:
      return ConvertedValue::Int(c.int64());
    case Physical::kFloat64:
      return ConvertedValue::Float(c.float64());
    case Physical::kBool:
      return ConvertedValue::Bool(c.boolean());
    case Physical::kTimestamp:
      return ConvertedValue::Instant(c.timestamp_micros());
    case Physical::kText:
    case Physical::kRecord:
      break;
  }
  return ConvertedValue::Text(std::string(c.text()));
}

Error Mismatch(const FieldSchema& schema) {
  return Errorf("bigquery: value of column {} is not stored as its type {}", schema.name, schema.type);
}

bool IsInt(std::string_view t) {
  return t == "INT" || t == "INT64" || t == "INTEGER" || t == "TINYINT" || t == "SMALLINT" || t == "BIGINT";
}

// Scalars of the conversion table; out is written, kNull for null results.
Error ConvertScalar(const Cell& c, const FieldSchema& schema, ConvertedValue& out) {
  // Numeric, boolean and TIMESTAMP types must be stored as exactly their physical kind, or the
  // cell is a mismatch. Other types stored as non-text pass through unchanged.
  const std::string& t = schema.type;
  const Physical p = c.physical();
  if (IsInt(t)) {
    if (p != Physical::kInt64) return Mismatch(schema);
    out = ConvertedValue::Int(c.int64());
  } else if (t == "FLOAT" || t == "FLOAT64" || t == "NUMERIC" || t == "BIGNUMERIC") {
    if (p != Physical::kFloat64) return Mismatch(schema);
    out = ConvertedValue::Float(c.float64());
  } else if (t == "BOOLEAN") {
    if (p != Physical::kBool) return Mismatch(schema);
    out = ConvertedValue::Bool(c.boolean());
  } else if (t == "TIMESTAMP") {
    if (p != Physical::kTimestamp) return Mismatch(schema);
    out = ConvertedValue::Instant(c.timestamp_micros());
  } else if (p != Physical::kText) {
    out = Unchanged(c);
  } else if (t == "STRING" || t == "JSON" || t == "GEOGRAPHY" || t == "BYTES") {
    // BYTES arrive as standard Base64 with padding, which is the result.
    out = ConvertedValue::Text(std::string(c.text()));
  } else if (t == "DATE") {
    CivilDate d;
    if (!ParseDate(c.text(), d)) return Errorf("bigquery: invalid DATE value \"{}\"", c.text());
    // A well-shaped date that is not on the calendar, such as 2023-02-29, becomes null rather than
    // an error; a bad shape is an error.
    out = ValidDate(d) ? ConvertedValue::Text(DateText(d)) : ConvertedValue();
  } else if (t == "TIME") {
    CivilTime tm;
    if (!ParseTime(c.text(), tm)) return Errorf("bigquery: invalid TIME value \"{}\"", c.text());
    out = ConvertedValue::Text(TimeText(tm));
  } else if (t == "DATETIME") {
    std::string_view s = c.text();
    CivilDate d;
    CivilTime tm;
    if (s.size() < 19 || !ParseDate(s.substr(0, 10), d) || (s[10] != 'T' && s[10] != ' ') ||
        !ParseTime(s.substr(11), tm)) {
      return Errorf("bigquery: invalid DATETIME value \"{}\"", s);
    }
    // DATETIME joins date and time with a space, the time at microsecond precision.
    out = ValidDate(d) ? ConvertedValue::Text(DateText(d) + " " + TimeText(tm)) : ConvertedValue();
  } else if (t == "INTERVAL") {
    VBQ_ASSIGN_OR_RETURN(auto iv, IntervalText(c.text()));
    out = ConvertedValue::Text(std::move(iv));
  } else if (t == "RANGE") {
    VBQ_ASSIGN_OR_RETURN(auto r, RangeText(c.text(), schema));
    out = ConvertedValue::Text(std::move(r));
  } else {
    out = Unchanged(c);
  }
  return {};
}

// A record map: nested field name → converted value, keys sorted (a later
// duplicate name wins, as in a map).
Result<ConvertedValue> RecordMap(const Cell& rec, const FieldSchema& schema) {
  // rec.field(i) pairs with schema.fields[i] by position; callers have checked that the counts
  // match. stable_sort keeps duplicate names in field order, so the overwrite below keeps the
  // later one.
  std::vector<std::pair<std::string, ConvertedValue>> entries;
  entries.reserve(schema.fields.size());
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    auto v = ConvertColumnValue(rec.field(i), schema.fields[i]);
    if (!v) return v;
    entries.emplace_back(schema.fields[i].name, std::move(*v));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ConvertedValue out;
  out.kind = Kind::kMap;
  for (auto& [k, v] : entries) {
    if (!out.keys.empty() && out.keys.back() == k) {
      out.items.back() = std::move(v);
      continue;
    }
    out.keys.push_back(std::move(k));
    out.items.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// ---- Conversions ------------------------------------------------------------

Result<ConvertedValue> ConvertColumnValue(const Cell& value, const FieldSchema& schema) {
  // Null is checked first; records are checked before lists, so a list of records becomes a kList
  // of maps rather than text.
  if (value.null()) return ConvertedValue();
  if (schema.type == "RECORD" || value.is_record() || (value.is_list() && value.physical() == Physical::kRecord)) {
    return ConvertRecordValue(value, schema);
  }
  if (schema.repeated || value.is_list()) {
    VBQ_ASSIGN_OR_RETURN(auto text, ConvertArrayValue(value, schema));
    return ConvertedValue::Text(std::move(text));
  }
  ConvertedValue out;
  VBQ_RETURN_IF_ERROR(ConvertScalar(value, schema, out));
  return out;
}

Result<std::string> ConvertArrayValue(const Cell& list, const FieldSchema& schema) {
  if (!list.is_list()) return Failf("bigquery: value of column {} is not a list", schema.name);
  // The element schema copies everything but repeated and fields, so each element converts as a
  // scalar. An empty list gives empty text, and a null element gives "<nil>".
  FieldSchema element;
  element.name = schema.name;
  element.description = schema.description;
  element.required = schema.required;
  element.type = schema.type;
  element.policy_tags = schema.policy_tags;
  element.max_length = schema.max_length;
  element.precision = schema.precision;
  element.scale = schema.scale;
  element.range_element_type = schema.range_element_type;
  std::string out;
  for (uint64_t i = 0; i < list.size(); ++i) {
    VBQ_ASSIGN_OR_RETURN(auto v, ConvertColumnValue(list.element(i), element));
    if (i > 0) out.push_back(',');
    out += DefaultText(v);
  }
  return out;
}

Result<ConvertedValue> ConvertRecordValue(const Cell& value, const FieldSchema& schema) {
  if (value.null()) return ConvertedValue();
  // A list of records keeps null elements as kNull items; each other element must have as many
  // fields as the schema.
  if (value.is_list()) {
    FieldSchema inner;
    inner.name = schema.name;
    inner.type = schema.type;
    inner.fields = schema.fields;
    ConvertedValue out;
    out.kind = Kind::kList;
    out.items.reserve(value.size());
    for (uint64_t i = 0; i < value.size(); ++i) {
      Cell el = value.element(i);
      if (el.null()) {
        out.items.emplace_back();
        continue;
      }
      if (el.field_count() != schema.fields.size()) return Failf("invalid length of values vs schema");
      auto m = RecordMap(el, inner);
      if (!m) return m;
      out.items.push_back(std::move(*m));
    }
    return out;
  }
  if (!value.is_record()) return Failf("bigquery: value of column {} is not a record", schema.name);
  if (value.field_count() != schema.fields.size()) return Failf("invalid length of values vs schema");
  return RecordMap(value, schema);
}

// ---- Texts ------------------------------------------------------------------

std::string FormatFloat(double v) {
  // Shortest round-trip digits: scientific when the exponent is below -4 or at least 6, fixed
  // otherwise. So 1e6 gives "1e+06", 123.5 gives "123.5", and 0.0001 gives "0.0001".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exp = 0;
  // The '+' is skipped because from_chars does not accept a leading plus.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Maps and lists become JSON; a JSON failure (a non-finite float inside) gives empty text.
std::string DefaultText(const ConvertedValue& v) {
  switch (v.kind) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kInt64:
      return std::to_string(v.int64);
    case Kind::kFloat64:
      return FormatFloat(v.float64);
    case Kind::kBool:
      return v.boolean ? "true" : "false";
    case Kind::kText:
      return v.text;
    case Kind::kTime:
      return InstantText(v.micros);
    case Kind::kMap:
    case Kind::kList: {
      auto j = RecordJSON(v);
      return j ? *j : std::string();
    }
  }
  return {};
}

namespace {

// Map keys are written in their stored, sorted order; JSON has no form for NaN or infinity, hence
// the error.
Error WriteJSON(json::Writer& w, const ConvertedValue& v) {
  switch (v.kind) {
    case Kind::kNull:
      w.Null();
      break;
    case Kind::kInt64:
      w.Int(v.int64);
      break;
    case Kind::kFloat64:
      if (!std::isfinite(v.float64)) return Errorf("json: unsupported value: {}", FormatFloat(v.float64));
      w.Double(v.float64);
      break;
    case Kind::kBool:
      w.Bool(v.boolean);
      break;
    case Kind::kText:
      w.String(v.text);
      break;
    case Kind::kTime:
      w.String(InstantRFC3339(v.micros));
      break;
    case Kind::kMap:
      w.BeginObject();
      for (size_t i = 0; i < v.keys.size(); ++i) {
        w.Key(v.keys[i]);
        VBQ_RETURN_IF_ERROR(WriteJSON(w, v.items[i]));
      }
      w.EndObject();
      break;
    case Kind::kList:
      w.BeginArray();
      for (const auto& item : v.items) {
        VBQ_RETURN_IF_ERROR(WriteJSON(w, item));
      }
      w.EndArray();
      break;
  }
  return {};
}

}  // namespace

frame::Time FrameInstant(int64_t micros, uint64_t* clamped) {
  // Outside ±kMaxFrameMicros, micros × 1000 would overflow int64, so the result is pinned to
  // INT64_MAX or INT64_MIN nanos and counted.
  if (micros > kMaxFrameMicros || micros < -kMaxFrameMicros) [[unlikely]] {
    if (clamped != nullptr) ++*clamped;
    return frame::Time{micros > 0 ? INT64_MAX : INT64_MIN};
  }
  return frame::Time{micros * 1000};
}

frame::Notice ClampedInstantsNotice(uint64_t n) {
  return frame::Notice{
      .severity = frame::NoticeSeverity::kWarning,
      .text = fmt::format("{} TIMESTAMP {} outside the representable range of a time field (1677-09-21 to "
                          "2262-04-11) and {} clamped",
                          n, n == 1 ? "value was" : "values were", n == 1 ? "was" : "were"),
  };
}

Result<std::string> RecordJSON(const ConvertedValue& v) {
  std::string out;
  json::Writer w(out);
  VBQ_RETURN_IF_ERROR(WriteJSON(w, v));
  return out;
}

// Only types whose stored value needs no rewriting get a kind. DATE, TIME, INTERVAL, RANGE and
// similar are kInvalid and must take the conversion path.
frame::ScanKind PlainScanKind(Physical physical, const FieldSchema& schema) {
  using frame::ScanKind;
  if (schema.repeated) return ScanKind::kInvalid;
  const std::string& t = schema.type;
  switch (physical) {
    case Physical::kInt64:
      return IsInt(t) ? ScanKind::kInt64 : ScanKind::kInvalid;
    case Physical::kFloat64:
      return t == "FLOAT" || t == "FLOAT64" || t == "NUMERIC" || t == "BIGNUMERIC" ? ScanKind::kFloat64
                                                                                   : ScanKind::kInvalid;
    case Physical::kBool:
      return t == "BOOLEAN" ? ScanKind::kBool : ScanKind::kInvalid;
    case Physical::kTimestamp:
      return t == "TIMESTAMP" ? ScanKind::kTime : ScanKind::kInvalid;
    case Physical::kText:
      return t == "STRING" || t == "JSON" || t == "GEOGRAPHY" || t == "BYTES" ? ScanKind::kString : ScanKind::kInvalid;
    case Physical::kRecord:
      break;
  }
  return ScanKind::kInvalid;
}

namespace {

// Values of the first n slots through f, zero for null slots (valid holds
// their validity bytes), as single cells would be appended.
template <typename P, typename S, typename F>
void FillFixed(std::span<P> out, const std::vector<S>& src, std::span<const uint8_t> valid, F&& f) {
  // Reads valid[i] for every slot, so the validity bytes must be written before this runs.
  for (size_t i = 0; i < out.size(); ++i) out[i] = valid[i] != 0 ? f(src[i]) : P{};
}

}  // namespace

bool AppendPlainColumn(rest::Column& c, const FieldSchema& schema, uint64_t count, frame::ScanKind held,
                       frame::Vector& v, uint64_t* clamped) {
  using frame::ScanKind;
  // Every check that returns false comes before anything is appended, so a false result leaves v
  // as it was.
  if (c.repeated || count > c.slots() || !v.nullable()) return false;
  const ScanKind kind = PlainScanKind(c.physical, schema);
  if (kind == ScanKind::kInvalid || kind != held || frame::NonNullableType(v.Type()) != frame::ScanFieldType(kind)) {
    return false;
  }
  std::span<uint8_t> valid;
  // Writes count validity bytes into the span the append returned; FillFixed then reads them.
  auto mark = [&] { c.valid.ToBytes(valid.data(), count); };
  const auto n = static_cast<size_t>(count);
  switch (kind) {
    case ScanKind::kInt64: {
      auto out = v.AppendFixedN<int64_t>(n, &valid);
      mark();
      FillFixed(out, c.ints, valid, [](int64_t x) { return x; });
      return true;
    }
    case ScanKind::kFloat64: {
      auto out = v.AppendFixedN<double>(n, &valid);
      mark();
      FillFixed(out, c.floats, valid, [](double x) { return x; });
      return true;
    }
    case ScanKind::kBool: {
      auto out = v.AppendFixedN<uint8_t>(n, &valid);
      mark();
      FillFixed(out, c.bools, valid, [](uint8_t x) { return static_cast<uint8_t>(x != 0 ? 1 : 0); });
      return true;
    }
    case ScanKind::kTime: {
      auto out = v.AppendFixedN<int64_t>(n, &valid);
      mark();
      // The count stays in a register; the clamp branch is all but never taken.
      uint64_t outside = 0;
      FillFixed(out, c.ints, valid, [&outside](int64_t micros) { return FrameInstant(micros, &outside).unix_nanos; });
      if (clamped != nullptr) *clamped += outside;
      return true;
    }
    case ScanKind::kString: {
      // Null slots hold empty text in the column, as single cells append.
      const std::span<const uint64_t> offsets(c.text_offsets.data(), n + 1);
      valid = v.AppendTexts(std::move(c.text), offsets);
      mark();
      return true;
    }
    default:
      return false;
  }
}

Error ScanConverted(const Cell& value, const FieldSchema& schema, frame::ScanValue& dest, uint64_t* clamped) {
  if (value.null()) {
    dest.SetNull();
    return {};
  }
  // Fixed-width scalars and text without building a converted value.
  if (!value.is_list()) {
    // Lists never take this path; they always go through conversion.
    switch (PlainScanKind(value.physical(), schema)) {
      case frame::ScanKind::kInt64:
        return dest.Set<int64_t>(value.int64()), Error();
      case frame::ScanKind::kFloat64:
        return dest.Set<double>(value.float64()), Error();
      case frame::ScanKind::kBool:
        return dest.Set<bool>(value.boolean()), Error();
      case frame::ScanKind::kTime:
        return dest.Set<frame::Time>(FrameInstant(value.timestamp_micros(), clamped)), Error();
      case frame::ScanKind::kString:
        return dest.SetText(value.text()), Error();
      default:
        break;
    }
  }
  // Conversion path: civil types become canonical text, and maps and lists become JSON text.
  VBQ_ASSIGN_OR_RETURN(auto v, ConvertColumnValue(value, schema));
  switch (v.kind) {
    case Kind::kNull:
      dest.SetNull();
      break;
    case Kind::kInt64:
      dest.Set<int64_t>(v.int64);
      break;
    case Kind::kFloat64:
      dest.Set<double>(v.float64);
      break;
    case Kind::kBool:
      dest.Set<bool>(v.boolean);
      break;
    case Kind::kText:
      dest.SetText(v.text);
      break;
    case Kind::kTime:
      dest.Set<frame::Time>(FrameInstant(v.micros, clamped));
      break;
    case Kind::kMap:
    case Kind::kList: {
      VBQ_ASSIGN_OR_RETURN(auto j, RecordJSON(v));
      dest.SetText(j);
      break;
    }
  }
  return {};
}

}  // namespace vbq::bigquery
