/*
 * Turns result pages of the query answer into column buffers. PhysicalOf maps each schema type to
 * a storage kind, MakeColumn builds a column tree from the schema, and PageParser::Parse reads a
 * page's answer members into PageInfo and its rows into the ResultTable through RowReader. Each
 * column keeps a validity bitmap and one value per slot in the vector of its kind, with end
 * offsets for text and for repeated lists; record columns hold one child column per subfield.
 * Parse sets the schema from the first page carrying one before any rows are appended, and bounds
 * every pre-allocation it derives from hints.
 */
#include "bigquery/rest/result_table.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/memory.h"
#include "base/result.h"
#include "base/strings.h"
#include "model/error_source.h"

namespace vbq::bigquery::rest {

// Any type not listed, such as STRING, is stored as text; NUMERIC and the other decimal types are
// read into doubles, so digits beyond a double's precision are lost.
Physical PhysicalOf(std::string_view t) {
  if (t == "INTEGER" || t == "INT64" || t == "INT" || t == "SMALLINT" || t == "TINYINT" || t == "BIGINT" ||
      t == "BYTEINT") {
    return Physical::kInt64;
  }
  if (t == "FLOAT" || t == "FLOAT64" || t == "NUMERIC" || t == "BIGNUMERIC" || t == "DECIMAL" || t == "BIGDECIMAL") {
    return Physical::kFloat64;
  }
  if (t == "BOOLEAN" || t == "BOOL") return Physical::kBool;
  if (t == "TIMESTAMP") return Physical::kTimestamp;
  if (t == "RECORD" || t == "STRUCT") return Physical::kRecord;
  return Physical::kText;
}

// Writes the first n bits out as one byte each: whole groups of 8 bits go through kBitsToBytes a
// byte of bits at a time, byte b coming from word b / 8, and the remaining bits one by one with
// Get. Example: n = 20 copies bytes 0 and 1 through the table, then bits 16 to 19 singly.
void Bitmap::ToBytes(uint8_t* out, uint64_t n) const {
  const uint64_t whole = n / 8;
  for (uint64_t b = 0; b < whole; ++b) {
    const auto byte = static_cast<uint8_t>(words_[b / 8] >> (8 * (b % 8)));
    std::memcpy(out + b * 8, &kBitsToBytes[byte], 8);
  }
  for (uint64_t i = whole * 8; i < n; ++i) out[i] = Get(i) ? 1 : 0;
}

// Counts capacities rather than sizes, since reserved but unused room is still held; each child is
// counted once as a Column struct and again for its own buffers.
size_t Column::MemoryBytes() const {
  size_t n = list_valid.MemoryBytes() + list_offsets.capacity() * sizeof(uint64_t) + valid.MemoryBytes() +
             ints.capacity() * sizeof(int64_t) + floats.capacity() * sizeof(double) + bools.capacity() +
             text_offsets.capacity() * sizeof(uint64_t) + text.capacity() + children.capacity() * sizeof(Column);
  for (const Column& c : children) n += c.MemoryBytes();
  return n;
}

namespace {

// Child i of a record column is built from f.fields[i], the order AppendRecord relies on when it
// pairs record cells with subfields.
Column MakeColumn(const FieldSchema& f) {
  Column c;
  c.physical = PhysicalOf(f.type);
  c.repeated = f.repeated;
  if (c.physical == Physical::kRecord) {
    c.children.reserve(f.fields.size());
    for (const FieldSchema& sub : f.fields) c.children.push_back(MakeColumn(sub));
  }
  return c;
}

}  // namespace

// Replacing the schema drops every column and resets the row count to 0, so rows appended earlier
// are discarded.
void ResultTable::SetSchema(Schema schema) {
  schema_ = std::move(schema);
  has_schema_ = true;
  num_rows_ = 0;
  columns_.clear();
  columns_.reserve(schema_.size());
  for (const FieldSchema& f : schema_) columns_.push_back(MakeColumn(f));
}

void ResultTable::Reserve(uint64_t n) {
  for (Column& c : columns_) {
    // For a repeated column n fixes the number of lists but not the number of slots inside them,
    // so only the list bitmap and offsets are reserved.
    if (c.repeated) {
      c.list_valid.Reserve(n);
      c.list_offsets.reserve(n + 1);
      continue;
    }
    c.valid.Reserve(n);
    switch (c.physical) {
      case Physical::kInt64:
      case Physical::kTimestamp:
        c.ints.reserve(n);
        break;
      case Physical::kFloat64:
        c.floats.reserve(n);
        break;
      case Physical::kBool:
        c.bools.reserve(n);
        break;
      case Physical::kText:
        c.text_offsets.reserve(n + 1);
        break;
      case Physical::kRecord:
        break;
    }
    c.AdviseHugePages();
  }
}

void Column::AdviseHugePages() const {
  AdviseHugeCapacity(list_offsets);
  AdviseHugeCapacity(ints);
  AdviseHugeCapacity(floats);
  AdviseHugeCapacity(bools);
  AdviseHugeCapacity(text_offsets);
  AdviseHugeCapacity(text);
  for (const Column& c : children) c.AdviseHugePages();
}

size_t ResultTable::MemoryBytes() const {
  size_t n = columns_.capacity() * sizeof(Column);
  for (const Column& c : columns_) n += c.MemoryBytes();
  return n;
}

// ---- Page parsing -----------------------------------------------------------
//
// The DOM parser is used, not the on-demand one: its kernels are chosen at
// run time for the CPU, while on-demand code compiles to the portable
// (slow) kernel unless the whole build targets one CPU.

namespace dom = simdjson::dom;
// Parse reads the page string in place, so kPagePadding must be at least the slack simdjson reads
// past the end of its input.
static_assert(kPagePadding >= simdjson::SIMDJSON_PADDING);

struct PageParser::Impl {
  dom::parser parser;
};

PageParser::PageParser() : impl_(std::make_unique<Impl>()) {}
PageParser::~PageParser() = default;

// Swapping in a fresh parser frees the buffers kept from earlier pages; the next Parse allocates
// them again.
void PageParser::ReleaseMemory() { impl_->parser = dom::parser(); }

namespace {

Error Malformed(simdjson::error_code code) {
  return Errorf("bigquery: malformed result page: {}", simdjson::error_message(code));
}

Error BadValue(const FieldSchema& f, std::string_view text) {
  return Errorf("bigquery: cannot read {} value \"{}\" of field {}", f.type, text.substr(0, 64), f.name);
}

// Succeeds only when all of a non-empty s is consumed, so "1.5x" and "" are rejected.
bool ParseDouble(std::string_view s, double& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Out-of-range magnitudes still give the nearest representable result.
  return (ec == std::errc() || ec == std::errc::result_out_of_range) && p == s.data() + s.size() && !s.empty();
}

// Integer microseconds, or the older floating seconds text ("1.7040672E9").
bool ParseTimestamp(std::string_view s, int64_t& micros) {
  if (TryParseInt(s, &micros)) return true;
  double secs = 0;
  if (!ParseDouble(s, secs) || !std::isfinite(secs)) return false;
  // Example: "1.7040672E9" is 1704067200 seconds, which rounds to 1704067200000000 microseconds.
  double us = std::round(secs * 1e6);
  // 9.2e18 lies just under the int64 maximum of about 9.22e18, so the cast below stays in range.
  if (std::fabs(us) >= 9.2e18) return false;
  micros = static_cast<int64_t>(us);
  return true;
}

// Caps on pre-allocation taken from hints: 1048576 rows, and 64 MiB of text per column.
constexpr uint64_t kMaxReservedRows = uint64_t{1} << 20;
constexpr uint64_t kMaxReservedText = uint64_t{64} << 20;

// The v member of a {"v": ...} wrapper.
simdjson::error_code CellValue(dom::element wrapper, dom::element& out) {
  dom::object obj;
  if (auto e = wrapper.get_object().get(obj)) return e;
  return obj.at_key("v").get(out);
}

class RowReader {
 public:
  // A repeated value is a JSON array of {"v": ...} wrappers whose items become slots, and each
  // list ends by pushing the slot count as its end offset. Example: lists [a, b], null and [c]
  // push end offsets 2, 2 and 3, the null list repeating the previous end with its bit cleared.
  Error AppendEntry(Column& c, const FieldSchema& f, dom::element v) {
    if (!c.repeated) return AppendSlot(c, f, v);
    if (v.is_null()) {
      c.list_valid.Push(false);
      c.list_offsets.push_back(c.list_offsets.back());
      return {};
    }
    dom::array arr;
    if (v.get_array().get(arr)) return BadValue(f, "<not a list>");
    for (dom::element item : arr) {
      dom::element ev;
      if (auto e = CellValue(item, ev)) return Malformed(e);
      VBQ_RETURN_IF_ERROR(AppendSlot(c, f, ev));
    }
    c.list_valid.Push(true);
    c.list_offsets.push_back(c.slots());
    return {};
  }

 private:
  static void PushNullEntry(Column& c) {
    if (c.repeated) {
      c.list_valid.Push(false);
      c.list_offsets.push_back(c.list_offsets.back());
    } else {
      PushNullSlot(c);
    }
  }

  // Every kind gets a placeholder, so slot i of each vector lines up with bit i of valid; a null
  // text slot has zero length because its end offset repeats the last one. A null record pushes a
  // null entry into each child, so every child keeps one entry per record slot.
  static void PushNullSlot(Column& c) {
    c.valid.Push(false);
    switch (c.physical) {
      case Physical::kInt64:
      case Physical::kTimestamp:
        c.ints.push_back(0);
        break;
      case Physical::kFloat64:
        c.floats.push_back(0);
        break;
      case Physical::kBool:
        c.bools.push_back(0);
        break;
      case Physical::kText:
        c.text_offsets.push_back(c.text.size());
        break;
      case Physical::kRecord:
        for (Column& child : c.children) PushNullEntry(child);
        break;
    }
  }

  Error AppendSlot(Column& c, const FieldSchema& f, dom::element v) {
    const dom::element_type t = v.type();
    if (t == dom::element_type::NULL_VALUE) {
      PushNullSlot(c);
      return {};
    }
    if (c.physical == Physical::kRecord) return AppendRecord(c, f, v);
    std::string_view s;
    // String values are parsed by the column's kind below; any other non-null value goes through
    // AppendBare, which pushes the value itself and leaves only the valid bit to set here.
    if (t == dom::element_type::STRING) {
      s = v.get_string().value_unsafe();
    } else if (!AppendBare(c, v, t)) {
      return BadValue(f, "<not a scalar>");
    } else {
      c.valid.Push(true);
      return {};
    }
    switch (c.physical) {
      case Physical::kInt64: {
        int64_t x;
        if (!TryParseInt(s, &x)) return BadValue(f, s);
        c.ints.push_back(x);
        break;
      }
      case Physical::kTimestamp: {
        int64_t x;
        if (!ParseTimestamp(s, x)) return BadValue(f, s);
        c.ints.push_back(x);
        break;
      }
      case Physical::kFloat64: {
        double x;
        if (!ParseDouble(s, x)) return BadValue(f, s);
        c.floats.push_back(x);
        break;
      }
      case Physical::kBool:
        // Only the exact texts true and false are accepted, so "TRUE" or "1" fail.
        if (s == "true") {
          c.bools.push_back(1);
        } else if (s == "false") {
          c.bools.push_back(0);
        } else {
          return BadValue(f, s);
        }
        break;
      case Physical::kText:
        c.text.append(s);
        c.text_offsets.push_back(c.text.size());
        break;
      case Physical::kRecord:
        break;
    }
    c.valid.Push(true);
    return {};
  }

  // Bare JSON numbers and booleans: the service sends strings, but these
  // cost nothing to accept. False when the value does not fit the column.
  static bool AppendBare(Column& c, dom::element v, dom::element_type t) {
    // Integer and timestamp columns take only numbers that fit int64, so a double or a uint64
    // above that range fails; float columns take any number; bool columns take only JSON booleans;
    // text columns store a number or boolean as its compact JSON text, e.g. 42 as "42".
    const bool number =
        t == dom::element_type::INT64 || t == dom::element_type::UINT64 || t == dom::element_type::DOUBLE;
    switch (c.physical) {
      case Physical::kInt64:
      case Physical::kTimestamp: {
        int64_t x;
        if (v.get_int64().get(x)) return false;
        c.ints.push_back(x);
        return true;
      }
      case Physical::kFloat64: {
        double x;
        if (!number || v.get_double().get(x)) return false;
        c.floats.push_back(x);
        return true;
      }
      case Physical::kBool: {
        bool x;
        if (v.get_bool().get(x)) return false;
        c.bools.push_back(x ? 1 : 0);
        return true;
      }
      case Physical::kText: {
        if (!number && t != dom::element_type::BOOL) return false;
        std::string text = simdjson::minify(v);
        c.text.append(text);
        c.text_offsets.push_back(c.text.size());
        return true;
      }
      case Physical::kRecord:
        return false;
    }
    return false;
  }

  Error AppendRecord(Column& c, const FieldSchema& f, dom::element v) {
    dom::array cells;
    // A record value is {"f": [...]} with one {"v": ...} cell per subfield in schema order; the
    // count must match exactly, and each cell goes through AppendEntry so repeated subfields work
    // too.
    if (v.at_key("f").get_array().get(cells)) return BadValue(f, "<not a record>");
    size_t i = 0;
    for (dom::element cell : cells) {
      if (i >= c.children.size()) return Errorf("bigquery: record {} has more values than fields", f.name);
      dom::element cv;
      if (auto e = CellValue(cell, cv)) return Malformed(e);
      VBQ_RETURN_IF_ERROR(AppendEntry(c.children[i], f.fields[i], cv));
      ++i;
    }
    if (i != c.children.size()) return Errorf("bigquery: record {} has fewer values than fields", f.name);
    c.valid.Push(true);
    return {};
  }
};

// Each row is {"f": [...]} with one cell per top-level field in schema order; num_rows and in_page
// grow only after a whole row has been appended, and the first error stops the page.
Error ParseRows(dom::element rows_value, const Schema& schema, std::vector<Column>& columns, uint64_t& num_rows,
                uint64_t& in_page) {
  dom::array rows;
  if (auto e = rows_value.get_array().get(rows)) return Malformed(e);
  RowReader reader;
  for (dom::element row : rows) {
    dom::array cells;
    if (auto e = row.at_key("f").get_array().get(cells)) return Malformed(e);
    size_t i = 0;
    for (dom::element cell : cells) {
      if (i >= columns.size()) return Errorf("bigquery: result row has more values than the schema has fields");
      dom::element v;
      if (auto e = CellValue(cell, v)) return Malformed(e);
      VBQ_RETURN_IF_ERROR(reader.AppendEntry(columns[i], schema[i], v));
      ++i;
    }
    if (i != columns.size()) return Errorf("bigquery: result row has {} values for {} fields", i, columns.size());
    ++num_rows;
    ++in_page;
  }
  return {};
}

// A member of a result answer of another JSON type than documented: an
// answer that would otherwise read as a shorter or empty result.
Error Mistyped(std::string_view member, dom::element v, std::string_view want) {
  std::string_view type = "a number";
  switch (v.type()) {
    case dom::element_type::ARRAY: type = "array"; break;
    case dom::element_type::OBJECT: type = "object"; break;
    case dom::element_type::STRING: type = "string"; break;
    case dom::element_type::BOOL: type = "bool"; break;
    case dom::element_type::NULL_VALUE: type = "null"; break;
    default: type = "number"; break;
  }
  return model::DownstreamErrorf("bigquery: malformed query result answer: member {:?} is {}, not {}", member, type,
                                 want);
}

// int64 members come as strings; numbers are accepted too.
bool Int64Member(dom::element v, int64_t& out) {
  std::string_view s;
  // A string must parse fully as an integer, with no fallback to the number path; any other value
  // passes only as a JSON integer that fits int64.
  if (!v.get_string().get(s)) return TryParseInt(s, &out);
  return !v.get_int64().get(out);
}

}  // namespace

Result<PageInfo> PageParser::Parse(std::string& page, ResultTable& table) {
  const size_t len = page.size();
  // The string's own buffer is parsed without a copy, so its capacity must cover the padding; the
  // reserve comes before data() is taken because it may move the buffer.
  if (page.capacity() < len + simdjson::SIMDJSON_PADDING) page.reserve(len + simdjson::SIMDJSON_PADDING);
  dom::element doc;
  if (auto e = impl_->parser.parse(reinterpret_cast<const uint8_t*>(page.data()), len, false).get(doc)) {
    return Fail(Malformed(e));
  }
  dom::object obj;
  if (auto e = doc.get_object().get(obj)) return Fail(Malformed(e));

  PageInfo info;
  dom::element v;
  // Only the first schema is kept: once the table has one, a later page's schema member is
  // ignored.
  if (!obj.at_key("schema").get(v) && !table.has_schema()) {
    VBQ_ASSIGN_OR_RETURN(auto schema, ParseSchemaText(simdjson::minify(v)));
    table.SetSchema(std::move(schema));
  }
  if (!obj.at_key("jobComplete").get(v)) {
    if (auto e = v.get_bool().get(info.job_complete)) return Fail(Malformed(e));
  }
  std::string_view s;
  // Present: a member that is there and not null.
  auto present = [&](std::string_view key) { return !obj.at_key(key).get(v) && !v.is_null(); };
  if (present("pageToken")) {
    if (v.get_string().get(s)) return Fail(Mistyped("pageToken", v, "a string"));
    info.page_token = std::string(s);
  }
  int64_t n = 0;
  if (present("totalRows")) {
    if (!Int64Member(v, n) || n < 0) return Fail(Mistyped("totalRows", v, "a row count"));
    info.total_rows = static_cast<uint64_t>(n);
  }
  if (present("totalBytesProcessed")) {
    if (!Int64Member(v, info.total_bytes_processed)) return Fail(Mistyped("totalBytesProcessed", v, "an int64 string"));
    info.bytes_processed = info.total_bytes_processed;
  }
  if (present("numDmlAffectedRows")) {
    if (!Int64Member(v, n)) return Fail(Mistyped("numDmlAffectedRows", v, "an int64 string"));
    info.num_dml_affected_rows = n;
  }
  if (present("cacheHit")) {
    if (v.get_bool().get(info.cache_hit)) return Fail(Mistyped("cacheHit", v, "a bool"));
    info.cache_hit_reported = info.cache_hit;
  }
  // Statistics only: one of the wrong type is left out, never invented.
  for (auto [key, out] : {std::pair{"totalBytesBilled", &info.bytes_billed}, std::pair{"totalSlotMs", &info.slot_ms},
                          std::pair{"creationTime", &info.creation_time}, std::pair{"endTime", &info.end_time}}) {
    // These skip present, so a null or mistyped member fails Int64Member and is simply left out.
    if (!obj.at_key(key).get(v) && Int64Member(v, n)) *out = n;
  }
  if (!obj.at_key("queryId").get(v) && !v.get_string().get(s)) info.query_id = std::string(s);
  if (present("jobReference")) {
    if (!v.is_object()) return Fail(Mistyped("jobReference", v, "an object"));
    JobReference jr;
    for (auto [key, out] : {std::pair<std::string_view, std::string*>{"projectId", &jr.project_id},
                            {"jobId", &jr.job_id},
                            {"location", &jr.location}}) {
      dom::element m;
      // Absent or null members stay empty; a non-string one fails with its dotted name, e.g.
      // jobReference.jobId.
      if (v.at_key(key).get(m) || m.is_null()) continue;
      if (m.get_string().get(s)) return Fail(Mistyped(fmt::format("jobReference.{}", key), m, "a string"));
      *out = std::string(s);
    }
    info.job_reference = std::move(jr);
  }
  if (!obj.at_key("rows").get(v)) {
    if (!table.has_schema()) return Failf("bigquery: result rows arrived without a schema");
    // totalRows is only a hint: a wrong or hostile count must not allocate
    // past this bound; beyond it the buffers grow as rows arrive.
    const uint64_t hinted = rows_hint_ > 0 ? rows_hint_ : info.total_rows.value_or(0);
    const uint64_t expected = std::min<uint64_t>(hinted, kMaxReservedRows);
    table.Reserve(expected);
    // True only while the table holds no rows yet, so the text sizing below is based on the first
    // rows to arrive.
    const bool first_rows = table.num_rows_ == 0;
    VBQ_RETURN_IF_ERROR(ParseRows(v, table.schema_, table.columns_, table.num_rows_, info.rows_in_page));
    // Text grows by doubling otherwise, copying itself each time: size it
    // from the first page's bytes per row, with room to spare (pages not
    // written to cost no memory).
    if (first_rows && info.rows_in_page > 0 && expected > info.rows_in_page) {
      for (Column& c : table.columns_) {
        if (c.repeated || c.physical != Physical::kText) continue;
        // Example: 1000 rows with 20000 text bytes and 100000 expected give per_row 21 and reserve
        // 2100000 + 525000 = 2625000 bytes; the + 1 keeps per_row above 0 when the page has no
        // text.
        const uint64_t per_row = c.text.size() / info.rows_in_page + 1;
        // An estimate from one page, so bounded like the row count.
        c.text.reserve(static_cast<size_t>(std::min(per_row * expected + per_row * expected / 4, kMaxReservedText)));
      }
    }
  }
  return info;
}

}  // namespace vbq::bigquery::rest
