// Fuzz target for Storage Read API Arrow messages read into column storage.
// Input: one byte picking the result schema, a 4-byte little-endian length,
// that many bytes of schema message, then the record batch message.
//
// Holds: no crash; a failure is an error value; after a batch is read every
// column's buffers agree with each other and with the row count, every cell
// can be read, and joining the table with a copy of itself doubles it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bigquery/rest/result_table.h"
#include "bigquery/rest/schema.h"
#include "bigquery/storage/arrow_reader.h"
#include "fuzz_util.h"

namespace {

namespace rest = vbq::bigquery::rest;
using rest::Physical;

constexpr const char* kSchemas[] = {
    // The types of tests/bigquery/storage/testdata/peer_types.arrow.
    R"({"fields":[{"name":"i","type":"INTEGER"},{"name":"f","type":"FLOAT"},{"name":"b","type":"BOOLEAN"},
      {"name":"s","type":"STRING"},{"name":"by","type":"BYTES"},{"name":"num","type":"NUMERIC"},
      {"name":"big","type":"BIGNUMERIC"},{"name":"d","type":"DATE"},{"name":"t","type":"TIME"},
      {"name":"ts","type":"TIMESTAMP"},{"name":"dt","type":"DATETIME"},{"name":"arr","type":"INTEGER","mode":"REPEATED"},
      {"name":"rec","type":"RECORD","fields":[{"name":"x","type":"INTEGER"},{"name":"y","type":"STRING"}]},
      {"name":"r","type":"RANGE","rangeElementType":{"type":"DATE"}}]})",
    // Nested and repeated records, intervals, ranges of instants.
    R"({"fields":[{"name":"rec","type":"RECORD","mode":"REPEATED","fields":[
        {"name":"a","type":"INTEGER"},{"name":"v","type":"FLOAT","mode":"REPEATED"},
        {"name":"in","type":"RECORD","fields":[{"name":"z","type":"TIMESTAMP"}]}]},
      {"name":"iv","type":"INTERVAL"},{"name":"rt","type":"RANGE","rangeElementType":{"type":"TIMESTAMP"}}]})",
    R"({"fields":[{"name":"s","type":"STRING"}]})",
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

void CheckColumn(const rest::Column& c, const rest::FieldSchema& f, uint64_t entries) {
  FUZZ_CHECK(c.physical == rest::PhysicalOf(f.type) && c.repeated == f.repeated);
  uint64_t slots = entries;
  if (c.repeated) {
    FUZZ_CHECK(c.list_valid.size() == entries && c.list_offsets.size() == entries + 1);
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
      uint64_t n = 1;
      for (uint64_t i = 0; i < cell.field_count(); ++i) n += Visit(cell.field(i));
      return n;
    }
  }
  return 0;
}

uint64_t CheckTable(const rest::ResultTable& t) {
  uint64_t n = 0;
  for (size_t c = 0; c < t.num_columns(); ++c) {
    CheckColumn(t.column(c), t.schema()[c], t.num_rows());
    for (uint64_t r = 0; r < t.num_rows(); ++r) n += Visit(t.At(r, c));
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const rest::Schema& schema = FixedSchema(data[0] % kSchemaCount);
  uint32_t schema_len;
  std::memcpy(&schema_len, data + 1, 4);
  if (schema_len > size - 5) return 0;
  // Fresh copies: the reader must cope with any alignment and must not
  // read past either payload.
  const std::string schema_bytes(vbq::fuzz::AsText(data + 5, schema_len));
  const std::string batch_bytes(vbq::fuzz::AsText(data + 5 + schema_len, size - 5 - schema_len));

  auto reader = vbq::bigquery::storage::ArrowReader::Create(schema, schema_bytes);
  if (!reader) {
    FUZZ_CHECK(!reader.error().str().empty());
    return 0;
  }
  rest::ResultTable table;
  table.SetSchema(schema);
  auto rows = reader->ReadBatch(batch_bytes, -1, table);
  if (!rows) {
    FUZZ_CHECK(!rows.error().str().empty());
    return 0;
  }
  FUZZ_CHECK(*rows == table.num_rows());
  const uint64_t visited = CheckTable(table);

  rest::ResultTable copy;
  copy.SetSchema(schema);
  FUZZ_CHECK(reader->ReadBatch(batch_bytes, static_cast<int64_t>(*rows), copy).has_value());
  std::vector<rest::ResultTable> parts;
  parts.push_back(std::move(table));
  parts.push_back(std::move(copy));
  auto joined = vbq::bigquery::storage::JoinTables(std::move(parts));
  FUZZ_CHECK(joined.has_value() && joined->num_rows() == 2 * *rows);
  FUZZ_CHECK(CheckTable(*joined) == 2 * visited);
  return 0;
}
