// The dataset check on what a dry run reports, without any service.
#include "bigquery/restriction.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vbq::bigquery {
namespace {

// Builds statistics marked present and holding a query part, with the given tables and a statement
// type that defaults to SELECT.
rest::JobStatistics Stats(std::vector<rest::TableReference> tables, std::string type = "SELECT") {
  rest::JobStatistics s;
  s.present = s.has_query = true;
  s.statement_type = std::move(type);
  s.referenced_tables = std::move(tables);
  return s;
}

constexpr char kOutside[] =
    "the query references table \"{}\", which is outside the projects accessible to this data source and not in its "
    "additional allowed datasets";
// One shared message for every statement type that runs more than one statement or runs dynamic
// SQL: SCRIPT, CALL and EXECUTE_IMMEDIATE, in any case.
constexpr char kScripts[] =
    "multi-statement scripts, EXECUTE IMMEDIATE and procedure calls are not supported because this data source "
    "restricts which datasets can be queried; run each statement as a separate query";

TEST(CheckAllowedDatasets, RefusesWhatItCannotVerifyOrWhatReachesOutside) {
  // Only p1 is accessible. Everything else must come from the allowed dataset entries of each
  // case.
  const std::vector<std::string> projects = {"p1"};
  std::vector<rest::TableReference> many;
  // All 50 tables are in accessible p1.d1, yet the count alone makes the check refuse them.
  for (int i = 0; i < 50; ++i) many.push_back({"p1", "d1", fmt::format("t{}", i)});
  // 48 accessible tables plus one outside gives 49, one below the limit. Every table is then
  // checked and the last one is found.
  std::vector<rest::TableReference> fewer(many.begin(), many.begin() + 48);
  fewer.push_back({"p2", "d3", "late"});  // the 49th is still checked

  // entries are allowed datasets, either "project.dataset" or a bare dataset. qualifying is the
  // project that bare entries take, and empty leaves them unqualified.
  struct Case {
    std::string name;
    std::optional<rest::JobStatistics> stats;
    std::vector<std::string> entries;
    std::string qualifying;
    std::string want;  // empty: allowed
  };
  // Traced example: with qualifying p0, the bare entry d2 becomes p0.d2, so p0.d2.t passes and
  // p2.d2.t fails. With qualifying empty, d2 and d4 are ignored and named in the message, while
  // p3.x is already qualified and goes unnamed.
  const std::vector<Case> cases = {
      {"accessible project", Stats({{"p1", "d1", "t"}}), {"p2.d2"}, "p1", ""},
      {"allowed dataset of another project", Stats({{"p2", "d2", "t"}}), {"p2.d2"}, "p1", ""},
      {"other dataset of that project",
       Stats({{"p2", "d2", "t"}, {"p2", "d3", "t"}}),
       {"p2.d2"},
       "p1",
       fmt::format(kOutside, "p2.d3.t")},
      {"names compare exactly", Stats({{"P1", "d1", "t"}}), {}, "p1", fmt::format(kOutside, "P1.d1.t")},
      {"no table at all", Stats({}), {}, "", ""},
      {"bare entry takes the qualifying project",
       Stats({{"p0", "d2", "t"}, {"p2", "d2", "t"}}),
       {"d2"},
       "p0",
       fmt::format(kOutside, "p2.d2.t")},
      {"bare entry qualified to an allowed one", Stats({{"p0", "d2", "t"}}), {"d2"}, "p0", ""},
      {"bare entries without a project are ignored and named",
       Stats({{"p2", "d2", "t"}}),
       {"d2", "d4", "p3.x"},
       "",
       fmt::format(kOutside, "p2.d2.t") +
           " (the allowed dataset entries \"d2, d4\" were ignored because the data source has no default project "
           "to qualify them with; use the project.dataset form)"},
      {"no statistics",
       std::nullopt,
       {},
       "p1",
       "could not determine the tables referenced by the query: this data source restricts which datasets can be "
       "queried"},
      {"script", Stats({}, "SCRIPT"), {}, "p1", kScripts},
      {"procedure call", Stats({{"p1", "d1", "t"}}, "CALL"), {}, "p1", kScripts},
      {"execute immediate", Stats({}, "EXECUTE_IMMEDIATE"), {}, "p1", kScripts},
      {"fifty tables",
       Stats(many),
       {},
       "p1",
       "the query references too many tables (50 or more) to verify dataset access for this data source; split it "
       "into smaller queries that each reference fewer tables"},
      {"forty-nine tables checked one by one", Stats(fewer), {}, "p1", fmt::format(kOutside, "p2.d3.late")},
      {"types compare without regard to case", Stats({{"p1", "d1", "t"}}, "select"), {}, "p1", ""},
      {"a script in lower case", Stats({}, "script"), {}, "p1", kScripts},
      {"organization-level view named in the job's own project",
       Stats({{"p1", "region-us", "INFORMATION_SCHEMA.JOBS_BY_ORGANIZATION"}}),
       {},
       "p1",
       "the query reads \"p1.region-us.INFORMATION_SCHEMA.JOBS_BY_ORGANIZATION\", an organization- or "
       "folder-level INFORMATION_SCHEMA view, which this data source cannot limit to its allowed datasets"},
  };
  // An absent statistics value is passed as a null pointer, which the check refuses because it
  // cannot see the tables.
  for (const auto& c : cases) {
    Error err = CheckAllowedDatasets(c.stats ? &*c.stats : nullptr, projects, c.entries, c.qualifying);
    // An allowed query yields an error whose message is empty, which matches want "".
    EXPECT_EQ(std::string(err.message()), c.want) << c.name;
  }
}

// kReads, kOrg and kUses carry the placeholder for the name as it was written in the text or the
// dry run. kOrg refuses even views in an accessible project.
constexpr char kReads[] =
    "the query reads \"{}\", which is outside the projects accessible to this data source and not in its "
    "additional allowed datasets";
constexpr char kOrg[] =
    "the query reads \"{}\", an organization- or folder-level INFORMATION_SCHEMA view, which this data source "
    "cannot limit to its allowed datasets";
constexpr char kUses[] =
    "the query uses model \"{}\", which is outside the projects accessible to this data source and not in its "
    "additional allowed datasets";

// What a dry run answers, parsed as the client parses it, then checked:
// only a SELECT whose every object passes runs; a malformed answer never
// passes.
TEST(CheckDryRun, OnlyVerifiableQueriesPass) {
  const std::vector<std::string> projects = {"p1"};
  // The second entry has a domain-scoped project id, whose colon must not be taken as part of the
  // dataset name.
  const std::vector<std::string> entries = {"p2.d2", "example.com:p4.d4"};
  // Wraps the query statistics in a finished job answer under statistics.query. The doubled braces
  // are literal braces in fmt.
  auto answer = [](std::string query_stats) {
    return fmt::format(R"({{"status":{{"state":"DONE"}},"statistics":{{"query":{}}}}})", query_stats);
  };
  // The refusal for any statement type other than SELECT. The type appears in upper case even when
  // the dry run sent it in lower case.
  auto type_text = [](std::string_view type) {
    return fmt::format(
        "statement type {} is not allowed because this data source restricts which datasets can be queried; only "
        "queries can run",
        type);
  };
  // The refusal for statistics whose members have an unexpected type, or that lack a required
  // member.
  auto shape = [](std::string_view what) {
    return fmt::format(
        "could not verify what the query reads (the dry run answered statistics of an unexpected shape: {}): this "
        "data source restricts which datasets can be queried",
        what);
  };
  struct Case {
    std::string name;
    std::string stats;  // statistics.query
    std::string want;   // empty: runs
  };
  // CREATE_TABLE_AS_SELECT is refused although it reads only p1, because its type is not SELECT.
  // "SELECT " with a trailing space is an unknown type and is not trimmed. A SELECT that reports a
  // DDL target is refused as unverifiable. An empty tableId counts as missing.
  const std::vector<Case> cases = {
      {"query of an accessible table",
       R"({"statementType":"SELECT","referencedTables":[{"projectId":"p1","datasetId":"d","tableId":"t"}]})", ""},
      {"no tables", R"({"statementType":"SELECT"})", ""},
      {"routine of an allowed dataset",
       R"({"statementType":"SELECT","referencedRoutines":[{"projectId":"p2","datasetId":"d2","routineId":"f"}]})",
       ""},
      {"routine elsewhere",
       R"({"statementType":"SELECT","referencedRoutines":[{"projectId":"p3","datasetId":"d3","routineId":"f"}]})",
       "the query references routine \"p3.d3.f\", which is outside the projects accessible to this data source and "
       "not in its additional allowed datasets"},
      {"domain-scoped allowed dataset",
       R"({"statementType":"SELECT","referencedTables":[{"projectId":"example.com:p4","datasetId":"d4","tableId":"t"}]})",
       ""},
      {"create table as select",
       R"({"statementType":"CREATE_TABLE_AS_SELECT","ddlTargetTable":{"projectId":"p3","datasetId":"d3","tableId":"t"},)"
       R"("referencedTables":[{"projectId":"p1","datasetId":"d","tableId":"t"}]})",
       type_text("CREATE_TABLE_AS_SELECT")},
      {"drop table",
       R"({"statementType":"DROP_TABLE","ddlTargetTable":{"projectId":"p3","datasetId":"d3","tableId":"t"}})",
       type_text("DROP_TABLE")},
      {"drop schema", R"({"statementType":"DROP_SCHEMA","ddlTargetDataset":{"projectId":"p3","datasetId":"d3"}})",
       type_text("DROP_SCHEMA")},
      {"dml", R"({"statementType":"insert"})", type_text("INSERT")},
      {"load", R"({"statementType":"LOAD_DATA"})", type_text("LOAD_DATA")},
      {"export", R"({"statementType":"EXPORT_DATA"})", type_text("EXPORT_DATA")},
      {"create view", R"({"statementType":"CREATE_VIEW"})", type_text("CREATE_VIEW")},
      {"a type never documented", R"({"statementType":"SELECT "})",
       "could not verify what the query reads (the dry run reported the statement type \"SELECT \"): this data "
       "source restricts which datasets can be queried"},
      {"a query with a DDL target",
       R"({"statementType":"SELECT","ddlTargetTable":{"projectId":"p1","datasetId":"d","tableId":"t"}})",
       "could not verify what the query reads (the dry run reported a query with a DDL target): this data source "
       "restricts which datasets can be queried"},
      {"tables as an object", R"({"statementType":"SELECT","referencedTables":{"projectId":"p3"}})",
       shape("referencedTables is object, not a list")},
      {"tables as strings", R"({"statementType":"SELECT","referencedTables":["p3.d3.t"]})",
       shape("referencedTables holds string, not an object")},
      {"a table without its dataset",
       R"({"statementType":"SELECT","referencedTables":[{"projectId":"p3","tableId":"t"}]})",
       shape("referencedTables has no datasetId")},
      {"an empty table id",
       R"({"statementType":"SELECT","referencedTables":[{"projectId":"p1","datasetId":"d","tableId":""}]})",
       shape("referencedTables has no tableId")},
      {"routines as an object", R"({"statementType":"SELECT","referencedRoutines":{}})",
       shape("referencedRoutines is object, not a list")},
      // Refused already as a malformed job answer.
      {"a number for the type", R"({"statementType":7})",
       R"(malformed job answer: member "statistics.query.statementType" is number, not a string)"},
      {"no type", R"({"referencedTables":[]})", shape("statementType is missing")},
      {"a DDL target of the wrong type", R"({"statementType":"SELECT","ddlTargetDataset":"p3.d3"})",
       shape("ddlTargetDataset holds string, not an object")},
  };
  for (const auto& c : cases) {
    // ParseJob refuses some answers before any check runs. A numeric statementType fails there, so
    // that case's want is found as a substring of the parse error.
    auto job = rest::ParseJob(answer(c.stats));
    if (!job) {
      EXPECT_NE(job.error().str().find(c.want), std::string::npos) << c.name << ": " << job.error().str();
      continue;
    }
    // The query text is "SELECT 1", which the text check lets through, so every refusal here comes
    // from the statistics. p1 serves as both the default and the qualifying project.
    Error err = CheckDryRun(*job, "SELECT 1", "p1", projects, entries, "p1");
    EXPECT_EQ(std::string(err.message()), c.want) << c.name;
  }
}

// What the text reads where a dry run does not say.
TEST(CheckStatementText, ModelsInformationSchemaAndExternalQueries) {
  const std::vector<std::string> projects = {"p1"};
  // "bare" is an entry without a project. It is qualified with the last argument of
  // CheckStatementText.
  const std::vector<std::string> entries = {"p2.d2", "example.com:p4.d4", "bare"};
  const std::string kExternal =
      "EXTERNAL_QUERY is not allowed because this data source restricts which datasets can be queried: it reads a "
      "database through a connection, which the restriction cannot check";
  struct Case {
    std::string sql;
    std::string want;  // empty: passes
  };
  // A lone qualifier names a project only for a project-level view such as SCHEMATA, so
  // p3.INFORMATION_SCHEMA.TABLES means dataset p3 in the default project p1. A region qualifier
  // resolves in the named project, and the allowed p2.d2 does not open p2's region views. Four
  // qualifiers cannot be resolved. Escapes in quoted names are decoded before matching, and an
  // unknown escape is refused. Strings, comments and raw strings are never scanned. A column
  // called model or external_query is not a reference.
  const std::vector<Case> cases = {
      {"SELECT 1", ""},
      // INFORMATION_SCHEMA, every way of writing it.
      {"SELECT * FROM p1.d.INFORMATION_SCHEMA.TABLES", ""},
      {"SELECT * FROM `p2.d2`.INFORMATION_SCHEMA.COLUMNS", ""},
      {"SELECT * FROM `p2`.`d2`.information_schema.tables", ""},
      {"SELECT * FROM d.INFORMATION_SCHEMA.TABLES", ""},
      // A lone qualifier of a project-level view may name a project.
      {"SELECT * FROM p1.INFORMATION_SCHEMA.SCHEMATA", ""},
      {"SELECT * FROM p3.INFORMATION_SCHEMA.SCHEMATA", fmt::format(kReads, "p3.INFORMATION_SCHEMA.SCHEMATA")},
      {"SELECT * FROM p3.INFORMATION_SCHEMA.TABLES", ""},  // the dataset p3 of p1
      {"SELECT * FROM `region-us`.INFORMATION_SCHEMA.JOBS", ""},
      {"SELECT * FROM `p3.d3`.INFORMATION_SCHEMA.TABLES", fmt::format(kReads, "p3.d3.INFORMATION_SCHEMA.TABLES")},
      {"SELECT * FROM `p3.d3.INFORMATION_SCHEMA.TABLES`", fmt::format(kReads, "p3.d3.INFORMATION_SCHEMA.TABLES")},
      {"SELECT * FROM p3 . d3 . information_schema . tables",
       fmt::format(kReads, "p3.d3.information_schema.tables")},
      {"SELECT * FROM `p3`.`region-us`.INFORMATION_SCHEMA.JOBS",
       fmt::format(kReads, "p3.region-us.INFORMATION_SCHEMA.JOBS")},
      {"SELECT * FROM p3.`region-us`.INFORMATION_SCHEMA.JOBS",
       fmt::format(kReads, "p3.region-us.INFORMATION_SCHEMA.JOBS")},
      {"SELECT * FROM `p2`.`region-us`.INFORMATION_SCHEMA.JOBS",
       fmt::format(kReads, "p2.region-us.INFORMATION_SCHEMA.JOBS")},
      {"SELECT * FROM `example.com:p4`.d4.INFORMATION_SCHEMA.TABLES", ""},
      {"SELECT * FROM `example.com:p4.d5.INFORMATION_SCHEMA.TABLES`",
       fmt::format(kReads, "example.com:p4.d5.INFORMATION_SCHEMA.TABLES")},
      {"SELECT * FROM `region-us`.INFORMATION_SCHEMA.JOBS_BY_ORGANIZATION",
       fmt::format(kOrg, "region-us.INFORMATION_SCHEMA.JOBS_BY_ORGANIZATION")},
      {"SELECT * FROM `p1.region-eu.INFORMATION_SCHEMA.jobs_by_folder`",
       fmt::format(kOrg, "p1.region-eu.INFORMATION_SCHEMA.jobs_by_folder")},
      {"SELECT * FROM a.b.c.INFORMATION_SCHEMA.TABLES",
       "could not verify what the query reads (the qualifiers of \"a.b.c.INFORMATION_SCHEMA.TABLES\"): this data "
       "source restricts which datasets can be queried"},
      // Escapes in quoted names hide nothing.
      {R"(SELECT * FROM `p3.d3`.`\x49NFORMATION_SCHEMA`.TABLES)",
       fmt::format(kReads, "p3.d3.INFORMATION_SCHEMA.TABLES")},
      {R"(SELECT * FROM `EXTERNAL\u005fQUERY`('c', 'q'))", kExternal},
      {R"(SELECT * FROM `p3.d3`.`\q`.TABLES)",
       "could not verify what the query reads (a quoted name holds an unknown escape): this data source restricts "
       "which datasets can be queried"},
      // Names in strings, comments and backquoted column names are no references.
      {"SELECT 'p3.d3.INFORMATION_SCHEMA.TABLES', \"EXTERNAL_QUERY(\" -- p3.d3.INFORMATION_SCHEMA.TABLES\n", ""},
      {"SELECT r'''MODEL p3.d3.m''' /* EXTERNAL_QUERY('c', 'q') */", ""},
      // Models.
      {"SELECT * FROM ML.PREDICT(MODEL `p2.d2.m`, TABLE p1.d.t)", ""},
      {"SELECT * FROM ML.PREDICT(MODEL p1.d.m, (SELECT 1))", ""},
      {"SELECT * FROM ML.PREDICT(MODEL p3.d3.m, TABLE p1.d.t)", fmt::format(kUses, "p3.d3.m")},
      {"SELECT * FROM ml.evaluate(model `p3`.d3.m)", fmt::format(kUses, "p3.d3.m")},
      {"SELECT * FROM ML.PREDICT(MODEL d.m, TABLE t)", ""},
      {"SELECT model, model AS m, t.model FROM t WHERE model > 1", ""},
      // External queries, however written.
      {"SELECT * FROM EXTERNAL_QUERY('p3.us.conn', 'SELECT * FROM users')", kExternal},
      {"SELECT * FROM external_query ('c', 'q')", kExternal},
      {"SELECT * FROM `EXTERNAL_QUERY`('c', 'q')", kExternal},
      {"SELECT external_query FROM t", ""},
      // What cannot be read is refused.
      {"SELECT 'open",
       "could not verify what the query reads (the text cannot be read: unterminated string literal at offset 7): "
       "this data source restricts which datasets can be queried"},
  };
  // Each case runs with p1 as both the default and the qualifying project.
  for (const auto& c : cases) {
    Error err = CheckStatementText(c.sql, "p1", projects, entries, "p1");
    EXPECT_EQ(std::string(err.message()), c.want) << c.sql;
  }
  // Unqualified, a reference resolves in the default project.
  EXPECT_EQ(std::string(CheckStatementText("SELECT * FROM `region-us`.INFORMATION_SCHEMA.JOBS", "p9", projects,
                                           entries, "p1")
                            .message()),
            fmt::format(kReads, "region-us.INFORMATION_SCHEMA.JOBS"));
  // With p9 qualifying, "bare" becomes p9.bare, so this view passes even though p9 is not among
  // the accessible projects.
  EXPECT_TRUE(CheckStatementText("SELECT * FROM bare.INFORMATION_SCHEMA.TABLES", "p9", projects, entries, "p9").ok());
}

// A failed project listing is appended only to a failed check. A passing check stays passing, and
// an empty listing error leaves the message unchanged.
TEST(CheckAllowedDatasets, ListingFailureIsNamedOnlyWhenTheCheckFails) {
  const Error listing = Error::New("search refused");
  EXPECT_TRUE(WithListingFailure(Error(), listing).ok());
  EXPECT_EQ(WithListingFailure(Error::New("outside"), listing).str(),
            "outside (could not list accessible projects: search refused)");
  EXPECT_EQ(WithListingFailure(Error::New("outside"), Error()).str(), "outside");
}

}  // namespace
}  // namespace vbq::bigquery
