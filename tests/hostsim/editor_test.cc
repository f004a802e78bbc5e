// The host simulator's query editor actions: the bodies they send (the
// plugin's routes decode them strictly: completion routes take strings only)
// and the readable views of the answers.
#include "hostsim/editor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace hostsim {
namespace {

using nlohmann::json;

TEST(HostsimEditorTest, EachActionSendsItsRouteAndBody) {
  EditorArgs args{.project = "p1",
                  .location = "EU",
                  .dataset = "d1",
                  .table = "t1",
                  .orderable = true,
                  .sql = "SELECT 1\nFROM x",
                  .from_ms = 1704067200250,
                  .to_ms = -1,
                  .datasource_uid = "uid-7"};
  struct Case {
    EditorKind kind;
    const char* path;
    json body;
  };
  const Case cases[] = {
      {EditorKind::kProjects, "/projects", {{"datasourceUid", "uid-7"}}},
      {EditorKind::kDatasets, "/datasets", {{"project", "p1"}, {"location", "EU"}}},
      {EditorKind::kTables, "/tables", {{"project", "p1"}, {"dataset", "d1"}, {"location", "EU"}}},
      {EditorKind::kColumns,
       "/columns",
       {{"project", "p1"}, {"dataset", "d1"}, {"table", "t1"}, {"location", "EU"}, {"isOrderable", "true"}}},
      {EditorKind::kSchema,
       "/dataset/table/schema",
       {{"project", "p1"}, {"location", "EU"}, {"dataset", "d1"}, {"table", "t1"}}},
      {EditorKind::kValidate,
       "/validateQuery",
       {{"project", "p1"},
        {"location", "EU"},
        {"query",
         {{"refId", "A"}, {"rawSql", "SELECT 1\nFROM x"}, {"project", "p1"}, {"location", "EU"}, {"format", 1}}},
        {"range", {{"from", "2024-01-01T00:00:00.250Z"}, {"to", "1969-12-31T23:59:59.999Z"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EditorCall call = BuildEditorCall(c.kind, args);
    EXPECT_EQ(call.path, c.path);
    EXPECT_EQ(json::parse(call.body), c.body);
  }
  args.orderable = false;
  EXPECT_EQ(json::parse(BuildEditorCall(EditorKind::kColumns, args).body)["isOrderable"], "false");
  EXPECT_EQ(Rfc3339(1704067200000), "2024-01-01T00:00:00Z");
}

TEST(HostsimEditorTest, AnswersPrintAsReadableViews) {
  struct Case {
    const char* name;
    EditorKind kind;
    int status;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"projects", EditorKind::kProjects, 200,
       R"([{"projectId":"demo-proj","displayName":"Demo"},{"projectId":"p2","displayName":""}])",
       "projects: 200\n  demo-proj  (Demo)\n  p2  ()"},
      {"empty list", EditorKind::kDatasets, 200, "[]", "datasets: 200\n  (none)"},
      {"list", EditorKind::kColumns, 200, "[\"ts\",\"host\"]\n", "columns: 200\n  ts\n  host"},
      {"schema", EditorKind::kSchema, 200,
       R"({"schema":[{"name":"ts","description":"sample time","type":"TIMESTAMP","repeated":false},
          {"name":"labels","type":"RECORD","repeated":true,"schema":[
            {"name":"key","type":"STRING","repeated":false},
            {"name":"vals","type":"FLOAT","repeated":true,"description":"raw"}]}],
          "timePartitioning":{"type":"DAY","expiration":7776000000000000,"field":"ts"},
          "rangePartitioning":{},"requirePartitionFilter":true})",
       "schema: 200\n"
       "  ts  TIMESTAMP  — sample time\n"
       "  labels  RECORD REPEATED\n"
       "    key  STRING\n"
       "    vals  FLOAT REPEATED  — raw\n"
       "  time partitioning: DAY, field ts, expiration 90d\n"
       "  partition filter required"},
      {"range partitioned schema", EditorKind::kSchema, 200,
       R"({"schema":[{"name":"bucket","type":"INTEGER","repeated":false}],"timePartitioning":{},
          "rangePartitioning":{"field":"bucket","range":{"Start":0,"End":100,"Interval":10}}})",
       "schema: 200\n  bucket  INTEGER\n  range partitioning: field bucket [0, 100) step 10"},
      {"valid query", EditorKind::kValidate, 200,
       R"({"isValid":true,"isError":false,"error":"","query":"SELECT a\nFROM t",
          "statistics":{"CreationTime":"2024-01-01T00:00:00Z","TotalBytesProcessed":1234567,
            "Details":{"StatementType":"SELECT","ReferencedTables":[
              {"ProjectID":"partner-proj","DatasetID":"shared","TableID":"rates"},
              {"ProjectID":"demo-proj","DatasetID":"monitoring","TableID":"metrics"}]}}})",
       "validate: 200\n"
       "  valid: yes\n"
       "  query:\n"
       "    SELECT a\n"
       "    FROM t\n"
       "  would process 1.23 MB\n"
       "  statement type: SELECT\n"
       "  referenced tables:\n"
       "    partner-proj.shared.rates\n"
       "    demo-proj.monitoring.metrics"},
      {"invalid query", EditorKind::kValidate, 200,
       R"({"isValid":false,"isError":true,"error":"Syntax error: Unexpected end of script","statistics":null,
          "query":"SELEC"})",
       "validate: 200\n"
       "  valid: no\n"
       "  error: Syntax error: Unexpected end of script\n"
       "  query:\n"
       "    SELEC\n"
       "  statistics: none"},
      {"script", EditorKind::kValidate, 200,
       R"({"isValid":true,"isError":false,"error":"","query":"BEGIN END;",
          "statistics":{"TotalBytesProcessed":0,"Details":{"StatementType":"SCRIPT","ReferencedTables":null}}})",
       "validate: 200\n"
       "  valid: yes\n"
       "  query:\n"
       "    BEGIN END;\n"
       "  would process 0.00 MB\n"
       "  statement type: SCRIPT\n"
       "  referenced tables: none"},
      {"error object", EditorKind::kDatasets, 403,
       R"({"error":"fetching BigQuery datasets: Access Denied","message":"Access Denied","code":403,
          "source":"downstream"})",
       "datasets: 403\n"
       "  error: fetching BigQuery datasets: Access Denied\n"
       "  message: Access Denied\n"
       "  source: downstream"},
      {"plain text error", EditorKind::kTables, 400, "project and dataset must be specified",
       "tables: 400\n  project and dataset must be specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view want = c.want;
    EXPECT_EQ(FormatEditorAnswer(c.kind, want.substr(0, want.find(':')), c.status, c.body), want);
  }
}

}  // namespace
}  // namespace hostsim
