/*
 * Turns the Arrow IPC messages of a BigQuery storage read session into rest::ResultTable columns
 * laid out the way the REST result pages are parsed, so both paths give the same table.
 * ArrowReader::Create reads the session's serialized Arrow schema, checks each field against the
 * BigQuery schema with Match and keeps one Layout tree per top-level field. ReadBatch then walks
 * one record batch with BatchDecoder, which takes the batch's nodes and buffers in order
 * (LZ4-decompressing them into a scratch deque reused between batches), and hands each checked
 * Array to Entries and Values. Those append values in REST form: dates and times as text, BYTES as
 * base64, decimals as doubles, NULL arrays as empty lists. Reserve, JoinTables and AppendTable
 * size tables ahead of time and concatenate tables read from several streams.
 */
#include "bigquery/storage/arrow_reader.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <utility>

#include "bigquery/storage/lz4.h"
#include "frame/arrow_format.h"

namespace vbq::bigquery::storage {

using rest::Column;
using rest::FieldSchema;
using rest::Physical;
namespace fb = ::vbq::arrowfb;

// The Arrow array layout expected for one field, matched once against the
// session's schema.
enum class Kind : uint8_t {
  // Each kind fixes the buffers BatchDecoder takes after a node's validity bitmap: fixed-width
  // kinds and kBool take one values buffer, kUtf8 and kBinary take offsets and data, kList takes
  // offsets and then its element's node, and kStruct takes only its children's nodes.
  kInt64,
  kFloat64,
  kBool,
  kUtf8,
  kBinary,
  kDecimal,
  kDate32,
  kTime64,
  kTimestamp,
  kInterval,  // month-day-nano
  kList,
  kStruct,
};

// A tree shaped like the field: kList has exactly one child (the element), kStruct has one child
// per record member, or two for a RANGE's start and end bounds. byte_width stays 0 for kBool,
// kUtf8, kBinary, kList and kStruct.
struct ArrowReader::Layout {
  Kind kind = Kind::kInt64;
  int32_t scale = 0;        // decimals
  uint32_t byte_width = 0;  // fixed-width values
  std::vector<Layout> children;
};

namespace {

using Layout = ArrowReader::Layout;

// No single array of a BigQuery batch comes near this; it keeps every size
// computed from a stated length far from overflow.
constexpr int64_t kMaxArrayLength = int64_t{1} << 31;

// What the compressed buffers of one message may expand to, in all: a
// batch is a slice of a result, and a stated size is checked before any
// memory is taken for it.
constexpr uint64_t kMaxBatchBytes = uint64_t{256} << 20;
// BigQuery's largest row: no value of a batch holds more bytes.
constexpr uint64_t kMaxValueBytes = uint64_t{100} << 20;
// A buffer may be padded up to this.
constexpr uint64_t kPadding = 64;
// Decompression buffers kept for the next batch up to this size each;
// larger ones (an outsized batch) go back to the system.
constexpr size_t kMaxKeptScratch = size_t{32} << 20;

// The bytes a buffer of n values of width bytes needs, with padding;
// values stays below 2^31 and width below 2^27, so no overflow.
uint64_t Sized(uint64_t n, uint64_t width) { return (n * width + kPadding - 1) / kPadding * kPadding; }

// ---- Schema matching --------------------------------------------------------

std::string_view ArrowTypeName(const fb::Field* a) { return fb::EnumNameType(a->type_type()); }

// Only the unit is checked, not a time zone, so a DATETIME column and a TIMESTAMP column are both
// accepted by this test.
bool IsMicros(const fb::Field* a) {
  const auto* t = a->type_as_Timestamp();
  return t != nullptr && t->unit() == fb::TimeUnit::Microsecond;
}

// The Arrow layout a value of BigQuery type `type` arrives in; false when a
// does not hold it.
bool ScalarLayout(std::string_view type, Physical physical, const fb::Field* a, Layout& out) {
  // The physical form settles INT64, FLOAT64, BOOL and TIMESTAMP columns; text and record forms
  // fall through to the checks on the type name below.
  switch (physical) {
    case Physical::kInt64: {
      const auto* t = a->type_as_Int();
      out.kind = Kind::kInt64;
      out.byte_width = 8;
      // out is filled in even when the match fails; the caller discards it on false.
      return t != nullptr && t->bit_width() == 64 && t->is_signed();
    }
    case Physical::kFloat64: {
      if (type == "FLOAT" || type == "FLOAT64") {
        const auto* t = a->type_as_FloatingPoint();
        out.kind = Kind::kFloat64;
        out.byte_width = 8;
        return t != nullptr && t->precision() == fb::Precision::Double;
      }
      const auto* t = a->type_as_Decimal();
      // A decimal must be 128 or 256 bits wide with a scale of 0 to 76; with that scale
      // DecimalToDouble's text (sign, at most 96 digits, point, at most 76 fraction digits) fits
      // in its 200-byte buffer.
      if (t == nullptr || (t->bit_width() != 128 && t->bit_width() != 256) || t->scale() < 0 || t->scale() > 76) {
        return false;
      }
      out.kind = Kind::kDecimal;
      out.scale = t->scale();
      // 16 or 32 bytes, that is 2 or 4 64-bit limbs in DecimalToDouble.
      out.byte_width = static_cast<uint32_t>(t->bit_width() / 8);
      return true;
    }
    case Physical::kBool:
      out.kind = Kind::kBool;
      return a->type_type() == fb::Type::Bool;
    case Physical::kTimestamp:
      out.kind = Kind::kTimestamp;
      out.byte_width = 8;
      return IsMicros(a);
    case Physical::kText:
    case Physical::kRecord:
      break;
  }
  // Reached for text physical forms; Match also sends RANGE bounds here as kText so that they are
  // told apart by their element type's name.
  if (type == "BYTES") {
    out.kind = Kind::kBinary;
    return a->type_type() == fb::Type::Binary;
  }
  if (type == "DATE") {
    const auto* t = a->type_as_Date();
    out.kind = Kind::kDate32;
    out.byte_width = 4;
    return t != nullptr && t->unit() == fb::DateUnit::Day;
  }
  if (type == "TIME") {
    const auto* t = a->type_as_Time();
    out.kind = Kind::kTime64;
    out.byte_width = 8;
    return t != nullptr && t->unit() == fb::TimeUnit::Microsecond && t->bit_width() == 64;
  }
  if (type == "DATETIME" || type == "TIMESTAMP") {  // TIMESTAMP here: a RANGE bound
    out.kind = Kind::kTimestamp;
    out.byte_width = 8;
    return IsMicros(a);
  }
  // An Arrow type that is not Interval skips this branch for INTERVAL, which then has to arrive as
  // Utf8 below.
  if (const auto* t = a->type_as_Interval(); type == "INTERVAL" && t != nullptr) {
    out.kind = Kind::kInterval;
    out.byte_width = 16;
    return t->unit() == fb::IntervalUnit::MonthDayNano;
  }
  // STRING, GEOGRAPHY, JSON, an INTERVAL sent as text, and types this
  // client does not know, all kept as the text they are.
  out.kind = Kind::kUtf8;
  return a->type_type() == fb::Type::Utf8;
}

// Recurses down the field: element is true when matching a list's item, which skips the name test
// and the REPEATED branch so the same FieldSchema describes the item (a REPEATED RECORD gives
// kList over kStruct). path is the dotted field name used only in messages.
Result<Layout> Match(const FieldSchema& f, const fb::Field* a, bool element, const std::string& path) {
  // Checked at every level Match reaches; RANGE bounds skip Match and are checked for dictionaries
  // separately below.
  if (a->dictionary() != nullptr)
    return Failf("storage read: field {}: dictionary-encoded data is not supported", path);
  auto mismatch = [&] {
    return Failf("storage read: field {}: Arrow type {} does not hold BigQuery {}{}", path, ArrowTypeName(a),
                 f.repeated ? "REPEATED " : "", f.type);
  };
  // Null unless the Arrow field has exactly want children, so a struct with extra or missing
  // members counts as a mismatch.
  auto children = [&](size_t want) -> const flatbuffers::Vector<flatbuffers::Offset<fb::Field>>* {
    const auto* c = a->children();
    return c != nullptr && c->size() == want ? c : nullptr;
  };
  // List items carry their own Arrow name, so only named fields are compared with the schema.
  if (!element) {
    std::string_view name = a->name() != nullptr ? a->name()->string_view() : std::string_view();
    if (name != f.name) return Failf("storage read: Arrow field \"{}\" where the schema has {}", name, path);
  }
  Layout out;
  if (f.repeated && !element) {
    const auto* c = children(1);
    if (a->type_type() != fb::Type::List || c == nullptr) return mismatch();
    out.kind = Kind::kList;
    // The item's errors name the same path as the list, as the path is passed on unchanged.
    VBQ_ASSIGN_OR_RETURN(auto item, Match(f, c->Get(0), true, path));
    out.children.push_back(std::move(item));
    return out;
  }
  const Physical physical = rest::PhysicalOf(f.type);
  if (physical == Physical::kRecord) {
    const auto* c = children(f.fields.size());
    if (a->type_type() != fb::Type::Struct_ || c == nullptr) return mismatch();
    out.kind = Kind::kStruct;
    // Members are matched by position and each checks its own name, so a reordered struct fails
    // with the name that differs.
    for (size_t i = 0; i < f.fields.size(); ++i) {
      VBQ_ASSIGN_OR_RETURN(auto child, Match(f.fields[i], c->Get(static_cast<flatbuffers::uoffset_t>(i)), false,
                                             path + "." + f.fields[i].name));
      out.children.push_back(std::move(child));
    }
    return out;
  }
  if (f.type == "RANGE") {
    // {start, end}; a null bound is an unbounded side.
    const auto* c = children(2);
    const std::string& element_type = f.range_element_type;
    // Bounds may only be DATE, DATETIME or TIMESTAMP; their Arrow children's names are not
    // checked.
    if (a->type_type() != fb::Type::Struct_ || c == nullptr ||
        (element_type != "DATE" && element_type != "DATETIME" && element_type != "TIMESTAMP")) {
      return mismatch();
    }
    out.kind = Kind::kStruct;
    for (flatbuffers::uoffset_t i = 0; i < 2; ++i) {
      Layout bound;
      // Passing kText makes ScalarLayout skip its physical switch and pick the layout from the
      // element type: DATE gives kDate32, DATETIME and TIMESTAMP a microsecond kTimestamp.
      if (!ScalarLayout(element_type, Physical::kText, c->Get(i), bound) || c->Get(i)->dictionary() != nullptr) {
        return mismatch();
      }
      out.children.push_back(bound);
    }
    return out;
  }
  if (!ScalarLayout(f.type, physical, a, out)) return mismatch();
  return out;
}

// ---- Batch decoding ---------------------------------------------------------

// One array of the batch, checked against its layout.
struct Array {
  // Every pointer of an Array points into the message body or into a decompressed scratch string,
  // so an Array is valid only while both of those live, which in ReadBatch is until it returns.
  uint64_t length = 0;
  const uint8_t* validity = nullptr;  // nullptr: no nulls
  const uint8_t* values = nullptr;    // fixed-width values, bool bits or int32 offsets
  const uint8_t* data = nullptr;      // utf8 / binary bytes
  std::vector<Array> children;
};

// Arrow bitmaps number bits from the least significant end: i = 10 reads bit 2 of byte 1.
bool Bit(const uint8_t* bits, uint64_t i) { return ((bits[i >> 3] >> (i & 7)) & 1) != 0; }
bool Valid(const Array& a, uint64_t i) { return a.validity == nullptr || Bit(a.validity, i); }

template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Element i of a vector of 16-byte {int64, int64} structs (FieldNode,
// Buffer); read bytewise, as nothing makes the vector 8-aligned.
static_assert(sizeof(fb::FieldNode) == 16 && sizeof(fb::Buffer) == 16);
// vector_data need not be 8-aligned, so both halves go through memcpy; i = 3 reads bytes 48 to 63.
std::pair<int64_t, int64_t> Pair(const uint8_t* vector_data, uint32_t i) {
  const uint8_t* p = vector_data + size_t{i} * 16;
  return {Load<int64_t>(p), Load<int64_t>(p + 8)};
}

// values holds length + 1 offsets for utf8, binary and list arrays; the entry i spans offsets i to
// i + 1.
int32_t OffsetAt(const Array& a, uint64_t i) { return Load<int32_t>(a.values + i * 4); }

// Consumes the batch's nodes and buffers front to back in the order Arrow writes them: each Decode
// takes one node, its validity buffer, its own buffers, then recurses into children, so layouts
// must be decoded in schema order and Finish called after the last one.
class BatchDecoder {
 public:
  BatchDecoder(const fb::RecordBatch* batch, std::string_view body, std::deque<std::string>& scratch)
      : batch_(batch), body_(body), scratch_(scratch) {}

  Result<Array> Decode(const Layout& l) {
    const auto* nodes = batch_->nodes();
    if (nodes == nullptr || next_node_ >= nodes->size()) return Failf("storage read: record batch has too few nodes");
    const auto [length, null_count] = Pair(nodes->Data(), next_node_++);
    // Bounding length by 2^31 keeps every product below with widths of at most 32 bytes far inside
    // 64 bits, and null_count must not exceed length.
    if (length < 0 || length > kMaxArrayLength || null_count < 0 || null_count > length) {
      return Failf("storage read: record batch node {}: length {} with {} nulls", next_node_ - 1, length, null_count);
    }
    Array a;
    a.length = static_cast<uint64_t>(length);
    // One bit per value, rounded up: 100 values need 13 bytes, and Sized(13, 1) lets a compressed
    // validity buffer state at most 64.
    const uint64_t bitmap_bytes = (a.length + 7) / 8;
    VBQ_ASSIGN_OR_RETURN(auto validity, NextBuffer(Sized(bitmap_bytes, 1)));
    // The validity buffer is always consumed, even when empty; it is only used when some value is
    // null, so a null validity pointer means every value is valid.
    if (null_count > 0) {
      if (validity.size() < bitmap_bytes) return TooShort("validity");
      a.validity = Bytes(validity);
    }
    switch (l.kind) {
      case Kind::kInt64:
      case Kind::kFloat64:
      case Kind::kDecimal:
      case Kind::kDate32:
      case Kind::kTime64:
      case Kind::kTimestamp:
      case Kind::kInterval: {
        // The stated uncompressed size is bounded by the padded size: 10 int64 values give
        // Sized(10, 8) = 128 bytes.
        VBQ_ASSIGN_OR_RETURN(auto values, NextBuffer(Sized(a.length, l.byte_width)));
        if (values.size() < a.length * l.byte_width) return TooShort("values");
        a.values = Bytes(values);
        break;
      }
      case Kind::kBool: {
        VBQ_ASSIGN_OR_RETURN(auto values, NextBuffer(Sized(bitmap_bytes, 1)));
        if (values.size() < bitmap_bytes) return TooShort("values");
        a.values = Bytes(values);
        break;
      }
      case Kind::kUtf8:
      case Kind::kBinary: {
        VBQ_ASSIGN_OR_RETURN(auto offsets, NextBuffer(Sized(a.length + 1, 4)));
        // Base64 of BYTES takes 4/3 of the value: a stored value is below
        // the largest row too.
        VBQ_ASSIGN_OR_RETURN(auto data, NextBuffer(a.length * kMaxValueBytes));
        // Checking every offset against the data size means each value's bytes lie inside data
        // when Values later reads them.
        VBQ_RETURN_IF_ERROR(CheckOffsets(a, offsets, data.size()));
        a.data = Bytes(data);
        break;
      }
      case Kind::kList: {
        // The list's offsets buffer comes before its element's node and buffers, as Arrow orders
        // them; the element is decoded first so its length can bound the offsets.
        VBQ_ASSIGN_OR_RETURN(auto offsets, NextBuffer(Sized(a.length + 1, 4)));
        VBQ_ASSIGN_OR_RETURN(auto item, Decode(l.children[0]));
        VBQ_RETURN_IF_ERROR(CheckOffsets(a, offsets, item.length));
        a.children.push_back(std::move(item));
        break;
      }
      case Kind::kStruct:
        for (const Layout& cl : l.children) {
          VBQ_ASSIGN_OR_RETURN(auto child, Decode(cl));
          // A child longer than the struct is allowed, but a shorter one is refused, since Values
          // reads child i at the struct's own row positions.
          if (child.length < a.length) {
            return Failf("storage read: struct child of {} values under a struct of {}", child.length, a.length);
          }
          a.children.push_back(std::move(child));
        }
        break;
    }
    return a;
  }

  // Every node and buffer must have been used.
  Error Finish() const {
    // Leftover nodes or buffers mean the batch was written for another schema than the layouts
    // describe.
    size_t nodes = batch_->nodes() != nullptr ? batch_->nodes()->size() : 0;
    size_t buffers = batch_->buffers() != nullptr ? batch_->buffers()->size() : 0;
    if (nodes != next_node_ || buffers != next_buffer_) {
      return Errorf("storage read: record batch has {} nodes and {} buffers, the schema needs {} and {}", nodes,
                    buffers, next_node_, next_buffer_);
    }
    return {};
  }

 private:
  static const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

  // Called right after NextBuffer, so next_buffer_ - 1 names the buffer just taken.
  Failure TooShort(std::string_view what) const {
    return Failf("storage read: record batch buffer {} ({}) is too short", next_buffer_ - 1, what);
  }

  // The next buffer, whose values need at most max_raw bytes (a stated
  // uncompressed length past that is refused before it is allocated).
  Result<std::string_view> NextBuffer(uint64_t max_raw) {
    // Buffers are counted even when an error follows, so messages name the buffer that failed.
    const auto* buffers = batch_->buffers();
    if (buffers == nullptr || next_buffer_ >= buffers->size()) {
      return Failf("storage read: record batch has too few buffers");
    }
    const auto [offset, length] = Pair(buffers->Data(), next_buffer_++);
    // offset is checked against the body before the subtraction, so body_.size() - offset cannot
    // wrap below zero.
    if (offset < 0 || length < 0 || static_cast<uint64_t>(offset) > body_.size() ||
        static_cast<uint64_t>(length) > body_.size() - static_cast<uint64_t>(offset)) {
      return Failf("storage read: record batch buffer {} ({}+{}) lies outside the {}-byte body", next_buffer_ - 1,
                   offset, length, body_.size());
    }
    std::string_view bytes = body_.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    // Uncompressed or empty buffers are views straight into the message body, with no copy.
    if (batch_->compression() == nullptr || bytes.empty()) return bytes;
    // Compressed: int64 uncompressed length (-1: stored as is), then the frame.
    if (bytes.size() < 8) return Failf("storage read: compressed buffer {} has no length prefix", next_buffer_ - 1);
    // The prefix sits at an arbitrary byte, so it is read with memcpy.
    const auto raw_length = Load<int64_t>(Bytes(bytes));
    bytes.remove_prefix(8);
    if (raw_length == -1) return bytes;
    if (raw_length < 0)
      return Failf("storage read: compressed buffer {} states length {}", next_buffer_ - 1, raw_length);
    const auto raw_size = static_cast<uint64_t>(raw_length);
    // The stated length is checked against what the values can need before any memory is taken for
    // it.
    if (raw_size > max_raw) {
      return Failf("storage read: compressed buffer {} states {} bytes where its {} values need at most {}",
                   next_buffer_ - 1, raw_size, batch_->length(), max_raw);
    }
    // Written as a subtraction so the test cannot overflow; expanded_ never exceeds
    // kMaxBatchBytes.
    if (raw_size > kMaxBatchBytes - expanded_) {
      return Failf("storage read: the record batch expands past {} bytes", kMaxBatchBytes);
    }
    expanded_ += raw_size;
    // A new string is added only when every kept one is in use this batch; strings left over from
    // earlier batches are reused, and the deque keeps views already returned valid.
    if (used_ == scratch_.size()) scratch_.emplace_back();
    std::string& raw = scratch_[used_++];
    // Decompresses into raw with the stated length; a failure here ends the whole batch.
    VBQ_RETURN_IF_ERROR(Lz4FrameDecompressInto(bytes, static_cast<size_t>(raw_length), raw));
    return std::string_view(raw);
  }

  // int32 offsets for a.length values: non-decreasing, from at least 0 up
  // to at most limit.
  Error CheckOffsets(Array& a, std::string_view offsets, uint64_t limit) {
    // An empty string or list array may come with an empty offsets buffer; pointing at a static
    // zero lets OffsetAt(a, 0) still read 0.
    if (a.length == 0 && offsets.empty()) {
      static constexpr int32_t kZero = 0;
      a.values = reinterpret_cast<const uint8_t*>(&kZero);
      return {};
    }
    if (offsets.size() < (a.length + 1) * 4) return TooShort("offsets");
    a.values = Bytes(offsets);
    // As offsets never decrease, checking the first for being non-negative and the last against
    // limit bounds every offset: 0, 3, 3, 7 passes with limit 7 and fails with limit 6.
    int32_t prev = OffsetAt(a, 0);
    if (prev < 0) return Errorf("storage read: negative offset {}", prev);
    for (uint64_t i = 1; i <= a.length; ++i) {
      int32_t cur = OffsetAt(a, i);
      if (cur < prev) return Errorf("storage read: offsets decrease from {} to {}", prev, cur);
      prev = cur;
    }
    if (static_cast<uint64_t>(prev) > limit) return Errorf("storage read: offset {} past the {} values", prev, limit);
    return {};
  }

  // The fields from here hold one batch's progress; a decoder is built per batch, so used_ and
  // expanded_ start from zero each time.
  const fb::RecordBatch* batch_;
  std::string_view body_;
  uint32_t next_node_ = 0;
  uint32_t next_buffer_ = 0;
  // Decompressed buffers (a deque: their addresses stay put); the first
  // used_ hold this batch's.
  std::deque<std::string>& scratch_;
  size_t used_ = 0;
  uint64_t expanded_ = 0;  // bytes decompressed so far
};

// ---- Values as the REST pages give them -------------------------------------

constexpr int64_t kMicrosPerDay = 86'400'000'000;

// Turns days since 1970-01-01 into a proleptic Gregorian year, month and day: the count is shifted
// to start on a March 1 so a leap day falls last in its year, and split into 400-year eras of
// 146097 days. z = 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1, month 1 and year
// 1969 + 1 = 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// v must be below 100, which the callers keep by splitting a year into two halves.
void Put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// YYYY-MM-DD for years 1 to 9999, the range BigQuery has.
Error AppendDate(std::string& out, int64_t days) {
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  // Only years 1 to 9999 are written, so the year always has four digits through the two Put2
  // calls.
  if (y < 1 || y > 9999) return Errorf("storage read: date {} days from the epoch is out of range", days);
  Put2(out, static_cast<unsigned>(y / 100));
  Put2(out, static_cast<unsigned>(y % 100));
  out.push_back('-');
  Put2(out, m);
  out.push_back('-');
  Put2(out, d);
  return {};
}

// HH:MM:SS, with .ffffff only when there is a fraction.
Error AppendTime(std::string& out, int64_t micros) {
  // Only a time within one day is accepted; the fraction has six digits, so 1500 us gives .001500.
  if (micros < 0 || micros >= kMicrosPerDay) return Errorf("storage read: time of day {} us is out of range", micros);
  const auto secs = static_cast<unsigned>(micros / 1'000'000);
  Put2(out, secs / 3600);
  out.push_back(':');
  Put2(out, secs / 60 % 60);
  out.push_back(':');
  Put2(out, secs % 60);
  if (int64_t frac = micros % 1'000'000; frac != 0) fmt::format_to(std::back_inserter(out), ".{:06d}", frac);
  return {};
}

Error AppendDateTime(std::string& out, int64_t micros) {
  // C++ division truncates toward zero, so a negative remainder is moved into the previous day: -1
  // us gives day -1 and 86399999999 us, that is 1969-12-31T23:59:59.999999.
  int64_t days = micros / kMicrosPerDay, rem = micros % kMicrosPerDay;
  if (rem < 0) {
    --days;
    rem += kMicrosPerDay;
  }
  VBQ_RETURN_IF_ERROR(AppendDate(out, days));
  out.push_back('T');
  return AppendTime(out, rem);
}

// Canonical INTERVAL text: [-]Y-M [-]D [-]H:M:S[.F], the sign of Y-M
// covering both, the fraction without trailing zeros.
void AppendInterval(std::string& out, int32_t months, int32_t days, int64_t nanos) {
  // months is widened and nanos negated as unsigned so the most negative values do not overflow.
  // months -14, days 3, nanos 3723500000000 give -1-2 3 1:2:3.5, days carrying their own sign.
  const int64_t m = months;
  const uint64_t am = m < 0 ? static_cast<uint64_t>(-m) : static_cast<uint64_t>(m);
  const uint64_t an = nanos < 0 ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  const uint64_t secs = an / 1'000'000'000, frac = an % 1'000'000'000;
  fmt::format_to(std::back_inserter(out), "{}{}-{} {} {}{}:{}:{}", m < 0 ? "-" : "", am / 12, am % 12, days,
                 nanos < 0 ? "-" : "", secs / 3600, secs / 60 % 60, secs % 60);
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
}

// Standard base64 with padding: a last group of one byte gives two characters and ==, of two bytes
// three characters and =.
void AppendBase64(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    const char q[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    out.append(q, 4);
  }
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
}

// A compiler extension (GCC and Clang) used for the 128-by-64-bit division that produces decimal
// digits.
__extension__ typedef unsigned __int128 U128;  // NOLINT(modernize-use-using)

// Every power of ten up to 1e22 is held exactly by a double, so dividing by one of them rounds
// only once.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The double the REST text of the decimal parses to. Small magnitudes
// divide exactly-held operands (one correctly rounded division, the same
// nearest double); the rest go through the exact decimal text.
double DecimalToDouble(const uint8_t* p, uint32_t byte_width, int32_t scale) {
  // w is zero-filled so the 16 bytes of a 128-bit decimal use two limbs and the upper two stay
  // zero; the sign is the top bit of the top limb.
  uint64_t w[4] = {};
  const uint32_t limbs = byte_width / 8;
  std::memcpy(w, p, byte_width);
  const bool negative = (w[limbs - 1] >> 63) != 0;
  if (negative) {  // two's complement magnitude
    uint64_t carry = 1;
    for (uint32_t i = 0; i < limbs; ++i) {
      // Two's complement negation limb by limb: invert and add the carry, which passes upward only
      // while a limb wraps to zero.
      w[i] = ~w[i] + carry;
      carry = (carry != 0 && w[i] == 0) ? 1 : 0;
    }
  }
  bool high_zero = true;
  for (uint32_t i = 1; i < limbs; ++i) high_zero = high_zero && w[i] == 0;
  // A magnitude of at most 2^53 is exact as a double, and the power of ten is exact for scales up
  // to 22, so one division gives the correctly rounded value.
  if (high_zero && w[0] <= (uint64_t{1} << 53) && scale <= 22) {
    double v = static_cast<double>(w[0]) / kPow10[scale];
    return negative ? -v : v;
  }
  // Digits of the magnitude, 19 at a time from the low end.
  char digits[96];
  size_t nd = 0;
  bool more = true;
  // Each pass divides the whole magnitude by 10^19 from the top limb down; the remainder gives the
  // next 19 low digits, stored least significant first, zeros included, until the quotient is
  // zero.
  while (more) {
    U128 rem = 0;
    more = false;
    for (uint32_t i = limbs; i-- > 0;) {
      U128 cur = (rem << 64) | w[i];
      w[i] = static_cast<uint64_t>(cur / 10'000'000'000'000'000'000ULL);
      rem = cur % 10'000'000'000'000'000'000ULL;
      more = more || w[i] != 0;
    }
    auto chunk = static_cast<uint64_t>(rem);
    for (int k = 0; k < 19; ++k, chunk /= 10) digits[nd++] = static_cast<char>('0' + chunk % 10);
  }
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  // Text: sign, integer digits, point, scale fraction digits (reversed
  // digits read from the top).
  char text[200];
  size_t t = 0;
  if (negative) text[t++] = '-';
  const auto s = static_cast<size_t>(scale);
  // digits is reversed: magnitude 12345, scale 2 gives 123.45, and magnitude 5, scale 3 gives
  // 0.005 as the missing fraction digits are filled with zeros.
  if (nd <= s) {
    text[t++] = '0';
  } else {
    for (size_t i = nd; i-- > s;) text[t++] = digits[i];
  }
  if (s > 0) {
    text[t++] = '.';
    for (size_t i = s; i-- > 0;) text[t++] = i < nd ? digits[i] : '0';
  }
  double v = 0;
  std::from_chars(text, text + t, v);  // out of range still gives the nearest result
  return v;
}

constexpr int64_t kExactInt = int64_t{1} << 53;

// Runs of equal validity in [first, first + n): f(begin, end, valid).
template <typename F>
Error ForRuns(const Array& a, uint64_t first, uint64_t n, F&& f) {
  // Splits [first, first + n) into maximal runs of equal validity: bits 1, 1, 0, 1 give (0, 2,
  // true), (2, 3, false), (3, 4, true). Without a bitmap it is one valid run, even when n is 0,
  // and the first error from f stops the walk.
  if (a.validity == nullptr) return f(first, first + n, true);
  const uint64_t end = first + n;
  for (uint64_t i = first; i < end;) {
    const bool v = Bit(a.validity, i);
    uint64_t j = i + 1;
    while (j < end && Bit(a.validity, j) == v) ++j;
    VBQ_RETURN_IF_ERROR(f(i, j, v));
    i = j;
  }
  return {};
}

// Declared ahead because a record's null slots push null entries into each of its children, which
// in turn may push null slots.
void PushNullEntries(Column& c, uint64_t n);

// n null value slots, stored as the REST parser stores them.
void PushNullSlots(Column& c, uint64_t n) {
  // A null text slot repeats the current text size as its offset, so it is empty; record children
  // get null entries too so every child keeps one entry per parent slot.
  c.valid.PushRun(false, n);
  switch (c.physical) {
    case Physical::kInt64:
    case Physical::kTimestamp:
      c.ints.resize(c.ints.size() + n, 0);
      break;
    case Physical::kFloat64:
      c.floats.resize(c.floats.size() + n, 0);
      break;
    case Physical::kBool:
      c.bools.resize(c.bools.size() + n, 0);
      break;
    case Physical::kText:
      c.text_offsets.resize(c.text_offsets.size() + n, c.text.size());
      break;
    case Physical::kRecord:
      for (Column& child : c.children) PushNullEntries(child, n);
      break;
  }
}

void PushNullEntries(Column& c, uint64_t n) {
  // For a repeated column each null entry is an empty list: its offset repeats the last one.
  if (!c.repeated) return PushNullSlots(c, n);
  c.list_valid.PushRun(false, n);
  c.list_offsets.resize(c.list_offsets.size() + n, c.list_offsets.back());
}

Error Values(Column& c, const FieldSchema& f, const Layout& l, const Array& a, uint64_t first, uint64_t n);

// n entries of a top-level or record-member column from a[first, first+n).
Error Entries(Column& c, const FieldSchema& f, const Layout& l, const Array& a, uint64_t first, uint64_t n) {
  // Only a list layout needs the list bookkeeping; other entries are their values.
  if (l.kind != Kind::kList) return Values(c, f, l, a, first, n);
  // The REST pages send [] for a NULL array; the same here.
  c.list_valid.PushRun(true, n);
  return ForRuns(a, first, n, [&](uint64_t b, uint64_t e, bool valid) -> Error {
    if (!valid) {
      c.list_offsets.resize(c.list_offsets.size() + (e - b), c.list_offsets.back());
      return {};
    }
    // Element offsets are moved from the Arrow child's positions onto the column's: with base 10
    // and Arrow offsets 4, 6, 9 for two lists, 12 and 15 are pushed and 5 elements are appended
    // from child position 4.
    const uint64_t base = c.slots();
    const auto start = static_cast<uint64_t>(OffsetAt(a, b));
    for (uint64_t i = b; i < e; ++i) c.list_offsets.push_back(base + static_cast<uint64_t>(OffsetAt(a, i + 1)) - start);
    return Values(c, f, l.children[0], a.children[0], start, static_cast<uint64_t>(OffsetAt(a, e)) - start);
  });
}

// Fixed-width values copied as they are; null slots zeroed as the REST
// parser leaves them.
template <typename T>
void CopyValues(std::vector<T>& out, const Array& a, uint64_t first, uint64_t n) {
  // When the source is aligned for T the values are inserted in one pass; otherwise they are
  // memcpy'd into newly resized space. Either way null slots are zeroed afterwards so their bytes
  // never leak into the column.
  if (n == 0) return;
  const size_t old = out.size();
  const uint8_t* src = a.values + first * sizeof(T);
  if (reinterpret_cast<uintptr_t>(src) % alignof(T) == 0) {  // as the format requires: one copy, no zero fill
    const auto* typed = reinterpret_cast<const T*>(src);
    out.insert(out.end(), typed, typed + n);
  } else {
    out.resize(old + n);
    std::memcpy(out.data() + old, src, n * sizeof(T));
  }
  if (a.validity != nullptr) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!Bit(a.validity, first + i)) out[old + i] = 0;
    }
  }
}

// Formats each valid value with fmt(text, i); null slots stay empty.
template <typename F>
Error TextValues(Column& c, const Array& a, uint64_t first, uint64_t n, F&& format) {
  // Exactly one offset is pushed per slot, whether the value is written or null, so a null slot is
  // an empty string; an error from format stops at that value.
  for (uint64_t i = first; i < first + n; ++i) {
    if (Valid(a, i)) VBQ_RETURN_IF_ERROR(format(c.text, i));
    c.text_offsets.push_back(c.text.size());
  }
  return {};
}

Error AppendBound(std::string& out, const std::string& type, const Array& a, uint64_t i) {
  // A null bound is written as UNBOUNDED; DATE bounds are int32 days, the others int64
  // microseconds.
  if (!Valid(a, i)) {
    out += "UNBOUNDED";
    return {};
  }
  if (type == "DATE") return AppendDate(out, Load<int32_t>(a.values + i * 4));
  const auto micros = Load<int64_t>(a.values + i * 8);
  if (type == "DATETIME") return AppendDateTime(out, micros);
  // TIMESTAMP bounds are written as their microsecond count, not as date text.
  fmt::format_to(std::back_inserter(out), "{}", micros);  // TIMESTAMP: int64 form
  return {};
}

Error Values(Column& c, const FieldSchema& f, const Layout& l, const Array& a, uint64_t first, uint64_t n) {
  // A RANGE is also kStruct but goes to a text column, so only record columns take this path; each
  // valid run recurses into every member at the same row positions, and null runs push null slots.
  if (l.kind == Kind::kStruct && c.physical == Physical::kRecord) {
    return ForRuns(a, first, n, [&](uint64_t b, uint64_t e, bool valid) -> Error {
      if (!valid) {
        PushNullSlots(c, e - b);
        return {};
      }
      c.valid.PushRun(true, e - b);
      for (size_t k = 0; k < c.children.size(); ++k) {
        VBQ_RETURN_IF_ERROR(Entries(c.children[k], f.fields[k], l.children[k], a.children[k], b, e - b));
      }
      return {};
    });
  }
  // Validity for every non-record column is copied from the bitmap at bit offset first, or pushed
  // as one valid run.
  if (a.validity != nullptr) {
    c.valid.Append(a.validity, first, n);
  } else {
    c.valid.PushRun(true, n);
  }
  switch (l.kind) {
    case Kind::kInt64:
      CopyValues(c.ints, a, first, n);
      return {};
    case Kind::kFloat64:
      CopyValues(c.floats, a, first, n);
      return {};
    case Kind::kTimestamp:
      // A TIMESTAMP column keeps microseconds as integers; any other type arriving as kTimestamp
      // (DATETIME) becomes text.
      if (c.physical == Physical::kTimestamp) {
        CopyValues(c.ints, a, first, n);
        return {};
      }
      return TextValues(c, a, first, n, [&](std::string& out, uint64_t i) {
        return AppendDateTime(out, Load<int64_t>(a.values + i * 8));
      });
    case Kind::kBool: {
      const size_t old = c.bools.size();
      c.bools.resize(old + n);
      uint8_t* out = c.bools.data() + old;
      uint64_t i = 0;
      // When first starts a byte, eight values are handled per step: the value byte masked by the
      // validity byte is expanded into eight output bytes through rest::kBitsToBytes, so null
      // slots come out 0.
      if (first % 8 == 0) {  // whole bytes: eight values at a time, nulls masked out
        const uint8_t* bits = a.values + first / 8;
        const uint8_t* valid = a.validity != nullptr ? a.validity + first / 8 : nullptr;
        for (; i + 8 <= n; i += 8) {
          const auto byte = static_cast<uint8_t>(bits[i / 8] & (valid != nullptr ? valid[i / 8] : 0xFF));
          std::memcpy(out + i, &rest::kBitsToBytes[byte], 8);
        }
      }
      // The values past the last whole byte, or all of them when first does not start a byte.
      for (; i < n; ++i) out[i] = (Valid(a, first + i) && Bit(a.values, first + i)) ? 1 : 0;
      return {};
    }
    case Kind::kDecimal: {
      c.floats.reserve(c.floats.size() + n);
      // The fast path needs 16-byte decimals and a scale within kPow10; other decimals always go
      // through DecimalToDouble.
      const bool fast = l.byte_width == 16 && l.scale <= 22;
      const double divisor = fast ? kPow10[l.scale] : 1;
      for (uint64_t i = 0; i < n; ++i) {
        if (!Valid(a, first + i)) {
          c.floats.push_back(0);
          continue;
        }
        const uint8_t* p = a.values + (first + i) * l.byte_width;
        if (fast) {
          // Within +-2^53 both operands are exact and the one division is
          // correctly rounded: the double the text parses to.
          const auto lo = Load<int64_t>(p), hi = Load<int64_t>(p + 8);
          // hi being the sign extension of lo means the value fits in an int64; within +-2^53 it
          // is exact, so 12345 at scale 2 becomes 12345 / 100 = 123.45.
          if ((hi == 0 && lo >= 0 && lo <= kExactInt) || (hi == -1 && lo < 0 && lo >= -kExactInt)) {
            c.floats.push_back(static_cast<double>(lo) / divisor);
            continue;
          }
        }
        c.floats.push_back(DecimalToDouble(p, l.byte_width, l.scale));
      }
      return {};
    }
    case Kind::kUtf8: {
      // With no nulls the bytes of all n values are one run: they are checked for UTF-8 once and
      // appended whole.
      if (a.validity == nullptr) {  // one run of bytes
        const auto begin = static_cast<uint64_t>(OffsetAt(a, first));
        const auto end = static_cast<uint64_t>(OffsetAt(a, first + n));
        const char* bytes = reinterpret_cast<const char*>(a.data) + begin;
        if (!simdjson::validate_utf8(bytes, end - begin)) return Errorf("storage read: {} is not UTF-8", f.name);
        // Offsets are rebased onto the column's text: text size 100 and Arrow offsets 20, 25, 30
        // push 105 and 110; the unsigned sum wraps back, so base going below zero still gives the
        // right offsets.
        const uint64_t base = c.text.size() - begin;
        c.text.append(bytes, end - begin);
        c.text_offsets.reserve(c.text_offsets.size() + n);
        for (uint64_t i = 0; i < n; ++i)
          c.text_offsets.push_back(base + static_cast<uint64_t>(OffsetAt(a, first + i + 1)));
        return {};
      }
      // With nulls each valid value is checked and appended on its own, and null slots stay empty.
      return TextValues(c, a, first, n, [&](std::string& out, uint64_t i) -> Error {
        const auto b = static_cast<size_t>(OffsetAt(a, i)), e = static_cast<size_t>(OffsetAt(a, i + 1));
        const char* bytes = reinterpret_cast<const char*>(a.data) + b;
        if (!simdjson::validate_utf8(bytes, e - b)) return Errorf("storage read: {} is not UTF-8", f.name);
        out.append(bytes, e - b);
        return {};
      });
    }
    case Kind::kBinary:
      // BYTES become base64 text as the REST pages send them.
      return TextValues(c, a, first, n, [&](std::string& out, uint64_t i) -> Error {
        const auto b = static_cast<size_t>(OffsetAt(a, i)), e = static_cast<size_t>(OffsetAt(a, i + 1));
        AppendBase64(out, a.data + b, e - b);
        return {};
      });
    case Kind::kDate32:
      return TextValues(c, a, first, n,
                        [&](std::string& out, uint64_t i) { return AppendDate(out, Load<int32_t>(a.values + i * 4)); });
    case Kind::kTime64:
      return TextValues(c, a, first, n,
                        [&](std::string& out, uint64_t i) { return AppendTime(out, Load<int64_t>(a.values + i * 8)); });
    case Kind::kInterval:
      return TextValues(c, a, first, n, [&](std::string& out, uint64_t i) -> Error {
        const uint8_t* p = a.values + i * 16;
        AppendInterval(out, Load<int32_t>(p), Load<int32_t>(p + 4), Load<int64_t>(p + 8));
        return {};
      });
    // Both bounds are read at the struct's row i; two unbounded sides give [UNBOUNDED, UNBOUNDED).
    case Kind::kStruct:  // RANGE: [start, end)
      return TextValues(c, a, first, n, [&](std::string& out, uint64_t i) -> Error {
        out.push_back('[');
        VBQ_RETURN_IF_ERROR(AppendBound(out, f.range_element_type, a.children[0], i));
        out += ", ";
        VBQ_RETURN_IF_ERROR(AppendBound(out, f.range_element_type, a.children[1], i));
        out.push_back(')');
        return {};
      });
    // Reached only if a list element's layout were itself a list, which falls through to the error
    // below.
    case Kind::kList:
      break;
  }
  return Errorf("storage read: field {}: unexpected nested list", f.name);
}

// The message, at an 8-aligned address as the flatbuffer reader needs.
struct AlignedMessage {
  // copy is only filled when the input is not 8-aligned; bytes then points into it, so views taken
  // from bytes live only as long as this object.
  std::vector<uint64_t> copy;
  std::string_view bytes;

  explicit AlignedMessage(std::string_view in) : bytes(in) {
    if (reinterpret_cast<uintptr_t>(in.data()) % 8 == 0) return;
    copy.resize((in.size() + 7) / 8);
    std::memcpy(copy.data(), in.data(), in.size());
    bytes = std::string_view(reinterpret_cast<const char*>(copy.data()), in.size());
  }
};

// Compares the schemas recursively by name, type and repetition; member order counts.
bool SameFields(const rest::Schema& a, const rest::Schema& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].repeated != b[i].repeated ||
        !SameFields(a[i].fields, b[i].fields)) {
      return false;
    }
  }
  return true;
}

template <typename T>
void AppendVector(std::vector<T>& dst, std::vector<T>& src) {
  // An empty destination takes the source's storage by swap instead of copying it.
  if (dst.empty()) {
    dst.swap(src);
  } else {
    dst.insert(dst.end(), src.begin(), src.end());
  }
}

void AppendColumn(Column& dst, Column& src) {
  // Element offsets of src are moved onto the elements dst already holds; src's first offset is
  // skipped since dst's last offset already marks that start.
  if (dst.repeated) {
    const uint64_t base = dst.slots();
    dst.list_valid.Append(src.list_valid);
    for (size_t k = 1; k < src.list_offsets.size(); ++k) dst.list_offsets.push_back(base + src.list_offsets[k]);
  }
  const uint64_t text_base = dst.text.size();
  dst.valid.Append(src.valid);
  AppendVector(dst.ints, src.ints);
  AppendVector(dst.floats, src.floats);
  AppendVector(dst.bools, src.bools);
  // Text offsets likewise: dst text size 50 and src offsets 0, 3, 8 push 53 and 58.
  for (size_t k = 1; k < src.text_offsets.size(); ++k) dst.text_offsets.push_back(text_base + src.text_offsets[k]);
  if (dst.text.empty()) {
    dst.text.swap(src.text);
  } else {
    dst.text.append(src.text);
  }
  // Children are appended in the same order, so dst and src must hold the same layout.
  for (size_t k = 0; k < dst.children.size(); ++k) AppendColumn(dst.children[k], src.children[k]);
}

// Capacity for the sizes scaled by factor.
void ReserveScaled(Column& c, double factor) {
  // Capacity grows toward the current sizes times factor; a factor of at most 1 reserves nothing
  // new.
  auto scaled = [&](size_t n) { return static_cast<size_t>(static_cast<double>(n) * factor); };
  c.list_valid.Reserve(scaled(c.list_valid.size()));
  c.list_offsets.reserve(scaled(c.list_offsets.size()));
  c.valid.Reserve(scaled(c.valid.size()));
  c.ints.reserve(scaled(c.ints.size()));
  c.floats.reserve(scaled(c.floats.size()));
  c.bools.reserve(scaled(c.bools.size()));
  c.text_offsets.reserve(scaled(c.text_offsets.size()));
  c.text.reserve(scaled(c.text.size()));
  for (Column& child : c.children) ReserveScaled(child, factor);
}

// Capacity for dst and every source appended to it.
void ReserveJoined(Column& d, const std::vector<Column*>& srcs) {
  // Sums the sizes of dst and every source per buffer, then recurses with each source's k-th
  // child, so each buffer grows at most once while the parts are appended.
  uint64_t list_valid = d.list_valid.size(), valid = d.valid.size();
  size_t list_offsets = d.list_offsets.size(), ints = d.ints.size(), floats = d.floats.size(), bools = d.bools.size(),
         text_offsets = d.text_offsets.size(), text = d.text.size();
  for (const Column* s : srcs) {
    list_valid += s->list_valid.size();
    valid += s->valid.size();
    list_offsets += s->list_offsets.size();
    ints += s->ints.size();
    floats += s->floats.size();
    bools += s->bools.size();
    text_offsets += s->text_offsets.size();
    text += s->text.size();
  }
  d.list_valid.Reserve(list_valid);
  d.valid.Reserve(valid);
  d.list_offsets.reserve(list_offsets);
  d.ints.reserve(ints);
  d.floats.reserve(floats);
  d.bools.reserve(bools);
  d.text_offsets.reserve(text_offsets);
  d.text.reserve(text);
  for (size_t k = 0; k < d.children.size(); ++k) {
    std::vector<Column*> kids;
    kids.reserve(srcs.size());
    for (Column* s : srcs) kids.push_back(&s->children[k]);
    ReserveJoined(d.children[k], kids);
  }
}

// No reservation from a hint past this many rows, or past this many bytes
// per table: the hint is the service's estimate, and rows may be large.
constexpr uint64_t kMaxReservedRows = uint64_t{1} << 24;
constexpr uint64_t kMaxReservedBytes = uint64_t{64} << 20;

// The bytes c's values take (not its capacity).
uint64_t HeldBytes(const Column& c) {
  // A count of the values held, with bitmaps taken as size / 8 bytes; capacity is not counted.
  uint64_t n = c.list_valid.size() / 8 + c.valid.size() / 8 + c.list_offsets.size() * sizeof(uint64_t) +
               c.ints.size() * sizeof(int64_t) + c.floats.size() * sizeof(double) + c.bools.size() +
               c.text_offsets.size() * sizeof(uint64_t) + c.text.size();
  for (const Column& child : c.children) n += HeldBytes(child);
  return n;
}

}  // namespace

void ArrowReader::Reserve(rest::ResultTable& table, uint64_t total_rows) {
  // The hint is the service's estimate and is capped before any sizing.
  total_rows = std::min(total_rows, kMaxReservedRows);
  if (table.num_rows() == 0) {
    // A value and an offset or two per column and row.
    const uint64_t per_row = 17 * std::max<uint64_t>(table.mutable_columns().size(), 1);
    table.Reserve(std::min(total_rows, kMaxReservedBytes / per_row));
    return;
  }
  // A non-empty table is scaled by the rows still to come, capped so the scaled columns hold about
  // 64 MiB at most: 1000 rows taking 1 MiB with 100000 expected give min(100, 64) = 64.
  if (total_rows <= table.num_rows()) return;
  uint64_t held = 0;
  for (const Column& c : table.mutable_columns()) held += HeldBytes(c);
  const double factor = std::min(static_cast<double>(total_rows) / static_cast<double>(table.num_rows()),
                                 static_cast<double>(kMaxReservedBytes) / static_cast<double>(std::max<uint64_t>(held, 1)));
  if (factor <= 1) return;
  for (Column& c : table.mutable_columns()) {
    ReserveScaled(c, factor);
    c.AdviseHugePages();
  }
}

// The first part becomes the result; schemas are all compared before anything is copied, and each
// column is reserved once for every part before the parts are appended in order. Parts without a
// schema are skipped.
Result<rest::ResultTable> JoinTables(std::vector<rest::ResultTable>&& parts) {
  rest::ResultTable out;
  if (parts.empty()) return out;
  out = std::move(parts[0]);
  if (parts.size() > 1 && out.has_schema()) {
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].has_schema() && !SameFields(out.schema(), parts[i].schema())) {
        return Failf("storage read: joining tables of different schemas");
      }
    }
    auto& columns = out.mutable_columns();
    for (size_t c = 0; c < columns.size(); ++c) {
      std::vector<Column*> srcs;
      for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].has_schema()) srcs.push_back(&parts[i].mutable_columns()[c]);
      }
      ReserveJoined(columns[c], srcs);
      columns[c].AdviseHugePages();
    }
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    VBQ_RETURN_IF_ERROR(AppendTable(out, std::move(parts[i])));
    // Resetting the part frees its columns right after they are appended, rather than when the
    // vector goes.
    parts[i] = rest::ResultTable();  // its memory goes as soon as it is copied
  }
  return out;
}

// Layout is defined only in this file, so the layouts live behind a pointer and the special
// members are defaulted here, where Layout is complete.
ArrowReader::ArrowReader() : layouts_(std::make_unique<std::vector<Layout>>()) {}
ArrowReader::ArrowReader(ArrowReader&&) noexcept = default;
ArrowReader& ArrowReader::operator=(ArrowReader&&) noexcept = default;
ArrowReader::~ArrowReader() = default;

const rest::Schema& ArrowReader::schema() const { return schema_; }

Result<ArrowReader> ArrowReader::Create(const rest::Schema& schema, std::string_view serialized_schema) {
  // The schema message is parsed from an 8-aligned copy when needed; view points into aligned,
  // which outlives it.
  AlignedMessage aligned(serialized_schema);
  VBQ_ASSIGN_OR_RETURN(auto view, frame::arrow::ReadMessage(aligned.bytes));
  if (view.message == nullptr || view.message->header_type() != fb::MessageHeader::Schema) {
    return Failf("storage read: the session's Arrow schema is not a schema message");
  }
  const fb::Schema* arrow = view.message->header_as_Schema();
  if (arrow == nullptr) return Failf("storage read: the schema message has no schema");
  // Load reads values in host byte order, so only little-endian Arrow data is accepted.
  if (arrow->endianness() != fb::Endianness::Little) return Failf("storage read: big-endian Arrow data");
  const auto* fields = arrow->fields();
  const size_t count = fields != nullptr ? fields->size() : 0;
  // Fields are matched by position, so the counts must agree before Match is run on each pair.
  if (count != schema.size()) {
    return Failf("storage read: the Arrow schema has {} fields, the result schema {}", count, schema.size());
  }
  ArrowReader r;
  r.schema_ = schema;
  r.layouts_->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    VBQ_ASSIGN_OR_RETURN(auto layout,
                         Match(schema[i], fields->Get(static_cast<flatbuffers::uoffset_t>(i)), false, schema[i].name));
    r.layouts_->push_back(std::move(layout));
  }
  return r;
}

// Returns the rows appended; a negative expected_rows skips the count check. scratch keeps
// decompression buffers between calls when given, and a reader-local deque is used otherwise.
Result<uint64_t> ArrowReader::ReadBatch(std::string_view serialized_record_batch, int64_t expected_rows,
                                        rest::ResultTable& table, Scratch* scratch) const {
  // Columns are written by position, so the table must have been created for exactly this
  // session's schema.
  if (!table.has_schema() || !SameFields(table.schema(), schema_)) {
    return Failf("storage read: the table does not hold the session's schema");
  }
  AlignedMessage aligned(serialized_record_batch);
  VBQ_ASSIGN_OR_RETURN(auto view, frame::arrow::ReadMessage(aligned.bytes));
  if (view.message == nullptr || view.message->header_type() != fb::MessageHeader::RecordBatch) {
    return Failf("storage read: expected a record batch message");
  }
  const fb::RecordBatch* batch = view.message->header_as_RecordBatch();
  if (batch == nullptr) return Failf("storage read: the record batch message has no record batch");
  // Only LZ4 frame compression applied buffer by buffer is read.
  if (const auto* c = batch->compression(); c != nullptr && (c->codec() != fb::CompressionType::Lz4Frame ||
                                                             c->method() != fb::BodyCompressionMethod::Buffer)) {
    return Failf("storage read: unsupported body compression {}", fb::EnumNameCompressionType(c->codec()));
  }
  const int64_t rows = batch->length();
  if (rows < 0 || rows > kMaxArrayLength) return Failf("storage read: record batch length {}", rows);
  if (expected_rows >= 0 && rows != expected_rows) {
    return Failf("storage read: record batch holds {} rows, the response says {}", rows, expected_rows);
  }
  Scratch own;
  std::deque<std::string>& buffers = scratch != nullptr ? scratch->buffers : own.buffers;
  // An outsized batch's buffers are not kept for the next one.
  struct Shrink {
    std::deque<std::string>& b;
    // Runs on every return, error or not: strings grown past kMaxKeptScratch are released, the
    // others keep their capacity for the next batch.
    ~Shrink() {
      for (std::string& s : b) {
        if (s.capacity() > kMaxKeptScratch) std::string().swap(s);
      }
    }
  } shrink{buffers};
  BatchDecoder decoder(batch, view.body, buffers);
  std::vector<Array> arrays;
  arrays.reserve(layouts_->size());
  for (const Layout& l : *layouts_) {
    VBQ_ASSIGN_OR_RETURN(auto a, decoder.Decode(l));
    // Every top-level array must have exactly the batch's row count.
    if (a.length != static_cast<uint64_t>(rows)) {
      return Failf("storage read: column of {} values in a batch of {} rows", a.length, rows);
    }
    arrays.push_back(std::move(a));
  }
  // All structural checks on nodes and buffers finish before the first value is appended to the
  // table.
  VBQ_RETURN_IF_ERROR(decoder.Finish());
  auto& columns = table.mutable_columns();
  const auto n = static_cast<uint64_t>(rows);
  for (size_t i = 0; i < arrays.size(); ++i) {
    VBQ_RETURN_IF_ERROR(Entries(columns[i], schema_[i], (*layouts_)[i], arrays[i], 0, n));
  }
  // Rows are counted only after every column has been appended.
  table.AddRows(n);
  return n;
}

Error AppendTable(rest::ResultTable& dst, rest::ResultTable&& src) {
  // A source without a schema adds nothing; an empty destination without a schema takes the source
  // whole.
  if (!src.has_schema()) return {};
  if (!dst.has_schema()) {
    dst = std::move(src);
    return {};
  }
  if (!SameFields(dst.schema(), src.schema())) return Errorf("storage read: appending a table of another schema");
  auto& d = dst.mutable_columns();
  auto& s = src.mutable_columns();
  // A destination with no rows swaps columns with the source instead of copying them, leaving the
  // source with the empty columns.
  if (dst.num_rows() == 0) {
    d.swap(s);
  } else {
    for (size_t i = 0; i < d.size(); ++i) AppendColumn(d[i], s[i]);
  }
  dst.AddRows(src.num_rows());
  return {};
}

}  // namespace vbq::bigquery::storage
