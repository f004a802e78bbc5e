// The REST client against a scripted HTTP server on loopback that answers
// in the service's wire format and records every request.
#include "bigquery/rest/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "bigquery/fake_bigquery.h"
#include "googleapi/errors.h"

namespace vbq::bigquery::rest {
namespace {

using json::Json;

using testing::FakeBigQuery;
using testing::Recorded;
using testing::Reply;

// Builds a client aimed at the fake's loopback endpoint with backoffs of one to four milliseconds,
// so that retry and poll loops in the tests finish quickly. attempts becomes max_attempts and
// defaults to 2. The project is fixed at demo-proj, which every expected request path below
// repeats.
Client NewClient(const FakeBigQuery& fake, int attempts = 2) {
  auto http = httpclient::New();
  EXPECT_TRUE(http);
  ClientOptions o;
  o.endpoint = fake.endpoint();
  o.max_attempts = attempts;
  o.retry_backoff = std::chrono::milliseconds(1);
  o.poll_backoff = std::chrono::milliseconds(1);
  o.max_poll_backoff = std::chrono::milliseconds(4);
  o.query_retry_backoff = std::chrono::milliseconds(2);
  return Client("demo-proj", *http, o);
}

// Shared two-column schema: a nullable INTEGER n and a nullable TIMESTAMP ts, matching the cells
// that Rows writes.
const char* kSchema = R"({"fields":[{"name":"n","type":"INTEGER","mode":"NULLABLE"},
  {"name":"ts","type":"TIMESTAMP","mode":"NULLABLE"}]})";

// Returns a JSON array of rows for the half-open range [from, to). Row i holds n = i as a string
// and one fixed timestamp. For example, Rows(2, 4) gives two rows with n "2" and "3", and from ==
// to gives "[]".
std::string Rows(int from, int to) {
  std::string out = "[";
  for (int i = from; i < to; ++i) {
    // The comma goes before every row but the first, so the array stays valid JSON for any length.
    if (i > from) out += ",";
    // The timestamp is in the integer-microsecond form the client asks for with useInt64Timestamp,
    // so tests compare timestamp_micros against it unchanged.
    out += R"({"f":[{"v":")" + std::to_string(i) + R"("},{"v":"1704067200123456"}]})";
  }
  return out + "]";
}

// An answer whose jobComplete is false and which names the job and its location, so the client has
// to keep polling that job.
std::string Incomplete(const std::string& job, const std::string& location) {
  return R"({"kind":"bigquery#queryResponse","jobReference":{"projectId":"demo-proj","jobId":")" + job +
         R"(","location":")" + location + R"("},"jobComplete":false})";
}

// Builds the service's error envelope with a single errors entry. The tests read the code, the
// message and the reason back out of the GoogleAPIError that the client makes from it.
std::string ErrorEnvelope(int code, const std::string& reason, const std::string& message) {
  return Json{{"error",
               {{"code", code},
                {"message", message},
                {"status", "X"},
                {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})}}}}
      .dump();
}

TEST(Client, PollsUntilCompleteAndReadsEveryPage) {
  // The callback sees each recorded request and its index n, counted from 0 for the first request,
  // and returns the reply for it.
  FakeBigQuery fake([](const Recorded& r, size_t n) -> Reply {
    if (r.method == "POST") return {200, Incomplete("job_1", "EU")};
    // Result pages carry no billing, slot or timing statistics: the job does.
    if (r.path.ends_with("/jobs/job_1")) {
      // The jobs.get answer is the only source of the statistics checked below. Its numbers arrive
      // as JSON strings and must come out as integers.
      return {200, R"({"jobReference":{"projectId":"demo-proj","jobId":"job_1","location":"EU"},
        "status":{"state":"DONE"},"statistics":{"creationTime":"1000","startTime":"1100","endTime":"1750",
        "query":{"totalBytesProcessed":"640","totalBytesBilled":"10485760","totalSlotMs":"33","cacheHit":false}}})"};
    }
    const std::string token = r.Param("pageToken");
    // The first two polls find the job still running.
    if (token.empty() && n <= 2) return {200, Incomplete("job_1", "EU")};
    std::string head = R"({"kind":"bigquery#getQueryResultsResponse","jobComplete":true,"totalRows":"5","schema":)" +
                       std::string(kSchema) + ",";
    // Pages of uneven size; the end is known only from the missing token.
    if (token.empty()) return {200, head + R"("pageToken":"p/2","rows":)" + Rows(0, 2) + "}"};
    if (token == "p/2") return {200, head + R"("pageToken":"p3","rows":)" + Rows(2, 4) + "}"};
    // Any other token gets the last page, which has no pageToken, so the read ends with 5 rows in
    // 3 pages.
    return {200, head + R"("rows":)" + Rows(4, 5) + "}"};
  });
  Client c = NewClient(fake);
  // The client's default of US is set, but the query's own EU must win, as the body and poll
  // checks below assert.
  c.SetLocation("US");
  QueryConfig cfg{.query = "SELECT n, ts FROM t",
                  .location = "EU",
                  .labels = {{"x-dashboard-uid", "abc"}, {"x-panel-id", "2"}},
                  .maximum_bytes_billed = 5000000000};
  auto res = c.Query(Context::Background(), cfg);
  ASSERT_TRUE(res) << res.error().str();
  ASSERT_EQ(res->num_rows(), 5u);
  for (uint64_t r = 0; r < 5; ++r) {
    EXPECT_EQ(res->At(r, 0).int64(), static_cast<int64_t>(r));
    EXPECT_EQ(res->At(r, 1).timestamp_micros(), 1704067200123456);
  }
  // pages counts result pages (three here), not requests: the POST and the two incomplete polls
  // add nothing to it.
  EXPECT_EQ(res->pages, 3);
  EXPECT_EQ(res->job.job_id, "job_1");
  const QueryStats& st = res->stats;
  EXPECT_EQ(st.job.job_id, "job_1");
  EXPECT_EQ(st.bytes_processed, 640);
  EXPECT_EQ(st.bytes_billed, 10485760);
  EXPECT_EQ(st.slot_ms, 33);
  EXPECT_EQ(st.cache_hit, false);
  EXPECT_EQ(st.creation_time, 1000);
  EXPECT_EQ(st.end_time, 1750);
  EXPECT_EQ(st.total_rows, 5u);

  auto reqs = fake.requests();
  // The jobs.get for statistics comes after the first complete page and before the later pages, so
  // it sits at index 4 between the third poll and the p/2 request.
  ASSERT_EQ(reqs.size(), 7u);  // query, 3 polls, the job, 2 more pages
  EXPECT_EQ(reqs[4].path, "/bigquery/v2/projects/demo-proj/jobs/job_1");
  // Removing the jobs.get leaves the POST at 0, the three polls at 1 to 3 and the later pages at 4
  // and 5. The loop and the token checks below rely on these indexes.
  reqs.erase(reqs.begin() + 4);
  EXPECT_EQ(reqs[0].path, "/bigquery/v2/projects/demo-proj/queries");
  Json body = reqs[0].Body();
  EXPECT_EQ(body["query"], "SELECT n, ts FROM t");
  ASSERT_TRUE(body.contains("useLegacySql"));
  EXPECT_EQ(body["useLegacySql"], false);
  EXPECT_EQ(body["location"], "EU");
  EXPECT_EQ(body["labels"], (Json{{"x-dashboard-uid", "abc"}, {"x-panel-id", "2"}}));
  EXPECT_EQ(body["maximumBytesBilled"], "5000000000");
  EXPECT_EQ(body["formatOptions"]["useInt64Timestamp"], true);
  // Every jobs.query body must carry a requestId; the retry and cancellation tests below compare
  // these ids between requests.
  EXPECT_FALSE(body["requestId"].get<std::string>().empty());
  // Each poll and page request, not just the first, goes to getQueryResults for job_1 with the
  // job's location and the int64 timestamp option.
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].path, "/bigquery/v2/projects/demo-proj/queries/job_1");
    EXPECT_EQ(reqs[i].Param("location"), "EU");
    EXPECT_EQ(reqs[i].Param("formatOptions.useInt64Timestamp"), "true");
  }
  EXPECT_EQ(reqs[4].Param("pageToken"), "p/2");
  EXPECT_EQ(reqs[5].Param("pageToken"), "p3");
}

// The first jobs.query answer is already complete and has no pageToken, and the client makes that
// one request only: no polls and no jobs.get. With only a query set, the body takes the client's
// location and leaves out maximumBytesBilled and labels.
TEST(Client, FastPathAndDefaults) {
  FakeBigQuery fake([](const Recorded&, size_t) -> Reply {
    return {200, R"({"kind":"bigquery#queryResponse","jobComplete":true,"totalRows":"0","schema":)" +
                     std::string(kSchema) +
                     R"(,"jobReference":{"projectId":"demo-proj","jobId":"j","location":"US"}})"};
  });
  Client c = NewClient(fake);
  c.SetLocation("asia-northeast1");
  auto res = c.Query(Context::Background(), {.query = "SELECT 1"});
  ASSERT_TRUE(res) << res.error().str();
  EXPECT_EQ(res->num_rows(), 0u);
  // Zero rows still give a table with both schema columns.
  EXPECT_EQ(res->table.num_columns(), 2u);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  Json body = reqs[0].Body();
  EXPECT_EQ(body["location"], "asia-northeast1");  // the client's default
  EXPECT_FALSE(body.contains("maximumBytesBilled"));
  EXPECT_FALSE(body.contains("labels"));
  EXPECT_EQ(body["useLegacySql"], false);
}

// Each case answers every request with the same error envelope. The reason, not the status,
// decides how many requests are made: 403 accessDenied stops after one while 403 rateLimitExceeded
// makes five, and 400 invalidQuery stops while 400 jobRateLimitExceeded makes five.
TEST(Client, ErrorEnvelopesBecomeGoogleAPIErrors) {
  struct {
    int code;
    const char* reason;
    const char* message;
    size_t attempts;  // passing failures start the query again (4 times), with a new request id
  } cases[] = {
      {400, "invalidQuery", "Syntax error: Expected end of input but got identifier \"FORM\" at [1:10]", 1},
      {403, "accessDenied", "Access Denied: Project demo-proj: User does not have permission", 1},
      {403, "quotaExceeded", "Quota exceeded: Your project exceeded quota for free query bytes scanned", 1},
      {404, "notFound", "Not found: Dataset demo-proj:missing_ds", 1},
      {500, "backendError", "Backend error", 5},
      {403, "rateLimitExceeded", "Exceeded rate limits: too many concurrent queries for this project", 5},
      {400, "jobRateLimitExceeded", "Exceeded rate limits: too many table update operations", 5},
      {500, "internalError", "Internal error", 5},
  };
  for (const auto& tc : cases) {
    // The reply captures tc by reference. Each case builds a fresh fake and client, so its request
    // count starts at zero.
    FakeBigQuery fake([&](const Recorded&, size_t) -> Reply {
      return {tc.code, ErrorEnvelope(tc.code, tc.reason, tc.message)};
    });
    Client c = NewClient(fake, 2);
    auto res = c.Query(Context::Background(), {.query = "SELECT 1"});
    ASSERT_FALSE(res);
    // As gives null unless the error is a GoogleAPIError, hence the ASSERT before api is used.
    const auto* api = As<googleapi::GoogleAPIError>(res.error());
    ASSERT_NE(api, nullptr) << res.error().str();
    EXPECT_EQ(api->code(), tc.code);
    EXPECT_EQ(api->api_message(), tc.message);
    ASSERT_EQ(api->errors().size(), 1u);
    EXPECT_EQ(api->errors()[0].reason, tc.reason);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), tc.attempts) << tc.reason;
    std::set<std::string> ids;
    // Collecting the requestIds in a set shows that each attempt sent a distinct id: the set's
    // size must equal the number of requests.
    for (const auto& r : reqs) ids.insert(r.Body()["requestId"].get<std::string>());
    EXPECT_EQ(ids.size(), tc.attempts) << tc.reason;
  }
  // A body that is no envelope keeps the status and the body.
  FakeBigQuery html([](const Recorded&, size_t) -> Reply { return {502, "<html>bad gateway</html>"}; });
  // With one attempt the 502 is seen once. The HTML body cannot be read as an envelope, yet the
  // error is still a GoogleAPIError holding the raw status and body.
  auto res = NewClient(html, 1).Query(Context::Background(), {.query = "SELECT 1"});
  ASSERT_FALSE(res);
  const auto* api = As<googleapi::GoogleAPIError>(res.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code(), 502);
  EXPECT_EQ(api->body(), "<html>bad gateway</html>");
}

// The first jobs.query fails with a 503 backendError and the second succeeds. The client reports
// that single retry through on_retry, with the reason and the retry number counted from 1, and in
// stats.retries.
TEST(Client, RetryStartsAgainWithANewRequestIdAndSucceeds) {
  FakeBigQuery fake([](const Recorded&, size_t n) -> Reply {
    if (n == 0) return {503, ErrorEnvelope(503, "backendError", "try again")};
    return {200, R"({"jobComplete":true,"totalRows":"1","schema":)" + std::string(kSchema) + R"(,"rows":)" +
                     Rows(7, 8) + "}"};
  });
  std::vector<std::string> told;
  QueryConfig cfg{.query = "SELECT 1"};
  // The third parameter, the wait before the retry, is not used here.
  cfg.on_retry = [&](const std::string& reason, int retry, std::chrono::milliseconds) {
    told.push_back(reason + "#" + std::to_string(retry));
  };
  auto res = NewClient(fake, 3).Query(Context::Background(), cfg);
  ASSERT_TRUE(res) << res.error().str();
  EXPECT_EQ(res->At(0, 0).int64(), 7);
  EXPECT_EQ(res->stats.retries, 1);
  EXPECT_EQ(told, std::vector<std::string>{"backendError#1"});
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The repeat starts the query again with a new requestId rather than resending the first, unlike
  // the cancellation case further down, which keeps one id.
  EXPECT_NE(reqs[0].Body()["requestId"], reqs[1].Body()["requestId"]);
}

// The only answer claims 3 rows but carries 2 and no pageToken. The client must fail with both
// counts instead of returning the 2 rows as a short result.
TEST(Client, LostRowsAreAnErrorNotAShortResult) {
  FakeBigQuery fake([](const Recorded&, size_t) -> Reply {
    return {200, R"({"jobComplete":true,"totalRows":"3","schema":)" + std::string(kSchema) + R"(,"rows":)" +
                     Rows(0, 2) + R"(,"jobReference":{"projectId":"demo-proj","jobId":"j"}})"};
  });
  auto res = NewClient(fake).Query(Context::Background(), {.query = "SELECT 1"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().str(), "bigquery: read 2 result rows, the service reported 3");
}

// The POST answer is complete with two rows and the token p2. Every page request then answers with
// no rows and the same p2, and the client must stop at the first such repeat.
TEST(Client, RepeatedPageTokenWithoutRowsEndsTheRead) {
  FakeBigQuery fake([](const Recorded& r, size_t n) -> Reply {
    std::string head = R"({"jobComplete":true,"totalRows":"4","schema":)" + std::string(kSchema) +
                       R"(,"jobReference":{"projectId":"demo-proj","jobId":"j"},)";
    if (r.method == "POST") return {200, head + R"("pageToken":"p2","rows":)" + Rows(0, 2) + "}"};
    // Without the guard the client would ask for the same page forever;
    // the fake gives up after a few requests so that such a fault fails.
    if (n > 6) return {500, ErrorEnvelope(500, "backendError", "too many requests")};
    return {200, head + R"("pageToken":"p2","rows":[]})"};
  });
  auto res = NewClient(fake, 1).Query(Context::Background(), {.query = "SELECT n, ts FROM t"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().str(), "bigquery: the service repeated page token p2 without rows");
  // The query, the page, and the job's statistics for the error frame.
  ASSERT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(fake.requests()[2].path, "/bigquery/v2/projects/demo-proj/jobs/j");
  // The error is a QueryStatsError whose stats name job j, so a caller can read statistics even
  // from a failed read.
  ASSERT_NE(As<QueryStatsError>(res.error()), nullptr);
  EXPECT_EQ(As<QueryStatsError>(res.error())->stats().job.job_id, "j");
}

// Pages after the first carry a row cap derived from the first page's bytes
// per row; the job's polls carry none, and the rows are those of reading the
// service's own pages.
TEST(Client, LaterPagesAskForARowCapFromTheFirstPage) {
  constexpr int kTotal = 13;
  const std::string head = R"({"jobComplete":true,"totalRows":"13","schema":)" + std::string(kSchema) +
                           R"(,"jobReference":{"projectId":"demo-proj","jobId":"j","location":"EU"},)";
  // Rows from start on, at most max_results of them (all without a cap).
  auto page = [&](int start, std::optional<int> max_results) {
    // end is clamped to kTotal, and the token "r<end>" names the next start row; the last page has
    // none. For example, page(0, 4) holds rows 0 to 3 with token r4, and page(4, nullopt) holds
    // rows 4 to 12 with no token.
    const int end = max_results ? std::min(kTotal, start + *max_results) : kTotal;
    std::string token = end < kTotal ? R"("pageToken":"r)" + std::to_string(end) + R"(",)" : "";
    return head + token + R"("rows":)" + Rows(start, end) + "}";
  };
  // The job finishes on its first poll, whose answer holds 4 rows.
  const std::string first = page(0, 4);
  struct Case {
    size_t page_bytes;
    std::string cap;  // expected maxResults of later pages; empty: none
    size_t pages;
  };
  // Traced with 4 rows in the first page. A page_bytes equal to the first page's whole size
  // expects a cap of 4, giving pages of 4, 4, 4 and 1 rows (4 pages). Just over half expects a cap
  // of 2, giving 4, 2, 2, 2, 2 and 1 rows (6 pages). Zero expects no cap, so the second page holds
  // the other 9 rows (2 pages).
  const std::vector<Case> cases = {{first.size(), "4", 4}, {first.size() / 2 + 1, "2", 6}, {0, "", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_bytes);
    FakeBigQuery fake([&](const Recorded& r, size_t) -> Reply {
      // The POST answer is incomplete, so the first page comes back on the first poll, which is
      // the request the test requires to carry no maxResults.
      if (r.method == "POST") return {200, Incomplete("j", "EU")};
      const std::string token = r.Param("pageToken");
      if (token.empty()) return {200, first};
      const std::string cap = r.Param("maxResults");
      // The start row is read back from the token, and any maxResults the client sent bounds the
      // page, so the page sizes follow the client's cap exactly.
      return {200, page(std::stoi(token.substr(1)), cap.empty() ? std::nullopt : std::optional(std::stoi(cap)))};
    });
    auto http = httpclient::New();
    ASSERT_TRUE(http);
    ClientOptions o;
    o.endpoint = fake.endpoint();
    o.poll_backoff = std::chrono::milliseconds(1);
    // Only page_bytes varies between cases; max_attempts and the retry backoffs keep their
    // ClientOptions defaults.
    o.page_bytes = c.page_bytes;
    auto res = Client("demo-proj", *http, o).Query(Context::Background(), {.query = "SELECT n, ts FROM t"});
    ASSERT_TRUE(res) << res.error().str();
    ASSERT_EQ(res->num_rows(), static_cast<uint64_t>(kTotal));
    for (uint64_t r = 0; r < kTotal; ++r) EXPECT_EQ(res->At(r, 0).int64(), static_cast<int64_t>(r));
    EXPECT_EQ(res->pages, static_cast<int>(c.pages));
    auto reqs = fake.requests();
    // The POST, the poll that returns the first page, the jobs.get at index 2, then one request
    // per later page: pages + 2 in all.
    ASSERT_EQ(reqs.size(), c.pages + 2);  // and the job's statistics after the poll
    EXPECT_EQ(reqs[2].path, "/bigquery/v2/projects/demo-proj/jobs/j");
    reqs.erase(reqs.begin() + 2);
    EXPECT_EQ(reqs[1].Param("pageToken"), "");
    EXPECT_EQ(reqs[1].Param("maxResults"), "");
    // Every later page must carry the same cap as a decimal string; an expected cap that is empty
    // means the parameter is absent.
    for (size_t i = 2; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].Param("maxResults"), c.cap) << i;
  }
}

// With a reader for the rest, a complete first answer with more pages is
// read for its members only (its text cells here hold JSON syntax, its
// members come in any order and layout); the reader sees the schema and no
// rows. When it declines, the pages start again at the first row and
// every row comes once, in order.
TEST(Client, AReaderForTheRestGetsNoFirstPageRowsAndDecliningRereadsFromTheStart) {
  constexpr int kTotal = 7;
  const Json schema = Json::parse(R"({"fields":[{"name":"n","type":"INTEGER","mode":"NULLABLE"},
    {"name":"s","type":"STRING","mode":"NULLABLE"}]})");
  // Each STRING cell holds text that looks like the closing of a row, the rows member and an
  // escaped quote, so only a real JSON parse can tell the cell from the structure around it.
  auto text_of = [](int i) { return "]},\"rows\":[{\\\"" + std::to_string(i); };
  auto rows = [&](int from, int to) {
    Json out = Json::array();
    for (int i = from; i < to; ++i) {
      out.push_back({{"f", Json::array({{{"v", std::to_string(i)}}, {{"v", text_of(i)}}})}});
    }
    return out;
  };
  // A complete page of rows [from, to) for job j, with token "r<to>" unless to reaches kTotal.
  auto answer = [&](int from, int to) {
    Json a = {{"jobComplete", true},
              {"totalRows", std::to_string(kTotal)},
              {"schema", schema},
              {"jobReference", {{"projectId", "demo-proj"}, {"jobId", "j"}}},
              {"rows", rows(from, to)}};
    if (to < kTotal) a["pageToken"] = "r" + std::to_string(to);
    return a;
  };
  // Later pages hold two rows; the first answer holds four.
  auto later = [&](const Recorded& r) -> Reply {
    const std::string token = r.Param("pageToken");
    const int from = token.empty() ? 0 : std::stoi(token.substr(1));
    return {200, answer(from, std::min(kTotal, from + 2)).dump()};
  };
  Json first = answer(0, 4);
  // rest is the first answer without its rows, used to splice the rows member into different
  // positions and layouts.
  Json rest = first;
  rest.erase("rows");
  struct Case {
    std::string name;
    std::string first;  // the jobs.query answer
    bool accept;        // the reader reads the whole result
    bool whole;         // the first answer is the whole result
  };
  // "rows first" drops rest's opening brace and puts rows ahead of the other members. "rows last,
  // spaced" cuts the closing newline and brace from the two-space dump and appends rows with a
  // space before the colon. "whole result" holds every row and no token.
  const std::vector<Case> cases = {
      {"rows first", R"({"rows":)" + first["rows"].dump() + "," + rest.dump().substr(1), false, false},
      {"rows last, spaced",
       rest.dump(2).substr(0, rest.dump(2).size() - 2) + ",\n  \"rows\" :\n " + first["rows"].dump(1) + "\n}", false,
       false},
      {"indented", first.dump(2), false, false},
      {"reader accepts", first.dump(), true, false},
      {"whole result", answer(0, kTotal).dump(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This fake's callback takes only the request, without the index.
    FakeBigQuery fake([&](const Recorded& r) -> Reply { return r.method == "POST" ? Reply{200, c.first} : later(r); });
    int calls = 0;
    QueryConfig cfg{.query = "SELECT n, s FROM t"};
    // The reader is handed the job and the result to fill. True means it has read the whole
    // result, false declines and leaves the reading to the client, and a failure ends the query.
    cfg.read_rest = [&](const Context&, const JobReference& job, QueryResult& result) -> Result<bool> {
      ResultTable& table = result.table;
      ++calls;
      EXPECT_EQ(job.job_id, "j");
      EXPECT_TRUE(table.has_schema());
      EXPECT_EQ(table.num_columns(), 2u);
      EXPECT_EQ(table.num_rows(), 0u);
      // On decline the table must still be empty, so the client's own reads can restart at row 0
      // without duplicating rows.
      if (!c.accept) return false;
      // On accept the reader fills the table itself, parsing one answer that holds all seven rows
      // into the table that already carries the schema.
      std::string all = answer(0, kTotal).dump();
      PageParser p;
      auto parsed = p.Parse(all, table);
      if (!parsed) return Fail(parsed.error());
      return true;
    };
    auto res = NewClient(fake).Query(Context::Background(), cfg);
    ASSERT_TRUE(res) << res.error().str();
    // A complete answer without a pageToken needs no reader, so the reader is never called for it.
    EXPECT_EQ(calls, c.whole ? 0 : 1);
    ASSERT_EQ(res->num_rows(), static_cast<uint64_t>(kTotal));
    for (int r = 0; r < kTotal; ++r) {
      EXPECT_EQ(res->At(r, 0).int64(), r);
      EXPECT_EQ(res->At(r, 1).text(), text_of(r));
    }
    auto reqs = fake.requests();
    // When the reader accepts or the first answer is whole, the jobs.query is the only request.
    if (c.accept || c.whole) {
      EXPECT_EQ(reqs.size(), 1u);
      continue;
    }
    // Pages of two rows from the first row: the first answer's token is
    // never followed.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[1].Param("pageToken"), "");
    // For i = 2, 3 and 4 the expected tokens are r2, r4 and r6. The token r4 from the first answer
    // is never used, and reqs[1] restarts without a token.
    for (size_t i = 2; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].Param("pageToken"), "r" + std::to_string(2 * (i - 1)));
  }
}

// Pages are read one ahead of the parse; the order, the single request per
// page and the outcome must be those of reading them one by one.
TEST(Client, PagesReadAheadKeepOrderAndFailures) {
  const std::string head = R"({"jobComplete":true,"totalRows":"12","schema":)" + std::string(kSchema) +
                           R"(,"jobReference":{"projectId":"demo-proj","jobId":"j"},)";
  // Page i (0-based) holds rows [2i, 2i+2); its successor's token is "t<i+1>".
  auto page = [&](int i, int last) {
    // Only page last lacks a token. With last = 5, pages 0 to 5 hold rows 0 to 11 and name the
    // successor tokens t1 to t5.
    std::string token = i < last ? R"("pageToken":"t)" + std::to_string(i + 1) + R"(",)" : "";
    return head + token + R"("rows":)" + Rows(2 * i, 2 * i + 2) + "}";
  };
  struct Case {
    std::string name;
    // The answer to the request for page i >= 1; empty: the plain page.
    std::function<std::optional<Reply>(int)> fault;
    std::string error;  // empty: the read succeeds
  };
  const std::vector<Case> cases = {
      {"plain", [](int) { return std::nullopt; }, ""},
      {"a failing page",
       [](int i) {
         // Page 3's request fails with a backendError; with a single attempt the query must fail
         // and show the page's message.
         return i == 3 ? std::optional<Reply>({500, ErrorEnvelope(500, "backendError", "page lost")}) : std::nullopt;
       },
       "page lost"},
      {"a page that is not JSON while the next is in flight",
       [](int i) {
         // Page 2 is cut off inside the rows array, with no delay. The failure must be the parse
         // error of page 2 even while the next page may already be requested.
         return i == 2 ? std::optional<Reply>({200, "{\"rows\": [", 0}) : std::nullopt;
       },
       "malformed result page"},
      {"a slow page",
       [](int i) {
         // Page 4 gets its normal body, but its answer is held back by the third member; the
         // result must be the same as without the delay.
         return i == 4 ? std::optional<Reply>({200, "", 150}) : std::nullopt;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBigQuery fake([&](const Recorded& r, size_t) -> Reply {
      if (r.method == "POST") return {200, page(0, 5)};
      const std::string token = r.Param("pageToken");
      // Tokens are "t<i>", and substr(1) drops the letter to get the page index. Every GET here
      // carries a token, since page 0 comes from the POST.
      const int i = std::stoi(token.substr(1));
      if (auto f = c.fault(i)) {
        // A fault with an empty body keeps the plain page and changes only the status or the
        // delay.
        if (f->body.empty()) f->body = page(i, 5);
        return *f;
      }
      return {200, page(i, 5)};
    });
    // One attempt, so a failing page is not asked for again.
    auto res = NewClient(fake, 1).Query(Context::Background(), {.query = "SELECT n, ts FROM t"});
    if (!c.error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().str().find(c.error), std::string::npos) << res.error().str();
      continue;
    }
    ASSERT_TRUE(res) << res.error().str();
    ASSERT_EQ(res->num_rows(), 12u);
    for (uint64_t r = 0; r < 12; ++r) EXPECT_EQ(res->At(r, 0).int64(), static_cast<int64_t>(r));
    EXPECT_EQ(res->pages, 6);
    std::vector<std::string> tokens;
    for (const auto& r : fake.requests()) {
      if (r.method == "GET") tokens.push_back(r.Param("pageToken"));
    }
    // The GETs carry t1 to t5 once each and in order: reading ahead never asks for a page twice or
    // out of turn.
    EXPECT_EQ(tokens, (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));
  }
}

// The token read ahead from the bytes is only a guess: decoys in row values
// or nested objects, and escaped tokens, never change what is read.
TEST(Client, PageTokenGuessesNeverChangeTheResult) {
  // head ends after the schema with a comma. Each first answer below supplies the rest, including
  // the real pageToken p/2.
  const std::string head = R"({"jobComplete":true,"totalRows":"4","schema":{"fields":[)"
                           R"({"name":"n","type":"INTEGER","mode":"NULLABLE"},)"
                           R"({"name":"s","type":"STRING","mode":"NULLABLE"}]},)";
  // "cell" hides the member's name in row values, "nested" puts a decoy key inside jobReference
  // before the real one, and "escaped" writes the slash as \/, which only a full parse turns back
  // into p/2.
  const std::vector<std::pair<std::string, std::string>> firsts = {
      // A cell holding the member's name, quoted and unquoted.
      {"cell", R"("jobReference":{"projectId":"demo-proj","jobId":"j"},"rows":[{"f":[{"v":"0"},{"v":"pageToken"}]},)"
               R"({"f":[{"v":"1"},{"v":"\"pageToken\":\"decoy\""}]}],"pageToken":"p/2"})"},
      // The same key in a nested object before the real one.
      {"nested", R"("jobReference":{"projectId":"demo-proj","jobId":"j","pageToken":"decoy"},"pageToken":"p/2",)"
                 R"("rows":[{"f":[{"v":"0"},{"v":"a"}]},{"f":[{"v":"1"},{"v":"b"}]}]})"},
      // An escaped token: only the full parse decodes it.
      {"escaped", R"("jobReference":{"projectId":"demo-proj","jobId":"j"},"pageToken":"p\/2",)"
                  R"("rows":[{"f":[{"v":"0"},{"v":"a"}]},{"f":[{"v":"1"},{"v":"b"}]}]})"},
  };
  for (const auto& [name, first] : firsts) {
    SCOPED_TRACE(name);
    FakeBigQuery fake([&](const Recorded& r, size_t) -> Reply {
      if (r.method == "POST") return {200, head + first};
      // Any token but p/2 gets a 404, so a read that followed a wrong guess would fail. Success
      // with 2 pages and rows 0 to 3 shows the guess never decided what was read.
      if (r.Param("pageToken") != "p/2") return {404, ErrorEnvelope(404, "notFound", "no such page")};
      return {200, head + R"("rows":[{"f":[{"v":"2"},{"v":"c"}]},{"f":[{"v":"3"},{"v":"d"}]}]})"};
    });
    auto res = NewClient(fake, 1).Query(Context::Background(), {.query = "SELECT n, s FROM t"});
    ASSERT_TRUE(res) << res.error().str();
    ASSERT_EQ(res->num_rows(), 4u);
    for (uint64_t r = 0; r < 4; ++r) EXPECT_EQ(res->At(r, 0).int64(), static_cast<int64_t>(r));
    EXPECT_EQ(res->pages, 2);
  }
}

// A cell rendered with its kind, nulls and nesting, for comparing tables.
std::string Show(const Cell& c) {
  // Null is checked before the kind, so a null cell of any type, list or record included, prints
  // as "null".
  if (c.null()) return "null";
  // Lists and records recurse, with a comma after each element, so an empty list prints "[]" and
  // stays distinct from null.
  if (c.is_list()) {
    std::string out = "[";
    for (uint64_t i = 0; i < c.size(); ++i) out += Show(c.element(i)) + ",";
    return out + "]";
  }
  if (c.is_record()) {
    std::string out = "{";
    for (uint64_t i = 0; i < c.field_count(); ++i) out += Show(c.field(i)) + ",";
    return out + "}";
  }
  // Scalars get a one-letter kind prefix, so the integer 1 and the string "1" render differently.
  // Every other physical kind falls to the text form.
  switch (c.physical()) {
    case Physical::kInt64: return "i" + std::to_string(c.int64());
    case Physical::kTimestamp: return "t" + std::to_string(c.timestamp_micros());
    case Physical::kFloat64: return fmt::format("f{}", c.float64());
    case Physical::kBool: return c.boolean() ? "true" : "false";
    default: return "s" + std::string(c.text());
  }
}

// Many pages of uneven sizes and every kind of column, read by the client
// (pages parsed side by side), equal the same pages parsed one after
// another into one table, row for row; a bad cell on a late page fails the
// whole read.
TEST(Client, PagesParsedSideBySideEqualOneAtATime) {
  constexpr int kPages = 37;
  const Json schema = Json::parse(R"({"fields":[{"name":"n","type":"INTEGER"},{"name":"x","type":"FLOAT"},
    {"name":"b","type":"BOOLEAN"},{"name":"ts","type":"TIMESTAMP"},{"name":"s","type":"STRING"},
    {"name":"tags","type":"STRING","mode":"REPEATED"},
    {"name":"r","type":"RECORD","fields":[{"name":"k","type":"INTEGER"},{"name":"v","type":"STRING"}]}]})");
  // Page sizes run from 1 to 23 rows in an uneven order: page 0 has 1 row, page 1 has 8, page 2
  // has 15, page 3 has 22 and page 4 has 6.
  auto rows_of = [](int page) { return 1 + (page * 7) % 23; };
  int total = 0;
  for (int p = 0; p < kPages; ++p) total += rows_of(p);
  // A page starts at the sum of the earlier pages' sizes, so row numbers run on across pages. n is
  // null when i % 4 == 0, tags has i % 3 elements, and r is null when i % 5 == 0. s is null when i
  // % 6 == 0 and otherwise holds i % 17 copies of one letter, which is empty when i % 17 == 0.
  auto page = [&](int p, int bad_page) {
    int from = 0;
    for (int q = 0; q < p; ++q) from += rows_of(q);
    Json rows = Json::array();
    for (int i = from; i < from + rows_of(p); ++i) {
      auto v = [](Json x) { return Json{{"v", std::move(x)}}; };
      Json tags = Json::array();
      for (int t = 0; t < i % 3; ++t) tags.push_back(v("t" + std::to_string(i + t)));
      Json rec = i % 5 == 0 ? Json(nullptr) : Json{{"f", Json::array({v(std::to_string(-i)), v("v" + std::to_string(i))})}};
      rows.push_back({{"f", Json::array({v(i % 4 == 0 ? Json(nullptr) : Json(std::to_string(i))),
                                         v(std::to_string(i) + ".25"), v(i % 2 ? "true" : "false"),
                                         v(std::to_string(1704067200000000LL + i)),
                                         v(i % 6 == 0 ? Json(nullptr) : Json(std::string(i % 17, 'a' + i % 26))),
                                         v(tags), v(rec)})}});
    }
    // On the bad page the last row's n becomes "12x", which cannot be read as an INTEGER.
    if (p == bad_page) rows.back()["f"][0]["v"] = "12x";
    Json a = {{"jobComplete", true}, {"totalRows", std::to_string(total)}, {"schema", schema},
              {"jobReference", {{"projectId", "demo-proj"}, {"jobId", "j"}}}, {"rows", rows}};
    // Every page but the last names its successor as "t<p+1>", which the fake parses back into the
    // page index.
    if (p + 1 < kPages) a["pageToken"] = "t" + std::to_string(p + 1);
    return a.dump();
  };
  // -1 matches no page and gives the clean run. kPages - 2 puts the bad cell on page 35, after
  // most pages have been read.
  for (int bad_page : {-1, kPages - 2}) {
    SCOPED_TRACE(bad_page);
    FakeBigQuery fake([&](const Recorded& r, size_t) -> Reply {
      if (r.method == "POST") return {200, page(0, bad_page)};
      return {200, page(std::stoi(r.Param("pageToken").substr(1)), bad_page)};
    });
    auto res = NewClient(fake, 1).Query(Context::Background(), {.query = "SELECT 1"});
    if (bad_page >= 0) {
      ASSERT_FALSE(res);
      // The error must quote the bad value.
      EXPECT_NE(res.error().str().find("\"12x\""), std::string::npos) << res.error().str();
      continue;
    }
    ASSERT_TRUE(res) << res.error().str();
    // The reference table: the same 37 pages parsed in order by one PageParser into one
    // ResultTable.
    ResultTable one;
    PageParser parser;
    for (int p = 0; p < kPages; ++p) {
      std::string bytes = page(p, -1);
      ASSERT_TRUE(parser.Parse(bytes, one));
    }
    EXPECT_EQ(res->pages, kPages);
    ASSERT_EQ(res->num_rows(), static_cast<uint64_t>(total));
    ASSERT_EQ(one.num_rows(), static_cast<uint64_t>(total));
    for (uint64_t r = 0; r < one.num_rows(); ++r) {
      for (size_t c = 0; c < one.num_columns(); ++c) {
        // Cells are compared through Show, so kind, nulls and nesting must match, not just the
        // text.
        ASSERT_EQ(Show(res->At(r, c)), Show(one.At(r, c))) << "row " << r << " column " << c;
      }
    }
  }
}

// The POST page names p2, and the p2 page names p3. The answer for p3 is held back 1500, so only
// the 200 deadline can end the query, and it must do so with kDeadlineExceeded in under 1000.
TEST(Client, CancellingWhilePagesAreReadAheadStopsAtOnce) {
  const std::string head = R"({"jobComplete":true,"totalRows":"6","schema":)" + std::string(kSchema) +
                           R"(,"jobReference":{"projectId":"demo-proj","jobId":"j"},)";
  FakeBigQuery fake([&](const Recorded& r, size_t) -> Reply {
    if (r.method == "POST") return {200, head + R"("pageToken":"p2","rows":)" + Rows(0, 2) + "}"};
    if (r.Param("pageToken") == "p2") return {200, head + R"("pageToken":"p3","rows":)" + Rows(2, 4) + "}"};
    // The page read ahead hangs.
    return {200, head + R"("rows":)" + Rows(4, 6) + "}", 1500};
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  auto res = NewClient(fake, 1).Query(ctx, {.query = "SELECT n, ts FROM t"});
  const auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kDeadlineExceeded)) << res.error().str();
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// True when any request is a POST to the job's cancel path with the given location parameter.
bool HasCancel(const std::vector<Recorded>& reqs, const std::string& job, const std::string& location) {
  for (const auto& r : reqs) {
    if (r.method == "POST" && r.path == "/bigquery/v2/projects/demo-proj/jobs/" + job + "/cancel" &&
        r.Param("location") == location) {
      return true;
    }
  }
  return false;
}

// Polls always find job_c incomplete, each GET held back 20, so only the context ends the query.
// Both an explicit cancel after 150 and a 150 deadline must give their own error kind and a
// jobs.cancel for job_c in its location.
TEST(Client, CancellingTheContextCancelsTheRunningJob) {
  for (bool use_deadline : {false, true}) {
    FakeBigQuery fake([](const Recorded& r, size_t) -> Reply {
      if (r.path.ends_with("/cancel")) return {200, R"({"kind":"bigquery#jobCancelResponse","job":{}})"};
      return {200, Incomplete("job_c", "asia-northeast1"), r.method == "GET" ? 20 : 0};
    });
    Client c = NewClient(fake);
    auto [ctx, cancel] = use_deadline ? WithTimeout(Context::Background(), std::chrono::milliseconds(150))
                                      : WithCancel(Context::Background());
    // In the deadline case the thread returns at once and the timeout ends the query.
    std::thread canceller([cancel = cancel, use_deadline] {
      if (use_deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      cancel();
    });
    auto res = c.Query(ctx, {.query = "SELECT SLEEP()"});
    canceller.join();
    cancel();
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), use_deadline ? kDeadlineExceeded : kCanceled)) << res.error().str();
    EXPECT_TRUE(HasCancel(fake.requests(), "job_c", "asia-northeast1"));
  }
}

TEST(Client, CancelledBeforeTheJobIsNamedStillCancelsIt) {
  // The first jobs.query is slow; the repeat with the same request id names
  // the job at once.
  FakeBigQuery fake([](const Recorded& r, size_t n) -> Reply {
    if (r.path.ends_with("/cancel")) return {200, R"({"kind":"bigquery#jobCancelResponse","job":{}})"};
    // The first jobs.query answer is held back 400, past the 100 deadline, so the context ends
    // before the client learns the job's name.
    return {200, Incomplete("job_q", "EU"), n == 0 ? 400 : 0};
  });
  Client c = NewClient(fake);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto res = c.Query(ctx, {.query = "SELECT 1", .location = "EU"});
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kDeadlineExceeded)) << res.error().str();
  auto reqs = fake.requests();
  EXPECT_TRUE(HasCancel(reqs, "job_q", "EU"));
  // Every jobs.query body shares one requestId: the repeat that learns the name is the same
  // request, unlike the fresh ids after failures above.
  std::set<std::string> ids;
  for (const auto& r : reqs) {
    if (r.path.ends_with("/queries")) ids.insert(r.Body()["requestId"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 1u);
}

// DryRun posts a job with dryRun set to /jobs rather than /queries and returns the job resource.
// Its time and byte statistics arrive as strings and are checked as integers.
TEST(Client, DryRunReturnsStatistics) {
  FakeBigQuery fake([](const Recorded&, size_t) -> Reply {
    return {200, R"({"kind":"bigquery#job","jobReference":{"projectId":"demo-proj","location":"US"},
      "configuration":{"dryRun":true,"labels":{"a":"b"}},"status":{"state":"DONE"},
      "statistics":{"creationTime":"1704067200123","startTime":"1704067200250","endTime":"1704067201900",
        "totalBytesProcessed":"20971520","query":{"statementType":"SELECT","totalBytesProcessed":"20971520",
        "cacheHit":false,"totalBytesProcessedAccuracy":"PRECISE",
        "referencedTables":[{"projectId":"demo-proj","datasetId":"sales","tableId":"orders"}],
        "schema":{"fields":[{"name":"name","type":"STRING"}]}}}})"};
  });
  Client c = NewClient(fake);
  // The config gives no location, so the job reference takes the client's US.
  c.SetLocation("US");
  auto job = c.DryRun(Context::Background(),
                      {.query = "SELECT name FROM sales.orders", .labels = {{"a", "b"}}, .maximum_bytes_billed = 10});
  ASSERT_TRUE(job) << job.error().str();
  EXPECT_EQ(job->status.state, "DONE");
  EXPECT_TRUE(job->dry_run);
  const JobStatistics& s = job->statistics;
  EXPECT_EQ(s.statement_type, "SELECT");
  EXPECT_EQ(s.total_bytes_processed, 20971520);
  EXPECT_FALSE(s.cache_hit);
  EXPECT_EQ(s.creation_time, 1704067200123);
  EXPECT_EQ(s.start_time, 1704067200250);
  EXPECT_EQ(s.end_time, 1704067201900);
  ASSERT_EQ(s.referenced_tables.size(), 1u);
  EXPECT_EQ(s.referenced_tables[0], (TableReference{"demo-proj", "sales", "orders"}));
  ASSERT_TRUE(s.schema);
  EXPECT_EQ((*s.schema)[0].name, "name");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/bigquery/v2/projects/demo-proj/jobs");
  Json body = reqs[0].Body();
  EXPECT_EQ(body["configuration"]["dryRun"], true);
  EXPECT_EQ(body["configuration"]["labels"], (Json{{"a", "b"}}));
  EXPECT_EQ(body["configuration"]["query"]["useLegacySql"], false);
  EXPECT_EQ(body["configuration"]["query"]["maximumBytesBilled"], "10");
  EXPECT_EQ(body["jobReference"]["location"], "US");
  // The request names no jobId; the answer's jobReference has none either.
  EXPECT_FALSE(body["jobReference"].contains("jobId"));
}

// The answer is a DONE job with an errorResult. GetJob returns it as a job with error_result set,
// while DryRun turns the same answer into a JobError carrying that result.
TEST(Client, FailedJobIsAJobError) {
  FakeBigQuery fake([](const Recorded&, size_t) -> Reply {
    return {200, R"({"jobReference":{"projectId":"demo-proj","jobId":"j9","location":"US"},
      "status":{"state":"DONE","errorResult":{"reason":"stopped","message":"Job execution was cancelled"}}})"};
  });
  auto job = NewClient(fake).GetJob(Context::Background(), {"demo-proj", "j9", "US"});
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->status.error_result);
  EXPECT_EQ(job->status.error_result->reason, "stopped");
  auto dry = NewClient(fake).DryRun(Context::Background(), {.query = "x"});
  ASSERT_FALSE(dry);
  ASSERT_NE(As<JobError>(dry.error()), nullptr);
  EXPECT_EQ(As<JobError>(dry.error())->result().reason, "stopped");
}

// Datasets come in three pages and tables in two. The middle datasets page lacks the datasets
// member and must count as empty rather than fail.
TEST(Client, ListsDatasetsAndTablesAcrossPages) {
  FakeBigQuery fake([](const Recorded& r, size_t) -> Reply {
    const std::string token = r.Param("pageToken");
    if (r.path.ends_with("/datasets")) {
      if (token.empty()) {
        return {200, R"({"kind":"bigquery#datasetList","nextPageToken":"d+2","datasets":[
          {"datasetReference":{"projectId":"demo-proj","datasetId":"a"},"location":"US"}]})"};
      }
      // A page may hold no datasets at all (the member is omitted).
      if (token == "d+2") return {200, R"({"kind":"bigquery#datasetList","nextPageToken":"d3"})"};
      return {200, R"({"datasets":[{"datasetReference":{"projectId":"demo-proj","datasetId":"b"},"location":"EU",
          "labels":{"env":"prod"}}]})"};
    }
    if (token.empty()) {
      return {200, R"({"totalItems":2,"nextPageToken":"t2","tables":[{"tableReference":{"projectId":"demo-proj",
          "datasetId":"a","tableId":"t1"},"type":"TABLE","timePartitioning":{"type":"DAY","field":"day"}}]})"};
    }
    return {200, R"({"totalItems":2,"tables":[{"tableReference":{"projectId":"demo-proj","datasetId":"a",
        "tableId":"v1"},"type":"VIEW"}]})"};
  });
  Client c = NewClient(fake);
  auto ds = c.ListDatasets(Context::Background(), "demo-proj");
  ASSERT_TRUE(ds) << ds.error().str();
  ASSERT_EQ(ds->size(), 2u);
  EXPECT_EQ((*ds)[0].dataset_id, "a");
  EXPECT_EQ((*ds)[1].dataset_id, "b");
  EXPECT_EQ((*ds)[1].location, "EU");
  EXPECT_EQ((*ds)[1].labels.at("env"), "prod");
  auto tables = c.ListTables(Context::Background(), "demo-proj", "a");
  ASSERT_TRUE(tables) << tables.error().str();
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].reference.table_id, "t1");
  ASSERT_TRUE((*tables)[0].time_partitioning);
  EXPECT_EQ((*tables)[0].time_partitioning->field, "day");
  EXPECT_EQ((*tables)[1].type, "VIEW");
  auto reqs = fake.requests();
  // Three dataset requests, then two table requests. The token d+2 must arrive with its plus sign
  // intact.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].Param("pageToken"), "d+2");
  EXPECT_EQ(reqs[4].path, "/bigquery/v2/projects/demo-proj/datasets/a/tables");
}

// Routes by the last path segment. ranged has range partitioning, missing gets a 404 envelope, and
// anything else gets the orders table with a nested repeated record, a RANGE column, time
// partitioning and clustering.
TEST(Client, TableMetadataWithNestedSchemaAndPartitioning) {
  FakeBigQuery fake([](const Recorded& r, size_t) -> Reply {
    if (r.path.ends_with("/ranged")) {
      return {200, R"({"tableReference":{"projectId":"demo-proj","datasetId":"sales","tableId":"ranged"},
        "schema":{"fields":[{"name":"bucket","type":"INTEGER"}]},
        "rangePartitioning":{"field":"bucket","range":{"start":"0","end":"100","interval":"10"}}})"};
    }
    if (r.path.ends_with("/missing")) return {404, ErrorEnvelope(404, "notFound", "Not found: Table x")};
    return {200, R"({"kind":"bigquery#table","tableReference":{"projectId":"demo-proj","datasetId":"sales",
      "tableId":"orders"},"type":"TABLE","location":"US","numRows":"1200","numBytes":"52428800",
      "schema":{"fields":[{"name":"id","type":"INTEGER","mode":"REQUIRED"},
        {"name":"day","type":"DATE"},
        {"name":"items","type":"RECORD","mode":"REPEATED","fields":[{"name":"sku","type":"STRING"},
          {"name":"tags","type":"STRING","mode":"REPEATED"},
          {"name":"price","type":"RECORD","fields":[{"name":"amount","type":"NUMERIC","precision":"10","scale":"2"}]}]},
        {"name":"span","type":"RANGE","rangeElementType":{"type":"DATE"}}]},
      "timePartitioning":{"type":"DAY","field":"day","expirationMs":"7776000000"},
      "requirePartitionFilter":true,"clustering":{"fields":["id"]}})"};
  });
  Client c = NewClient(fake);
  auto t = c.GetTable(Context::Background(), {"demo-proj", "sales", "orders"});
  ASSERT_TRUE(t) << t.error().str();
  // numRows arrives as a string.
  EXPECT_EQ(t->num_rows, 1200);
  ASSERT_EQ(t->schema.size(), 4u);
  EXPECT_TRUE(t->schema[0].required);
  const FieldSchema& items = t->schema[2];
  EXPECT_TRUE(items.repeated);
  ASSERT_EQ(items.fields.size(), 3u);
  EXPECT_TRUE(items.fields[1].repeated);
  EXPECT_EQ(items.fields[2].fields[0].name, "amount");
  EXPECT_EQ(items.fields[2].fields[0].precision, 10);
  EXPECT_EQ(t->schema[3].range_element_type, "DATE");
  ASSERT_TRUE(t->time_partitioning);
  EXPECT_EQ(t->time_partitioning->type, "DAY");
  // expirationMs exceeds 32 bits and must come out as a 64-bit value.
  EXPECT_EQ(t->time_partitioning->expiration_ms, 7776000000);
  EXPECT_TRUE(t->require_partition_filter);
  EXPECT_EQ(t->clustering_fields, std::vector<std::string>{"id"});

  auto r = c.GetTable(Context::Background(), {"demo-proj", "sales", "ranged"});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->range_partitioning);
  EXPECT_EQ(r->range_partitioning->end, 100);
  EXPECT_EQ(r->range_partitioning->interval, 10);
  // An absent requirePartitionFilter reads as false.
  EXPECT_FALSE(r->require_partition_filter);

  auto missing = c.GetTable(Context::Background(), {"demo-proj", "sales", "missing"});
  ASSERT_FALSE(missing);
  // The error text is built from the envelope as "googleapi: Error <code>: <message>, <reason>".
  EXPECT_EQ(missing.error().str(), "googleapi: Error 404: Not found: Table x, notFound");
}

// Each page must fail, and its message must start with want. The match is by prefix because the
// malformed-JSON case appends the parser's own detail.
TEST(PageParser, RefusesMalformedPages) {
  struct {
    const char* page;
    const char* want;
  } cases[] = {
      {R"({"rows":[{"f":[{"v":"1"}]}]})", "bigquery: result rows arrived without a schema"},
      {R"({"schema":{"fields":[{"name":"n","type":"INTEGER"}]},"rows":[{"f":[{"v":"1"},{"v":"2"}]}]})",
       "bigquery: result row has more values than the schema has fields"},
      {R"({"schema":{"fields":[{"name":"n","type":"INTEGER"},{"name":"m","type":"INTEGER"}]},"rows":[{"f":[{"v":"1"}]}]})",
       "bigquery: result row has 1 values for 2 fields"},
      {R"({"schema":{"fields":[{"name":"n","type":"INTEGER"}]},"rows":[{"f":[{"v":"1.5"}]}]})",
       "bigquery: cannot read INTEGER value \"1.5\" of field n"},
      {R"({"schema":{"fields":[{"name":"n","type":"INTEGER"}]},"rows":[{"f":[{"v":"99999999999999999999"}]}]})",
       "bigquery: cannot read INTEGER value \"99999999999999999999\" of field n"},
      {R"({"schema":{"fields":[{"name":"b","type":"BOOLEAN"}]},"rows":[{"f":[{"v":"yes"}]}]})",
       "bigquery: cannot read BOOLEAN value \"yes\" of field b"},
      {R"({"schema":{"fields":[{"name":"r","type":"RECORD","fields":[{"name":"a","type":"STRING"}]}]},
          "rows":[{"f":[{"v":{"f":[]}}]}]})",
       "bigquery: record r has fewer values than fields"},
      {R"({"rows":[)", "bigquery: malformed result page: "},
  };
  for (const auto& c : cases) {
    std::string page = c.page;
    ResultTable t;
    PageParser p;
    auto info = p.Parse(page, t);
    ASSERT_FALSE(info) << c.page;
    EXPECT_TRUE(info.error().str().starts_with(c.want)) << info.error().str();
  }
}

// A page's totalRows pre-sizes the columns, but a count no result could
// have must not be allocated.
TEST(PageParser, AbsurdTotalRowsIsOnlyAHint) {
  // totalRows comes as a huge string, a huge number and a modest string. The single row must be
  // kept each time and the table must stay under 64 MiB.
  for (const char* total : {"\"9000000000000000000\"", "4611686018427387904", "\"1048577\""}) {
    std::string page =
        std::string(R"({"schema":{"fields":[{"name":"n","type":"INTEGER"},{"name":"s","type":"STRING"}]},)") +
        R"("totalRows":)" + total + R"(,"rows":[{"f":[{"v":"1"},{"v":"a"}]}]})";
    ResultTable t;
    PageParser p;
    auto info = p.Parse(page, t);
    ASSERT_TRUE(info) << info.error().str();
    EXPECT_EQ(t.num_rows(), 1u);
    EXPECT_EQ(t.At(0, 1).text(), "a");
    EXPECT_LT(t.MemoryBytes(), size_t{64} << 20) << total;
  }
  // Text columns are sized from the first page: a long value there and an
  // absurd count still reserve within bounds.
  std::string page = R"({"schema":{"fields":[{"name":"s","type":"STRING"}]},"totalRows":"9000000000000000000",)"
                     R"("rows":[{"f":[{"v":")" +
                     std::string(4096, 'x') + R"("}]},{"f":[{"v":null}]}]})";
  // One 4096-byte value and one null under an absurd count. The table must hold both and stay
  // under 96 MiB.
  ResultTable t;
  PageParser p;
  ASSERT_TRUE(p.Parse(page, t));
  EXPECT_EQ(t.At(0, 0).text().size(), 4096u);
  EXPECT_TRUE(t.At(1, 0).null());
  EXPECT_LT(t.MemoryBytes(), size_t{96} << 20);
}

}  // namespace
}  // namespace vbq::bigquery::rest
