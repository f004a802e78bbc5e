#include "bigquery/settings.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/capture_sink.h"

namespace vbq::bigquery {
namespace {

constexpr const char* kKey = "-----BEGIN PRIVATE KEY-----\\nMIIsecretKEYmaterial\\n-----END PRIVATE KEY-----";

model::DataSourceInstanceSettings Instance(std::string json_data) {
  model::DataSourceInstanceSettings s;
  s.id = 42;
  s.uid = "ds-uid";
  s.json_data = std::move(json_data);
  s.decrypted_secure_json_data["privateKey"] = kKey;
  s.updated = model::TimePoint(std::chrono::seconds(1700000000));
  return s;
}

struct Logged {
  std::shared_ptr<test_support::CaptureSink> sink = std::make_shared<test_support::CaptureSink>();
  log::Logger logger{sink, log::Level::kDebug};
};

TEST(LoadSettings, DecodesFieldsIgnoringCaseAndCompletesFromInstance) {
  Logged l;
  auto s = LoadSettings(Instance(R"({"datasourceId": 7, "maxBytesBilled": 1000000, "CLIENTEMAIL": "sa@p.iam",
      "defaultProject": "proj", "tokenUri": "https://oauth2.example/token", "authenticationType": "gce",
      "usingImpersonation": true, "serviceAccountToImpersonate": "imp@p.iam", "oauthPassThru": true,
      "processingLocation": "US", "restrictToAccessibleDatasets": true, "additionalAllowedDatasets": "a.b",
      "privateKey": "from-json-must-be-ignored", "clientEmail2": 5, "queryPriority": null})"),
                        l.logger);
  ASSERT_TRUE(s) << s.error().str();
  EXPECT_EQ(s->max_bytes_billed, 1000000);
  EXPECT_EQ(s->datasource_id, 42);  // the instance's id wins over the JSON's
  EXPECT_EQ(s->updated, model::TimePoint(std::chrono::seconds(1700000000)));
  EXPECT_EQ(s->client_email, "sa@p.iam");
  EXPECT_EQ(s->default_project, "proj");
  EXPECT_EQ(s->authentication_type, "gce");
  EXPECT_TRUE(s->using_impersonation);
  EXPECT_TRUE(s->oauth_passthrough_enabled);
  EXPECT_TRUE(s->restrict_to_accessible_datasets);
  EXPECT_EQ(s->processing_location, "US");
  // The key comes from the secure values (escaped line breaks made real),
  // never from the JSON document.
  EXPECT_EQ(s->private_key, "-----BEGIN PRIVATE KEY-----\nMIIsecretKEYmaterial\n-----END PRIVATE KEY-----");
  EXPECT_TRUE(l.sink->Lines().empty());
}

TEST(LoadSettings, StrictFieldsOfTheWrongTypeFailWithoutRevealingTheKey) {
  for (const char* doc : {R"({"usingImpersonation": "true"})", R"({"MaxBytesBilled": "10"})", R"({"clientEmail": 1})",
                          R"({"oauthPassThru": 1})", "not json", R"([1])"}) {
    SCOPED_TRACE(doc);
    Logged l;
    auto s = LoadSettings(Instance(doc), l.logger);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().str().starts_with("could not unmarshal DataSourceInfo json: ")) << s.error().str();
    EXPECT_EQ(s.error().str().find("MIIsecret"), std::string::npos);
  }
}

TEST(LoadSettings, KeyFileFailureKeepsItsText) {
  auto s = LoadSettings(Instance(R"({"privateKeyPath": "/nonexistent/key.pem"})"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().str().find("/nonexistent/key.pem"), std::string::npos) << s.error().str();
}

TEST(LenientBool, CoercesOrDropsWithOneWarning) {
  struct Case {
    const char* raw;
    bool want;
    const char* from;  // nullptr: nothing logged
    const char* outcome;
  };
  const Case cases[] = {
      {"true", true, nullptr, nullptr},
      {"false", false, nullptr, nullptr},
      {"null", false, nullptr, nullptr},
      {R"("yes")", false, "string", "dropped"},
      {R"("  true  ")", true, "string", "coerced"},
      {R"("F")", false, "string", "coerced"},
      {R"("tRue")", false, "string", "dropped"},
      {"1.5", true, "float64", "coerced"},
      {"0", false, "float64", "coerced"},
      {"{}", false, "unknown", "dropped"},
      {"[true]", false, "unknown", "dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Logged l;
    auto s = LoadSettings(Instance(std::string(R"({"enableSecureSocksProxy": )") + c.raw + "}"), l.logger);
    ASSERT_TRUE(s) << s.error().str();
    EXPECT_EQ(s->enable_secure_socks_proxy.value, c.want);
    auto lines = l.sink->Lines();
    if (c.from == nullptr) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const auto doc = json::Json::parse(lines[0]);
    EXPECT_EQ(doc["@level"], "warn");
    EXPECT_EQ(doc["@message"], "datasource jsonData value does not match its declared type");
    EXPECT_EQ(doc["from"], c.from);
    EXPECT_EQ(doc["to"], "bool");
    EXPECT_EQ(doc["outcome"], c.outcome);
    EXPECT_EQ(doc["value"], c.raw);  // the raw JSON text, quotes included
    EXPECT_EQ(lines[0].find("MIIsecret"), std::string::npos);
  }
}

// The job settings never break the settings either: a malformed value
// leaves the default, with one warning.
TEST(JobSettings, ReadLenientlyWithTheirDefaults) {
  struct Case {
    const char* json;
    bool share;
    int64_t max_jobs;
    const char* outcome;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"{}", true, 100, nullptr},
      {R"({"shareIdenticalQueries": false, "maxConcurrentJobs": 3})", false, 3, nullptr},
      {R"({"SHAREIDENTICALQUERIES": "false", "maxconcurrentjobs": 0})", false, 0, "coerced"},
      {R"({"shareIdenticalQueries": "maybe"})", true, 100, "dropped"},
      {R"({"shareIdenticalQueries": null, "maxConcurrentJobs": null})", true, 100, nullptr},
      {R"({"maxConcurrentJobs": "12"})", true, 12, "coerced"},
      {R"({"maxConcurrentJobs": 2.7})", true, 2, "coerced"},
      {R"({"maxConcurrentJobs": -1})", true, 100, "dropped"},
      {R"({"maxConcurrentJobs": "lots"})", true, 100, "dropped"},
      {R"({"maxConcurrentJobs": [4]})", true, 100, "dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Logged l;
    auto s = LoadSettings(Instance(c.json), l.logger);
    ASSERT_TRUE(s) << s.error().str();
    EXPECT_EQ(s->share_identical_queries, c.share);
    EXPECT_EQ(s->max_concurrent_jobs, c.max_jobs);
    auto lines = l.sink->Lines();
    if (c.outcome == nullptr) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::Json::parse(lines[0])["outcome"], c.outcome);
  }
}

TEST(LenientBool, LongRawValueIsCutTo64Bytes) {
  Logged l;
  const std::string raw = "\"" + std::string(100, 'x') + "\"";
  (void)DecodeLenientBool(json::Json::parse(raw), raw, l.logger);
  auto lines = l.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::Json::parse(lines[0])["value"], raw.substr(0, 64) + "…");
}

TEST(ParseAllowedDatasets, SplitsTrimsAndDropsEmptyPieces) {
  EXPECT_EQ(ParseAllowedDatasets("  p1.ds1  ,, ds2,,"), (std::vector<std::string>{"p1.ds1", "ds2"}));
  EXPECT_EQ(ParseAllowedDatasets("a,a, b"), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_TRUE(ParseAllowedDatasets("").empty());
  EXPECT_TRUE(ParseAllowedDatasets(" , ").empty());
}

TEST(ParseConnectionArgs, DecodesRecord) {
  auto a = ParseConnectionArgs(R"({"Dataset": "ds", "table": "t", "location": "EU", "enableStorageAPI": true,
      "vantora-http-headers": {"X-Dashboard-Uid": ["d1", "d2"], "X-Panel-Id": []}})");
  ASSERT_TRUE(a) << a.error().str();
  EXPECT_EQ(a->dataset, "ds");
  EXPECT_EQ(a->table, "t");
  EXPECT_EQ(a->location, "EU");
  EXPECT_TRUE(a->enable_storage_api);
  EXPECT_EQ(a->headers.at("X-Dashboard-Uid"), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_TRUE(a->headers.at("X-Panel-Id").empty());
}

TEST(ParseConnectionArgs, AbsentGivesEmptyRecordAndBadInputFlattensTheCause) {
  auto empty = ParseConnectionArgs(std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->dataset.empty() && empty->location.empty() && empty->headers.empty());
  EXPECT_FALSE(empty->enable_storage_api);

  for (const char* bad : {"{not json", R"({"location": 5})", R"({"vantora-http-headers": {"a": "b"}})",
                          R"({"enableStorageAPI": "true"})"}) {
    SCOPED_TRACE(bad);
    auto a = ParseConnectionArgs(bad);
    ASSERT_FALSE(a);
    const std::string text = a.error().str();
    EXPECT_TRUE(text.starts_with("error reading query params: ")) << text;
    EXPECT_GT(text.size(), std::string_view("error reading query params: ").size());
    // Flattened: the decoder's error is text, not a wrapped cause.
    EXPECT_TRUE(a.error().node()->causes() == nullptr || a.error().node()->causes()->empty());
  }
}

TEST(GetConnectionSettings, MergesSettingsAndArguments) {
  BigQuerySettings s;
  s.authentication_type = "jwt";
  s.default_project = "proj";
  s.processing_location = "US";
  s.max_bytes_billed = 5;
  s.restrict_to_accessible_datasets = true;
  s.additional_allowed_datasets = "p.a, b";

  ConnectionArgs eu;
  eu.location = "EU";
  eu.dataset = "ds";
  eu.enable_storage_api = true;
  eu.headers = {{"X-Panel-Id", {"3"}}};
  ConnectionSettings cs = GetConnectionSettings(s, &eu);
  EXPECT_EQ(cs.location, "EU");
  EXPECT_EQ(cs.dataset, "ds");
  EXPECT_TRUE(cs.enable_storage_api);
  EXPECT_EQ(cs.headers, eu.headers);
  EXPECT_EQ(cs.project, "proj");
  EXPECT_EQ(cs.authentication_type, "jwt");
  EXPECT_EQ(cs.max_bytes_billed, 5);
  EXPECT_TRUE(cs.restrict_to_accessible_datasets);
  EXPECT_EQ(cs.additional_allowed_datasets, (std::vector<std::string>{"p.a", "b"}));
  EXPECT_FALSE(cs.accessible_projects);

  // An argument record without a location leaves it empty; only without a
  // record does the processing location apply.
  ConnectionArgs none;
  EXPECT_EQ(GetConnectionSettings(s, &none).location, "");
  EXPECT_FALSE(GetConnectionSettings(s, &none).enable_storage_api);
  EXPECT_EQ(GetConnectionSettings(s, nullptr).location, "US");
}

TEST(ValidateDataSourceSettings, NeedsEveryKeyDetail) {
  BigQuerySettings full;
  full.default_project = "p";
  full.client_email = "e";
  full.private_key = "k";
  full.token_uri = "u";
  EXPECT_TRUE(ValidateDataSourceSettings(full).ok());
  for (std::string BigQuerySettings::*field : {&BigQuerySettings::default_project, &BigQuerySettings::client_email,
                                               &BigQuerySettings::private_key, &BigQuerySettings::token_uri}) {
    BigQuerySettings s = full;
    s.*field = "";
    Error e = ValidateDataSourceSettings(s);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.str(), "datasource is missing authentication details");
  }
}

}  // namespace
}  // namespace vbq::bigquery
