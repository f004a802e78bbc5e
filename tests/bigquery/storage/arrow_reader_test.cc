// Arrow record batches into result columns: the same cells as the REST
// pages give, bytes from an independent Arrow writer, hostile bytes.
#include "bigquery/storage/arrow_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "bigquery/storage/lz4.h"
#include "frame/arrow_format.h"
#include "google_endpoint/bigquery_sql.h"
#include "google_endpoint/storage_arrow.h"

namespace vbq::bigquery::storage {
namespace {

using rest::Bitmap;
using rest::Cell;
using rest::Column;
using rest::ResultTable;

// ---- Helpers ----------------------------------------------------------------

void ExpectSameBits(const Bitmap& a, const Bitmap& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (uint64_t i = 0; i < a.size(); ++i) ASSERT_EQ(a.Get(i), b.Get(i)) << what << " bit " << i;
}

// Every buffer equal, doubles bit for bit (NaN included).
void ExpectSameColumn(const Column& a, const Column& b, const std::string& what) {
  ASSERT_EQ(a.physical, b.physical) << what;
  ASSERT_EQ(a.repeated, b.repeated) << what;
  ExpectSameBits(a.list_valid, b.list_valid, what + " list_valid");
  EXPECT_EQ(a.list_offsets, b.list_offsets) << what;
  ExpectSameBits(a.valid, b.valid, what + " valid");
  EXPECT_EQ(a.ints, b.ints) << what;
  ASSERT_EQ(a.floats.size(), b.floats.size()) << what;
  for (size_t i = 0; i < a.floats.size(); ++i) {
    EXPECT_EQ(std::memcmp(&a.floats[i], &b.floats[i], sizeof(double)), 0)
        << what << " float " << i << ": " << a.floats[i] << " vs " << b.floats[i];
  }
  EXPECT_EQ(a.bools, b.bools) << what;
  EXPECT_EQ(a.text_offsets, b.text_offsets) << what;
  EXPECT_EQ(a.text, b.text) << what;
  ASSERT_EQ(a.children.size(), b.children.size()) << what;
  for (size_t i = 0; i < a.children.size(); ++i)
    ExpectSameColumn(a.children[i], b.children[i], what + "." + std::to_string(i));
}

void ExpectSameTable(const ResultTable& a, const ResultTable& b) {
  ASSERT_EQ(a.num_rows(), b.num_rows());
  ASSERT_EQ(a.num_columns(), b.num_columns());
  for (size_t i = 0; i < a.num_columns(); ++i) ExpectSameColumn(a.column(i), b.column(i), a.schema()[i].name);
}

ResultTable FromRest(const json::Json& schema, const std::vector<json::Json>& rows) {
  json::Json page = {
      {"jobComplete", true}, {"schema", schema}, {"rows", rows}, {"totalRows", std::to_string(rows.size())}};
  std::string text = page.dump();
  ResultTable t;
  rest::PageParser parser;
  auto info = parser.Parse(text, t);
  EXPECT_TRUE(info) << info.error().str();
  return t;
}

// Each batch into its own table, joined in order as parallel streams are.
ResultTable FromArrow(const ResultTable& rest, const google_endpoint::StorageArrowTable& arrow, bool per_batch_tables) {
  auto reader = ArrowReader::Create(rest.schema(), arrow.schema);
  EXPECT_TRUE(reader) << reader.error().str();
  ResultTable out;
  out.SetSchema(rest.schema());
  std::vector<ResultTable> parts;
  for (const auto& batch : arrow.batches) {
    ResultTable& into = per_batch_tables ? parts.emplace_back() : out;
    if (per_batch_tables) into.SetSchema(rest.schema());
    auto n = reader->ReadBatch(batch.message, batch.rows, into);
    EXPECT_TRUE(n) << n.error().str();
    if (n) {
      EXPECT_EQ(*n, static_cast<uint64_t>(batch.rows));
    }
    if (!per_batch_tables && &batch == &arrow.batches.front()) ArrowReader::Reserve(out, arrow.total_rows);
  }
  if (!per_batch_tables) return out;
  auto joined = JoinTables(std::move(parts));
  EXPECT_TRUE(joined) << joined.error().str();
  return joined ? std::move(*joined) : ResultTable();
}

// REST pages and Arrow batches of the same rows give the same columns, for
// every batch size, with and without compression, read into one table or
// joined from per-batch tables.
void ExpectArrowMatchesRest(const json::Json& schema, const std::vector<json::Json>& rows) {
  ResultTable rest = FromRest(schema, rows);
  ASSERT_EQ(rest.num_rows(), rows.size());
  for (size_t per_batch : {size_t{1}, size_t{2}, size_t{37}, rows.size() + 1}) {
    for (bool lz4 : {false, true}) {
      for (bool joined : {false, true}) {
        SCOPED_TRACE(fmt::format("rows per batch {}, lz4 {}, joined {}", per_batch, lz4, joined));
        auto arrow = google_endpoint::EncodeArrow(schema, rows, per_batch, lz4);
        ASSERT_TRUE(arrow) << arrow.error().str();
        EXPECT_EQ(arrow->total_rows, static_cast<int64_t>(rows.size()));
        ExpectSameTable(rest, FromArrow(rest, *arrow, joined));
      }
    }
  }
}

json::Json Row(std::vector<json::Json> cells) {
  json::Json f = json::Json::array();
  for (auto& c : cells) f.push_back({{"v", std::move(c)}});
  return {{"f", std::move(f)}};
}

// ---- Same cells as the REST path --------------------------------------------

TEST(ArrowReader, AllTypesSampleTableEqualsTheRestPages) {
  auto engine = google_endpoint::bq::Engine::Create("demo-proj", true);
  ASSERT_TRUE(engine) << engine.error().str();
  auto result = (*engine)->Run("SELECT * FROM samples.all_types ORDER BY id",
                               google_endpoint::bq::TableRef{"demo-proj", "samples", ""}, false);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->rows.size(), 3u);
  ExpectArrowMatchesRest(result->schema, result->rows);
}

TEST(ArrowReader, EdgeValuesEqualTheRestPages) {
  auto schema_or = json::Parse(R"({"fields":[
    {"name":"num","type":"NUMERIC"}, {"name":"big","type":"BIGNUMERIC"},
    {"name":"t","type":"TIME"}, {"name":"dt","type":"DATETIME"}, {"name":"iv","type":"INTERVAL"},
    {"name":"rt","type":"RANGE","rangeElementType":{"type":"TIMESTAMP"}},
    {"name":"rdt","type":"RANGE","rangeElementType":{"type":"DATETIME"}},
    {"name":"by","type":"BYTES"}, {"name":"f","type":"FLOAT"}]})");
  ASSERT_TRUE(schema_or) << schema_or.error().str();
  const json::Json schema = *schema_or;
  // Decimals past 2^53 or at scale 38 take the exact-text path.
  const std::vector<std::vector<json::Json>> cells = {
      {"0", "0", "00:00:00", "0001-01-01T00:00:00", "0-0 0 0:0:0", "[UNBOUNDED, UNBOUNDED)",
       "[2024-01-01T00:00:00, UNBOUNDED)", "", "0"},
      {"-0.000000001", "-0.00000000000000000000000000000000000001", "23:59:59.999999", "1969-12-31T23:59:59.999999",
       "-0-11 -45 -67:16:23.987654", "[-1, 1704067200000000)", "[UNBOUNDED, 9999-12-31T23:59:59.999999)", "/w==", "-0"},
      {"9007199254740993", "9007199254740993", "12:00:00.000001", "2024-02-29T12:34:56.500000",
       "10000-0 3660000 -2562047:47:15.999999999", nullptr, nullptr, "AAE=", "1.7976931348623157E308"},
      {"99999999999999999999999999999.999999999",
       "578960446186580977117854925043439539266.34992332820282019728792003956564819967", nullptr, nullptr,
       "1-2 3 4:5:6.000000001", nullptr, nullptr, "AAEC", "5e-324"},
      {"-99999999999999999999999999999.999999999",
       "-578960446186580977117854925043439539266.34992332820282019728792003956564819968", nullptr, nullptr, nullptr,
       nullptr, nullptr, nullptr, "-Infinity"},
      {"0.1", "3.14159265358979323846264338327950288419", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "NaN"},
  };
  std::vector<json::Json> rows;
  for (const auto& r : cells) rows.push_back(Row(r));
  ExpectArrowMatchesRest(schema, rows);
  // A time part past what month-day-nano holds is refused, not wrapped.
  rows.push_back(Row({nullptr, nullptr, nullptr, nullptr, "0-0 0 87840000:0:0", nullptr, nullptr, nullptr, nullptr}));
  auto arrow = google_endpoint::EncodeArrow(schema, rows, 10, false);
  ASSERT_FALSE(arrow);
  EXPECT_NE(arrow.error().str().find("87840000"), std::string::npos) << arrow.error().str();
}

TEST(ArrowReader, ManyRowsWithNullsAndNestingEqualTheRestPages) {
  const json::Json schema = json::Parse(R"({"fields":[
    {"name":"n","type":"INTEGER"}, {"name":"x","type":"FLOAT"}, {"name":"s","type":"STRING"},
    {"name":"ts","type":"TIMESTAMP"}, {"name":"b","type":"BOOLEAN"}, {"name":"num","type":"NUMERIC"},
    {"name":"d","type":"DATE"}, {"name":"tags","type":"STRING","mode":"REPEATED"},
    {"name":"rec","type":"RECORD","fields":[{"name":"k","type":"STRING"},{"name":"v","type":"FLOAT","mode":"REPEATED"},
      {"name":"in","type":"RECORD","fields":[{"name":"z","type":"INTEGER"}]}]},
    {"name":"recs","type":"RECORD","mode":"REPEATED","fields":[{"name":"a","type":"INTEGER"}]}]})")
                                .value();
  std::mt19937 rng(7);
  auto maybe = [&](json::Json v) { return rng() % 4 == 0 ? json::Json(nullptr) : v; };
  std::vector<json::Json> rows;
  for (int i = 0; i < 300; ++i) {
    json::Json tags = json::Json::array();
    for (unsigned k = rng() % 3; k > 0; --k) tags.push_back({{"v", fmt::format("t{}", rng() % 100)}});
    json::Json vals = json::Json::array();
    for (unsigned k = rng() % 3; k > 0; --k) vals.push_back({{"v", fmt::format("{}", (rng() % 1000) / 8.0)}});
    json::Json in = maybe(json::Json{{"f", json::Json::array({{{"v", maybe(std::to_string(i))}}})}});
    json::Json rec = maybe(
        json::Json{{"f", json::Json::array({{{"v", maybe("k" + std::to_string(i))}}, {{"v", vals}}, {{"v", in}}})}});
    json::Json recs = json::Json::array();
    for (unsigned k = rng() % 3; k > 0; --k) recs.push_back({{"v", {{"f", json::Json::array({{{"v", maybe("1")}}})}}}});
    rows.push_back(Row({maybe(std::to_string(i * 1000003LL - 7)), maybe(fmt::format("{}", i * 0.25)),
                        maybe(fmt::format("row-{}", i)), maybe(std::to_string(1704067200000000LL + i)),
                        maybe(i % 2 == 0 ? "true" : "false"), maybe(fmt::format("{}.{:02d}", i, i % 100)),
                        maybe(fmt::format("2024-03-{:02d}", i % 28 + 1)), tags, rec, recs}));
  }
  ExpectArrowMatchesRest(schema, rows);
}

// One reader serves every stream at once, each into its own table.
TEST(ArrowReader, OneReaderServesParallelStreams) {
  const json::Json schema = json::Parse(R"({"fields":[{"name":"n","type":"INTEGER"},{"name":"s","type":"STRING"},
    {"name":"l","type":"FLOAT","mode":"REPEATED"}]})")
                                .value();
  std::vector<json::Json> rows;
  for (int i = 0; i < 400; ++i) {
    rows.push_back(Row({std::to_string(i), i % 3 == 0 ? json::Json(nullptr) : json::Json(fmt::format("s{}", i)),
                        json::Json::array({{{"v", "1.5"}}})}));
  }
  ResultTable rest = FromRest(schema, rows);
  auto arrow = google_endpoint::EncodeArrow(schema, rows, 50, true).value();
  auto reader = ArrowReader::Create(rest.schema(), arrow.schema).value();
  constexpr size_t kStreams = 4;  // each a contiguous run of batches, as the endpoint splits them
  const size_t per_stream = (arrow.batches.size() + kStreams - 1) / kStreams;
  std::vector<ResultTable> parts(kStreams);
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (size_t s = 0; s < kStreams; ++s) {
    parts[s].SetSchema(rest.schema());
    threads.emplace_back([&, s] {
      for (size_t b = s * per_stream; b < std::min(arrow.batches.size(), (s + 1) * per_stream); ++b) {
        if (!reader.ReadBatch(arrow.batches[b].message, arrow.batches[b].rows, parts[s])) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures, 0);
  ExpectSameTable(rest, JoinTables(std::move(parts)).value());
}

// ---- Bytes from an independent writer ---------------------------------------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Render(const Cell& c) {
  if (c.is_list()) {
    if (c.null()) return "null";
    std::string out = "[";
    for (uint64_t i = 0; i < c.size(); ++i) out += (i ? "," : "") + Render(c.element(i));
    return out + "]";
  }
  if (c.null()) return "null";
  if (c.is_record()) {
    std::string out = "{";
    for (uint64_t i = 0; i < c.field_count(); ++i) out += (i ? "," : "") + Render(c.field(i));
    return out + "}";
  }
  switch (c.physical()) {
    case rest::Physical::kInt64:
    case rest::Physical::kTimestamp:
      return std::to_string(c.int64());
    case rest::Physical::kFloat64:
      return fmt::format("{}", c.float64());
    case rest::Physical::kBool:
      return c.boolean() ? "true" : "false";
    default:
      return std::string(c.text());
  }
}

std::string F(const char* decimal_text) { return fmt::format("{}", std::strtod(decimal_text, nullptr)); }

TEST(ArrowReader, StreamFromAnotherWriterDecodesToTheRestCells) {
  // Made by make_arrow_fixtures.mjs with the apache-arrow package.
  std::string stream = ReadFile(VBQ_ARROW_TESTDATA "/peer_types.arrow");
  ASSERT_FALSE(stream.empty());
  auto schema_msg = frame::arrow::ReadMessage(stream);
  ASSERT_TRUE(schema_msg) << schema_msg.error().str();
  std::string schema_bytes = stream.substr(0, schema_msg->size);
  std::string rest_of_stream = stream.substr(schema_msg->size);
  auto batch_msg = frame::arrow::ReadMessage(rest_of_stream);
  ASSERT_TRUE(batch_msg) << batch_msg.error().str();
  std::string batch_bytes = rest_of_stream.substr(0, batch_msg->size);

  auto schema = rest::ParseSchemaText(R"({"fields":[
    {"name":"i","type":"INTEGER"}, {"name":"f","type":"FLOAT"}, {"name":"b","type":"BOOLEAN"},
    {"name":"s","type":"STRING"}, {"name":"by","type":"BYTES"}, {"name":"num","type":"NUMERIC"},
    {"name":"big","type":"BIGNUMERIC"}, {"name":"d","type":"DATE"}, {"name":"t","type":"TIME"},
    {"name":"ts","type":"TIMESTAMP"}, {"name":"dt","type":"DATETIME"}, {"name":"arr","type":"INTEGER","mode":"REPEATED"},
    {"name":"rec","type":"RECORD","fields":[{"name":"x","type":"INTEGER"},{"name":"y","type":"STRING"}]},
    {"name":"r","type":"RANGE","rangeElementType":{"type":"DATE"}}]})");
  ASSERT_TRUE(schema) << schema.error().str();
  auto reader = ArrowReader::Create(*schema, schema_bytes);
  ASSERT_TRUE(reader) << reader.error().str();
  ResultTable t;
  t.SetSchema(*schema);
  auto n = reader->ReadBatch(batch_bytes, 3, t);
  ASSERT_TRUE(n) << n.error().str();

  const std::vector<std::vector<std::string>> want = {
      {"1", "null", "-9223372036854775808"},
      {"0.1", "nan", "-inf"},
      {"true", "false", "null"},
      {"héllo", "null", ""},
      {"AAEC/w==", "/w==", "null"},
      {F("123.456"), F("-0.000000001"), F("-99999999999999999999999999999.999999999")},
      {F("1e-38"), F("1e38"), "null"},
      {"2024-01-02", "0001-01-01", "9999-12-31"},
      {"12:34:56.789000", "00:00:00", "23:59:59.999999"},
      {"1704067200123456", "-1", "null"},
      {"2024-01-02T03:04:05.123456", "0001-01-01T00:00:00", "null"},
      {"[7,-8]", "[]", "[]"},  // a null array reads as the empty one REST sends
      {"null", "{6,six}", "{null,null}"},
      {"[2024-01-01, UNBOUNDED)", "[UNBOUNDED, 2025-01-01)", "null"},
  };
  ASSERT_EQ(t.num_rows(), 3u);
  for (size_t col = 0; col < want.size(); ++col) {
    for (uint64_t row = 0; row < 3; ++row) {
      EXPECT_EQ(Render(t.At(row, col)), want[col][row]) << (*schema)[col].name << " row " << row;
    }
  }
}

// ---- Schema checks and hostile bytes ----------------------------------------

struct Encoded {
  rest::Schema schema;
  google_endpoint::StorageArrowTable arrow;
};

Encoded Encode(std::string_view schema_text, const std::vector<json::Json>& rows, bool lz4 = false) {
  auto schema_json = json::Parse(schema_text).value();
  auto arrow = google_endpoint::EncodeArrow(schema_json, rows, 100, lz4);
  EXPECT_TRUE(arrow) << arrow.error().str();
  return {rest::ParseSchemaText(schema_text).value(), std::move(*arrow)};
}

TEST(ArrowReader, SchemaThatDoesNotMatchTheResultIsRefused) {
  auto arrow = Encode(R"({"fields":[{"name":"a","type":"INTEGER"},{"name":"r","type":"RECORD","fields":[
                          {"name":"x","type":"STRING"}]},{"name":"l","type":"DATE","mode":"REPEATED"}]})",
                      {})
                   .arrow;
  const struct {
    const char* schema;
    const char* error;
  } cases[] = {
      {R"({"fields":[{"name":"a","type":"FLOAT"},{"name":"r","type":"RECORD","fields":[{"name":"x","type":"STRING"}]},
           {"name":"l","type":"DATE","mode":"REPEATED"}]})",
       "does not hold BigQuery FLOAT"},
      {R"({"fields":[{"name":"b","type":"INTEGER"},{"name":"r","type":"RECORD","fields":[{"name":"x","type":"STRING"}]},
           {"name":"l","type":"DATE","mode":"REPEATED"}]})",
       "Arrow field \"a\""},
      {R"({"fields":[{"name":"a","type":"INTEGER"},{"name":"r","type":"RECORD","fields":[{"name":"x","type":"BYTES"}]},
           {"name":"l","type":"DATE","mode":"REPEATED"}]})",
       "r.x"},
      {R"({"fields":[{"name":"a","type":"INTEGER"},{"name":"r","type":"RECORD","fields":[{"name":"x","type":"STRING"}]},
           {"name":"l","type":"DATE"}]})",
       "does not hold BigQuery DATE"},
      {R"({"fields":[{"name":"a","type":"INTEGER"},{"name":"r","type":"RECORD","fields":[{"name":"x","type":"STRING"}]}]})",
       "3 fields"},
  };
  for (const auto& c : cases) {
    auto schema = rest::ParseSchemaText(c.schema).value();
    auto reader = ArrowReader::Create(schema, arrow.schema);
    ASSERT_FALSE(reader) << c.schema;
    EXPECT_NE(reader.error().str().find(c.error), std::string::npos) << reader.error().str();
  }
  // A batch where the schema message belongs is refused too.
  auto schema = rest::ParseSchemaText(R"({"fields":[{"name":"a","type":"INTEGER"}]})").value();
  auto one = Encode(R"({"fields":[{"name":"a","type":"INTEGER"}]})", {Row({"1"})});
  EXPECT_FALSE(ArrowReader::Create(schema, one.arrow.batches[0].message));
}

TEST(ArrowReader, BatchesOfAnotherShapeOrCountAreRefused) {
  const char* ints = R"({"fields":[{"name":"a","type":"INTEGER"}]})";
  auto good = Encode(ints, {Row({"1"}), Row({"2"})});
  auto reader = ArrowReader::Create(good.schema, good.arrow.schema).value();
  ResultTable t;
  t.SetSchema(good.schema);
  // The stated row count must agree.
  EXPECT_FALSE(reader.ReadBatch(good.arrow.batches[0].message, 3, t));
  // A string column's batch (three buffers) under an integer schema.
  auto strings = Encode(R"({"fields":[{"name":"a","type":"STRING"}]})", {Row({"x"})});
  EXPECT_FALSE(reader.ReadBatch(strings.arrow.batches[0].message, -1, t));
  // The schema message where a batch belongs.
  EXPECT_FALSE(reader.ReadBatch(good.arrow.schema, -1, t));
  // A table of another schema.
  ResultTable other;
  other.SetSchema(strings.schema);
  EXPECT_FALSE(reader.ReadBatch(good.arrow.batches[0].message, -1, other));
  EXPECT_FALSE(AppendTable(t, std::move(other)).ok());
  EXPECT_EQ(t.num_rows(), 0u);
}

// Every truncation and every single-byte change of real messages either
// decodes or fails cleanly (the sanitizer builds catch any stray read).
TEST(ArrowReader, TruncatedAndCorruptedMessagesFailCleanly) {
  auto engine = google_endpoint::bq::Engine::Create("demo-proj", true);
  ASSERT_TRUE(engine);
  auto result = (*engine)->Run("SELECT * FROM samples.all_types ORDER BY id",
                               google_endpoint::bq::TableRef{"demo-proj", "samples", ""}, false);
  ASSERT_TRUE(result);
  auto schema = rest::ParseSchema(result->schema).value();
  for (bool lz4 : {false, true}) {
    auto arrow = google_endpoint::EncodeArrow(result->schema, result->rows, 3, lz4).value();
    auto reader = ArrowReader::Create(schema, arrow.schema).value();
    const std::string& batch = arrow.batches[0].message;
    for (size_t len = 0; len < batch.size(); ++len) {
      ResultTable t;
      t.SetSchema(schema);
      EXPECT_FALSE(reader.ReadBatch(batch.substr(0, len), -1, t)) << "truncated to " << len;
    }
    for (size_t len = 0; len < arrow.schema.size(); ++len) {
      EXPECT_FALSE(ArrowReader::Create(schema, arrow.schema.substr(0, len))) << "schema truncated to " << len;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
        std::string bad = batch;
        bad[i] = static_cast<char>(bad[i] ^ flip);
        ResultTable t;
        t.SetSchema(schema);
        (void)reader.ReadBatch(bad, -1, t);
      }
    }
    for (size_t i = 0; i < arrow.schema.size(); ++i) {
      std::string bad = arrow.schema;
      bad[i] = static_cast<char>(bad[i] ^ 0xFF);
      (void)ArrowReader::Create(schema, bad);
    }
  }
}

// A message whose header type is set but whose header is missing.
std::string HeaderlessMessage(arrowfb::MessageHeader type) {
  flatbuffers::FlatBufferBuilder b;
  frame::arrow::FinishMessage(b, type, 0, 0);
  auto meta = frame::arrow::Bytes(b);
  std::string out(frame::arrow::FramedMetadataSize(meta.size()), '\0');
  frame::arrow::WriteFramedMetadata(out.data(), meta);
  return out;
}

TEST(ArrowReader, MessagesWithoutTheirHeaderAreRefused) {
  auto enc = Encode(R"({"fields":[{"name":"a","type":"INTEGER"}]})", {Row({"1"})});
  EXPECT_FALSE(ArrowReader::Create(enc.schema, HeaderlessMessage(arrowfb::MessageHeader::Schema)));
  auto reader = ArrowReader::Create(enc.schema, enc.arrow.schema).value();
  ResultTable t;
  t.SetSchema(enc.schema);
  EXPECT_FALSE(reader.ReadBatch(HeaderlessMessage(arrowfb::MessageHeader::RecordBatch), -1, t));
}

TEST(ArrowReader, UnalignedPayloadsDecode) {
  auto enc = Encode(R"({"fields":[{"name":"s","type":"STRING"}]})", {Row({"abc"}), Row({nullptr})});
  // Protobuf bytes have no alignment guarantee.
  std::string shifted_schema = " " + enc.arrow.schema;
  auto reader = ArrowReader::Create(enc.schema, std::string_view(shifted_schema).substr(1));
  ASSERT_TRUE(reader) << reader.error().str();
  std::string shifted = " " + enc.arrow.batches[0].message;
  ResultTable t;
  t.SetSchema(enc.schema);
  ASSERT_TRUE(reader->ReadBatch(std::string_view(shifted).substr(1), 2, t));
  EXPECT_EQ(Render(t.At(0, 0)), "abc");
  EXPECT_EQ(Render(t.At(1, 0)), "null");
}

TEST(ArrowReader, InvalidUtf8IsRefused) {
  // A one-byte string whose byte becomes a lone continuation byte.
  auto text = Encode(R"({"fields":[{"name":"s","type":"STRING"}]})", {Row({"A"})});
  std::string batch = text.arrow.batches[0].message;
  size_t at = batch.rfind('A');
  ASSERT_NE(at, std::string::npos);
  batch[at] = static_cast<char>(0x80);
  auto reader = ArrowReader::Create(text.schema, text.arrow.schema).value();
  ResultTable t;
  t.SetSchema(text.schema);
  auto n = reader.ReadBatch(batch, 1, t);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().str().find("UTF-8"), std::string::npos);
}

TEST(ArrowReader, BuffersExpandOnlyToWhatTheirValuesNeed) {
  auto ints = Encode(R"({"fields":[{"name":"n","type":"INTEGER"}]})", {}, true);
  auto reader = ArrowReader::Create(ints.schema, ints.arrow.schema).value();
  const struct {
    int64_t rows;
    uint64_t stated;
    std::string_view error;
  } cases[] = {
      // Refused from the stated size, before any memory is taken.
      {10, uint64_t{1} << 30, "states 1073741824 bytes where its 10 values need at most 128"},
      {10, uint64_t{16} << 30, "states 17179869184 bytes where its 10 values need at most 128"},
      // Within what 50,000,000 values need, past what one message may hold.
      {50'000'000, 80 * (uint64_t{4} << 20), "the record batch expands past 268435456 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stated);
    auto batch = google_endpoint::HostileInt64Batch(c.rows, c.stated).value();
    ResultTable t;
    t.SetSchema(ints.schema);
    ArrowReader::Scratch scratch;
    auto n = reader.ReadBatch(batch, c.rows, t, &scratch);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().str().find(c.error), std::string::npos) << n.error().str();
    for (const std::string& b : scratch.buffers) EXPECT_LT(b.capacity(), size_t{1} << 20);
  }
}

TEST(ArrowReader, AnOutsizedBatchLeavesNoLargeScratchAndPresizingIsBounded) {
  auto text = Encode(R"({"fields":[{"name":"s","type":"STRING"}]})",
                     {Row({std::string(40 << 20, 'x')}), Row({"y"})}, true);
  auto reader = ArrowReader::Create(text.schema, text.arrow.schema).value();
  ResultTable t;
  t.SetSchema(text.schema);
  ArrowReader::Reserve(t, 4'000'000);
  ArrowReader::Scratch scratch;
  ASSERT_TRUE(reader.ReadBatch(text.arrow.batches[0].message, 2, t, &scratch));
  for (const std::string& b : scratch.buffers) EXPECT_LE(b.capacity(), size_t{32} << 20);
  // Four million rows like these would be 80 TB; what is reserved stays
  // near the fixed cap.
  ArrowReader::Reserve(t, 4'000'000);
  EXPECT_LT(t.column(0).text.capacity(), size_t{128} << 20);
  EXPECT_EQ(t.column(0).text.size(), (size_t{40} << 20) + 1);
}

// ---- LZ4 and bitmaps --------------------------------------------------------

TEST(Lz4Frame, DecompressesOnlyWhatTheFrameHolds) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += fmt::format("value {} ", i % 97);
  auto frame = Lz4FrameCompress(data).value();
  ASSERT_LT(frame.size(), data.size());
  EXPECT_EQ(Lz4FrameDecompress(frame, data.size()).value(), data);
  EXPECT_EQ(Lz4FrameDecompress(Lz4FrameCompress("").value(), 0).value(), "");
  const struct {
    std::string frame;
    size_t size;
  } bad[] = {
      {frame, data.size() - 1},                          // holds more than stated
      {frame, data.size() + 1},                          // holds less
      {frame.substr(0, frame.size() / 2), data.size()},  // truncated
      {frame + "x", data.size()},                        // trailing bytes
      {"not an lz4 frame at all", 10},
      {frame, size_t{1} << 40},  // a size no frame of this length can reach
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(Lz4FrameDecompress(c.frame, c.size)) << c.size;
    // The context kept for the next frame carries nothing of a failed one.
    EXPECT_EQ(Lz4FrameDecompress(frame, data.size()).value(), data) << c.size;
  }
}

TEST(Bitmap, BulkAppendsEqualBitByBitPushes) {
  std::vector<uint8_t> src(40);
  std::mt19937 rng(3);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  for (uint64_t prefix : {0, 1, 63, 64, 65, 130}) {
    for (uint64_t first : {0, 3, 8, 61}) {
      for (uint64_t n : {0, 1, 7, 64, 65, 200}) {
        Bitmap want, got;
        for (uint64_t i = 0; i < prefix; ++i) {
          want.Push(i % 3 == 0);
          got.Push(i % 3 == 0);
        }
        for (uint64_t i = 0; i < n; ++i) want.Push(((src[(first + i) >> 3] >> ((first + i) & 7)) & 1) != 0);
        got.Append(src.data(), first, n);
        ExpectSameBits(want, got, fmt::format("prefix {} first {} n {}", prefix, first, n));
        // A run of equal bits, then another bitmap appended.
        for (uint64_t i = 0; i < n; ++i) want.Push(true);
        got.PushRun(true, n);
        Bitmap tail;
        for (uint64_t i = 0; i < prefix; ++i) tail.Push(i % 5 == 0);
        for (uint64_t i = 0; i < prefix; ++i) want.Push(i % 5 == 0);
        got.Append(tail);
        ExpectSameBits(want, got, fmt::format("runs: prefix {} first {} n {}", prefix, first, n));
      }
    }
  }
}

}  // namespace
}  // namespace vbq::bigquery::storage
