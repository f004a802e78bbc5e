// Fuzz target for BigQuery result pages read into column storage. The
// first byte picks the schema (every type, nested and repeated records and
// ranges, one text column, or the page's own schema); the rest is the page.
//
// Holds: no crash; a failure is an error value; after a page is read every
// column's buffers agree with each other and with the row count, every cell
// can be read, and reading the same page again appends the same rows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bigquery/rest/result_table.h"
#include "bigquery/rest/schema.h"
#include "fuzz_util.h"

namespace {

namespace rest = vbq::bigquery::rest;
using rest::Physical;

constexpr const char* kSchemas[] = {
    // Every scalar type, in the spellings results use and the standard ones.
    R"({"fields":[{"name":"i","type":"INTEGER"},{"name":"i64","type":"INT64"},{"name":"f","type":"FLOAT"},
      {"name":"n","type":"NUMERIC"},{"name":"bn","type":"BIGNUMERIC"},{"name":"b","type":"BOOLEAN"},
      {"name":"ts","type":"TIMESTAMP"},{"name":"s","type":"STRING"},{"name":"by","type":"BYTES"},
      {"name":"d","type":"DATE"},{"name":"t","type":"TIME"},{"name":"dt","type":"DATETIME"},
      {"name":"g","type":"GEOGRAPHY"},{"name":"j","type":"JSON"},{"name":"iv","type":"INTERVAL"},
      {"name":"r","type":"RANGE","rangeElementType":{"type":"DATE"}},{"name":"bo","type":"BOOL"}]})",
    // Records: nested, repeated, holding repeated scalars and ranges.
    R"({"fields":[{"name":"rec","type":"RECORD","fields":[
        {"name":"a","type":"INTEGER"},
        {"name":"sub","type":"RECORD","mode":"REPEATED","fields":[
          {"name":"c","type":"STRING"},{"name":"d","type":"FLOAT","mode":"REPEATED"},
          {"name":"deep","type":"STRUCT","fields":[{"name":"x","type":"TIMESTAMP","mode":"REPEATED"}]}]},
        {"name":"r","type":"RANGE","rangeElementType":{"type":"TIMESTAMP"}}]},
      {"name":"ints","type":"INTEGER","mode":"REPEATED"},
      {"name":"strs","type":"STRING","mode":"REPEATED"},
      {"name":"bools","type":"BOOLEAN","mode":"REPEATED"},
      {"name":"ranges","type":"RANGE","mode":"REPEATED","rangeElementType":{"type":"DATETIME"}},
      {"name":"empty","type":"RECORD","fields":[]}]})",
    // One text column.
    R"({"fields":[{"name":"v","type":"STRING","mode":"NULLABLE"}]})",
};
constexpr size_t kSchemaCount = sizeof(kSchemas) / sizeof(kSchemas[0]);

const rest::Schema& FixedSchema(size_t i) {
  static const std::vector<rest::Schema> schemas = [] {
    std::vector<rest::Schema> out;
    for (const char* text : kSchemas) {
      auto s = rest::ParseSchemaText(text);
      FUZZ_CHECK(s.has_value());
      out.push_back(*s);
    }
    return out;
  }();
  return schemas[i];
}

// The buffers of column c, which holds `entries` values of its parent.
void CheckColumn(const rest::Column& c, const rest::FieldSchema& f, uint64_t entries) {
  FUZZ_CHECK(c.physical == rest::PhysicalOf(f.type) && c.repeated == f.repeated);
  uint64_t slots = entries;
  if (c.repeated) {
    FUZZ_CHECK(c.list_valid.size() == entries && c.list_offsets.size() == entries + 1);
    FUZZ_CHECK(c.list_offsets.front() == 0);
    for (size_t i = 1; i < c.list_offsets.size(); ++i) FUZZ_CHECK(c.list_offsets[i - 1] <= c.list_offsets[i]);
    slots = c.list_offsets.back();
  }
  FUZZ_CHECK(c.valid.size() == slots);
  switch (c.physical) {
    case Physical::kInt64:
    case Physical::kTimestamp:
      FUZZ_CHECK(c.ints.size() == slots);
      break;
    case Physical::kFloat64:
      FUZZ_CHECK(c.floats.size() == slots);
      break;
    case Physical::kBool:
      FUZZ_CHECK(c.bools.size() == slots);
      break;
    case Physical::kText:
      FUZZ_CHECK(c.text_offsets.size() == slots + 1 && c.text_offsets.front() == 0);
      FUZZ_CHECK(c.text_offsets.back() == c.text.size());
      for (size_t i = 1; i < c.text_offsets.size(); ++i) FUZZ_CHECK(c.text_offsets[i - 1] <= c.text_offsets[i]);
      break;
    case Physical::kRecord:
      FUZZ_CHECK(c.children.size() == f.fields.size());
      for (size_t i = 0; i < c.children.size(); ++i) CheckColumn(c.children[i], f.fields[i], slots);
      break;
  }
}

// Reads every value under cell; returns a count so nothing is optimised out.
uint64_t Visit(const rest::Cell& cell) {
  if (cell.null()) return 1;
  if (cell.is_list()) {
    uint64_t n = 1;
    for (uint64_t i = 0; i < cell.size(); ++i) n += Visit(cell.element(i));
    return n;
  }
  switch (cell.physical()) {
    case Physical::kInt64:
    case Physical::kTimestamp:
      return static_cast<uint64_t>(cell.int64()) & 1;
    case Physical::kFloat64:
      return cell.float64() > 0;
    case Physical::kBool:
      return cell.boolean();
    case Physical::kText:
      return cell.text().size();
    case Physical::kRecord: {
      FUZZ_CHECK(cell.is_record() && cell.field_count() == cell.schema().fields.size());
      uint64_t n = 1;
      for (uint64_t i = 0; i < cell.field_count(); ++i) n += Visit(cell.field(i));
      return n;
    }
  }
  return 0;
}

uint64_t CheckTable(const rest::ResultTable& t) {
  FUZZ_CHECK(t.num_columns() == t.schema().size());
  uint64_t n = 0;
  for (size_t c = 0; c < t.num_columns(); ++c) {
    CheckColumn(t.column(c), t.schema()[c], t.num_rows());
    for (uint64_t r = 0; r < t.num_rows(); ++r) n += Visit(t.At(r, c));
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t pick = data[0] % (kSchemaCount + 1);
  const std::string input(vbq::fuzz::AsText(data + 1, size - 1));

  rest::ResultTable table;
  if (pick < kSchemaCount) table.SetSchema(FixedSchema(pick));
  rest::PageParser parser;
  std::string page = input;
  auto info = parser.Parse(page, table);
  if (!info) {
    FUZZ_CHECK(!info.error().str().empty());
    return 0;
  }
  FUZZ_CHECK(page == input);
  FUZZ_CHECK(info->rows_in_page == table.num_rows());
  if (!table.has_schema()) FUZZ_CHECK(table.num_rows() == 0);
  const uint64_t visited = CheckTable(table);

  // The same page again: the schema is kept and the rows are appended.
  const rest::Schema schema = table.schema();
  auto again = parser.Parse(page, table);
  FUZZ_CHECK(again.has_value() && again->rows_in_page == info->rows_in_page);
  FUZZ_CHECK(table.num_rows() == 2 * info->rows_in_page && table.schema().size() == schema.size());
  FUZZ_CHECK(CheckTable(table) == 2 * visited);
  return 0;
}
