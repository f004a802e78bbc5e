/*
 * Maps scan kinds to their storage kinds and names, and turns a scanned value into a frame Value
 * or printed text; a merge helper folds one result's metadata into another. ScanValue keeps a
 * validity flag, the kind it holds, and either a number read through Get or text in text_. Both
 * ToValue and Print switch on the held kind.
 */
#include "frame/rows.h"

#include <fmt/format.h>

#include <ctime>

namespace vbq::frame {

// For element kinds an even number maps to the odd number just below it and an odd number stays,
// so 4 becomes 3 and 3 stays 3.
ScanKind StorageKind(ScanKind k) {
  if (IsElementKind(k)) {
    int v = static_cast<int>(k);
    return static_cast<ScanKind>(v % 2 == 0 ? v - 1 : v);
  }
  // Each Null kind maps to the kind of its non-null value, with NullByte going to Uint8; every
  // other kind is returned unchanged.
  switch (k) {
    case ScanKind::kNullString:
      return ScanKind::kString;
    case ScanKind::kNullFloat64:
      return ScanKind::kFloat64;
    case ScanKind::kNullInt64:
      return ScanKind::kInt64;
    case ScanKind::kNullInt32:
      return ScanKind::kInt32;
    case ScanKind::kNullInt16:
      return ScanKind::kInt16;
    case ScanKind::kNullByte:
      return ScanKind::kUint8;
    case ScanKind::kNullBool:
      return ScanKind::kBool;
    case ScanKind::kNullTime:
      return ScanKind::kTime;
    default:
      return k;
  }
}

std::string_view ScanKindName(ScanKind k) {
  if (IsElementKind(k)) return ItemTypeString(static_cast<FieldType>(k));
  switch (k) {
    case ScanKind::kNullString:
      return "NullString";
    case ScanKind::kNullFloat64:
      return "NullFloat64";
    case ScanKind::kNullInt64:
      return "NullInt64";
    case ScanKind::kNullInt32:
      return "NullInt32";
    case ScanKind::kNullInt16:
      return "NullInt16";
    case ScanKind::kNullByte:
      return "NullByte";
    case ScanKind::kNullBool:
      return "NullBool";
    case ScanKind::kNullTime:
      return "NullTime";
    case ScanKind::kBytes:
      return "bytes";
    case ScanKind::kOther:
      return "other";
    case ScanKind::kAny:
      return "any";
    default:
      return "invalid";
  }
}

Value ScanValue::ToValue() const {
  // An unset value gives an empty Value whatever kind it holds, and so does any kind without a
  // case below.
  if (!valid_) return Value();
  switch (held_) {
    case ScanKind::kInt8:
      return Value(Get<int8_t>());
    case ScanKind::kInt16:
      return Value(Get<int16_t>());
    case ScanKind::kInt32:
      return Value(Get<int32_t>());
    case ScanKind::kInt64:
      return Value(Get<int64_t>());
    case ScanKind::kUint8:
      return Value(Get<uint8_t>());
    case ScanKind::kUint16:
      return Value(Get<uint16_t>());
    case ScanKind::kUint32:
      return Value(Get<uint32_t>());
    case ScanKind::kUint64:
      return Value(Get<uint64_t>());
    case ScanKind::kFloat32:
      return Value(Get<float>());
    case ScanKind::kFloat64:
      return Value(Get<double>());
    // Booleans are stored as one byte; any nonzero byte reads as true.
    case ScanKind::kBool:
      return Value(Get<uint8_t>() != 0);
    case ScanKind::kTime:
      return Value(Time{Get<int64_t>()});
    case ScanKind::kEnum:
      return Value(EnumItemIndex{Get<uint16_t>()});
    case ScanKind::kJSON:
      return Value(RawJSON{text_});
    case ScanKind::kString:
    case ScanKind::kBytes:
    case ScanKind::kOther:
      return Value(std::string(text_));
    default:
      return Value();
  }
}

namespace {

// "2006-01-02 15:04:05.999999999 +0000 UTC", trailing fraction zeros dropped.
std::string PrintTime(int64_t unix_nanos) {
  // Division truncates toward zero, so a negative remainder borrows one second: -1 ns gives secs 0
  // and nanos -1, then secs -1 and nanos 999999999, which prints as 1969-12-31 23:59:59.999999999
  // +0000 UTC.
  int64_t secs = unix_nanos / 1'000'000'000;
  int64_t nanos = unix_nanos % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // The fraction is padded to nine digits and its trailing zeros are trimmed, so 500000000 ns
    // prints as .5. nanos is nonzero here, so a nonzero digit stops the loop before frac empties.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

// Byte sequences print as their decimal bytes in brackets.
std::string PrintBytes(std::string_view b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    // Each byte goes through unsigned char so that values of 128 and above print as 128 to 255,
    // not as negatives; the bytes 0x01 0xff print as [1 255], and empty input prints as [].
    out += std::to_string(static_cast<unsigned char>(b[i]));
  }
  return out + "]";
}

}  // namespace

std::string ScanValue::Print() const {
  if (!valid_) return "<nil>";
  switch (held_) {
    case ScanKind::kInt8:
      return fmt::format("{}", Get<int8_t>());
    case ScanKind::kInt16:
      return fmt::format("{}", Get<int16_t>());
    case ScanKind::kInt32:
      return fmt::format("{}", Get<int32_t>());
    case ScanKind::kInt64:
      return fmt::format("{}", Get<int64_t>());
    case ScanKind::kUint8:
      return fmt::format("{}", Get<uint8_t>());
    case ScanKind::kUint16:
      return fmt::format("{}", Get<uint16_t>());
    case ScanKind::kUint32:
      return fmt::format("{}", Get<uint32_t>());
    case ScanKind::kUint64:
      return fmt::format("{}", Get<uint64_t>());
    case ScanKind::kFloat32:
      return fmt::format("{}", Get<float>());
    case ScanKind::kFloat64:
      return fmt::format("{}", Get<double>());
    case ScanKind::kBool:
      return Get<uint8_t>() ? "true" : "false";
    case ScanKind::kTime:
      return PrintTime(Get<int64_t>());
    case ScanKind::kEnum:
      return fmt::format("{}", Get<uint16_t>());
    case ScanKind::kBytes:
      return PrintBytes(text_);
    case ScanKind::kString:
    case ScanKind::kJSON:
    case ScanKind::kOther:
      return text_;
    default:
      return "<nil>";
  }
}

void MergeResultMeta(FrameMeta& meta, const FrameMeta& extra) {
  // extra.custom replaces an absent or null meta.custom outright. When both are objects, only keys
  // that meta lacks are copied, so meta's values win. Any other pairing leaves meta.custom
  // unchanged.
  if (extra.custom) {
    if (!meta.custom || meta.custom->is_null()) {
      meta.custom = extra.custom;
    } else if (meta.custom->is_object() && extra.custom->is_object()) {
      for (auto it = extra.custom->begin(); it != extra.custom->end(); ++it) {
        if (!meta.custom->contains(it.key())) (*meta.custom)[it.key()] = it.value();
      }
    }
  }
  // Stats and notices are appended after meta's own, and duplicates are kept.
  meta.stats.insert(meta.stats.end(), extra.stats.begin(), extra.stats.end());
  meta.notices.insert(meta.notices.end(), extra.notices.begin(), extra.notices.end());
}

}  // namespace vbq::frame
