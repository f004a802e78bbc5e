// The default handler middleware chain, end to end: a scripted final
// handler behind the chain, a loopback server as its downstream.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "backend.grpc.pb.h"
#include "base/result.h"
#include "base/trace.h"
#include "chain_fixture.h"
#include "model/context_values.h"
#include "model/error_source.h"
#include "plugin/protocol_services.h"

namespace vbq::plugin {
namespace {

using nlohmann::json;
using testing::Chain;
using testing::Downstream;
using testing::Fetch;
using testing::Request;

// With an empty Error the result is a plain successful response; the all-ok case relies on that.
model::DataResponse Failed(Error err) {
  model::DataResponse r;
  r.error = std::move(err);
  return r;
}

// Besides order, the final handler's entry shows that even with no default middlewares the context
// already holds endpoint queryData, error source plugin and the request's plugin id.
TEST(HandlerFromMiddlewaresTest, FirstMiddlewareIsOutermost) {
  EXPECT_EQ(HandlerFromMiddlewares(nullptr, {}).error().str(), "finalHandler cannot be nil");

  std::vector<std::string> order;
  auto layer = [&](std::string name) {
    return HandlerMiddlewareFunc([&order,
                                  name](std::shared_ptr<model::Handler> next) -> std::shared_ptr<model::Handler> {
      // Each Layer records its name, then passes QueryData on through next(), the handler it
      // wraps.
      struct Layer : BaseHandler {
        Layer(std::shared_ptr<model::Handler> n, std::vector<std::string>* o, std::string nm)
            : BaseHandler(std::move(n)), order(o), name(std::move(nm)) {}
        Result<model::QueryDataResponse> QueryData(const Context& ctx, const model::QueryDataRequest& req) override {
          order->push_back(name);
          return next().QueryData(ctx, req);
        }
        std::vector<std::string>* order;
        std::string name;
      };
      // Layer keeps a raw pointer to order, which lives for the whole test that uses the handler.
      return std::make_shared<Layer>(std::move(next), &order, name);
    });
  };
  auto final_handler = std::make_shared<testing::ScriptedHandler>();
  final_handler->query = [&](const Context& ctx, const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
    order.push_back(model::EndpointFromContext(ctx) + "/" + model::ErrorSourceFromContext(ctx) + "/" +
                    model::PluginConfigFromContext(ctx).plugin_id);
    return model::QueryDataResponse{};
  };
  // The first entry wraps the second, which wraps the final handler, so a runs before b.
  auto h = HandlerFromMiddlewares(final_handler, {layer("a"), layer("b")});
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->QueryData(Context::Background(), Request({"A"})));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "queryData/plugin/test-plugin"}));
}

// Query A succeeds, query B fails: what the completion line, the partial
// line, B's response and the request counter say.
TEST(ChainTest, PartialFailures) {
  // source and status are what the completion line and the request counter must report; b_status
  // is the numeric status B must carry.
  struct Case {
    const char* name;
    Error b_error;  // empty: B succeeds too
    const char* source;
    const char* status;
    int b_status;
  };
  // A connection-refused dial error has no downstream mark, so it counts as a plugin error, yet B
  // gets status 502 rather than 500.
  Error refused = Errorf("dial: {}", MakeError<NetOpError>("dial", "127.0.0.1:1", ECONNREFUSED, "connection refused"));
  // The call succeeds in every case; the completion status and source follow B: downstream error
  // gives downstream, a plain error or refused dial gives plugin, kCanceled gives cancelled from
  // downstream, and two successes give ok from plugin.
  const Case cases[] = {
      {"downstream", model::DownstreamErrorf("bigquery said no"), "downstream", "error", 500},
      {"plugin", Error::New("frame building failed"), "plugin", "error", 500},
      {"refused is plugin unless marked", refused, "plugin", "error", 502},
      {"cancelled response", kCanceled, "downstream", "cancelled", 500},
      {"all ok", Error(), "plugin", "ok", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Chain per case keeps log lines and counters of earlier cases out of the checks.
    Chain chain;
    chain.final_handler->query = [&](const Context&,
                                     const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
      model::QueryDataResponse resp;
      resp.responses["A"] = model::DataResponse{};
      resp.responses["B"] = Failed(c.b_error);
      return resp;
    };
    auto resp = chain.handler->QueryData(Context::Background(), Request({"A", "B"}));
    ASSERT_TRUE(resp);
    const model::DataResponse& b = resp->responses.at("B");
    auto partial = chain.Logged("Partial data response error");
    auto done = chain.Logged("Plugin Request Completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["status"], c.status);
    EXPECT_EQ(done[0]["statusSource"], c.source);
    // Only status error logs at error level; cancelled is logged at info.
    EXPECT_EQ(done[0]["@level"], std::string(c.status) == "error" ? "error" : "info");
    // The call returned no error, so the completion line has no error key; B's error appears only
    // in the partial line.
    EXPECT_FALSE(done[0].contains("error"));
    EXPECT_EQ(done[0]["dsUid"], "ds-uid");
    EXPECT_EQ(done[0]["endpoint"], "queryData");
    EXPECT_EQ(chain.Count("queryData", c.status, c.source), 1);
    if (c.b_error.ok()) {
      EXPECT_TRUE(partial.empty());
      // A succeeding B is left without an error source.
      EXPECT_EQ(b.error_source, "");
      continue;
    }
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0]["refID"], "B");
    EXPECT_EQ(partial[0]["@level"], "error");
    EXPECT_EQ(partial[0]["error"], c.b_error.str());
    EXPECT_EQ(partial[0]["statusSource"], std::string(c.source) == "downstream" ? "downstream" : "plugin");
    // The chain writes the status into B itself, and the partial line reports the same number.
    EXPECT_EQ(partial[0]["status"], c.b_status);
    EXPECT_EQ(b.status.code, c.b_status);
    EXPECT_EQ(b.error_source, std::string(c.source) == "downstream" ? "downstream" : "plugin");
  }
}

// Call errors of every kind of operation: status, level, source, counter.
TEST(ChainTest, CallOutcomes) {
  // One Chain serves all three calls, so completion lines arrive in call order and each endpoint's
  // counter reaches exactly 1.
  Chain chain;
  // Cancelling before the call makes c.Err() report context canceled; the wrapped error is
  // classified cancelled from downstream and logged at info, although the call fails.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  chain.final_handler->query = [](const Context& c,
                                  const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
    return Fail(Errorf("query: {}", c.Err()));
  };
  chain.final_handler->health = [](const Context&) -> Result<model::CheckHealthResult> {
    // An error health status is still a successful call: ok, plugin, and no error key.
    return model::CheckHealthResult{model::HealthStatus::kError, "no access", ""};
  };
  // A plain resource error is logged at error level, from plugin, with its text under error.
  chain.final_handler->resource = [](const Context&) { return Error::New("route exploded"); };

  auto q = chain.handler->QueryData(ctx, Request({"A"}));
  ASSERT_FALSE(q);
  auto h = chain.handler->CheckHealth(Context::Background(), model::CheckHealthRequest{});
  ASSERT_TRUE(h);
  // The scripted resource handler never sends, so this sender only has to satisfy the signature.
  model::CallResourceResponseSenderFunc sender([](const model::CallResourceResponse&) { return Error(); });
  EXPECT_EQ(chain.handler->CallResource(Context::Background(), model::CallResourceRequest{}, sender).str(),
            "route exploded");

  auto done = chain.Logged("Plugin Request Completed");
  ASSERT_EQ(done.size(), 3u);
  struct Want {
    const char* endpoint;
    const char* status;
    const char* level;
    const char* source;
    const char* error;  // nullptr: no "error" key
  };
  const Want want[] = {{"queryData", "cancelled", "info", "downstream", "query: context canceled"},
                       {"checkHealth", "ok", "info", "plugin", nullptr},
                       {"callResource", "error", "error", "plugin", "route exploded"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].endpoint);
    EXPECT_EQ(done[i]["endpoint"], want[i].endpoint);
    EXPECT_EQ(done[i]["status"], want[i].status);
    EXPECT_EQ(done[i]["@level"], want[i].level);
    EXPECT_EQ(done[i]["statusSource"], want[i].source);
    if (want[i].error) {
      EXPECT_EQ(done[i]["error"], want[i].error);
    } else {
      EXPECT_FALSE(done[i].contains("error"));
    }
    EXPECT_EQ(chain.Count(want[i].endpoint, want[i].status, want[i].source), 1);
  }
  // The duration is a Go-style text.
  std::string d = done[0]["duration"];
  EXPECT_TRUE(d.ends_with("s")) << d;
  // One started line per call, matching the completion lines.
  EXPECT_EQ(chain.Logged("Plugin Request Started").size(), 3u);
}

// A span that only records what the chain does to it: attributes, error description, errors
// recorded and how often it ended.
class RecordingSpan final : public trace::Span {
 public:
  void SetAttribute(std::string_view key, trace::AttributeValue value) override {
    attributes[std::string(key)] = std::move(value);
  }
  void SetErrorStatus(std::string_view description) override { error_status = description; }
  void RecordError(const Error&) override { ++errors_recorded; }
  void End() override { ++ended; }
  std::string TraceID() const override { return trace_id; }

  std::string name;
  std::string trace_id = std::string(32, '0');
  std::map<std::string, trace::AttributeValue> attributes;
  std::string error_status;
  int errors_recorded = 0;
  int ended = 0;
};

// Each Start makes a new RecordingSpan, copies the start attributes into it, keeps it in spans and
// returns a context carrying it, so attributes the chain sets later land on the object the test
// inspects.
class RecordingTracer final : public trace::Tracer {
 public:
  std::pair<Context, std::shared_ptr<trace::Span>> Start(const Context& ctx, std::string_view name,
                                                         std::vector<trace::Attribute> attributes) override {
    auto span = std::make_shared<RecordingSpan>();
    span->name = name;
    for (auto& a : attributes) span->attributes[a.key] = std::move(a.value);
    spans.push_back(span);
    return {trace::ContextWithSpan(ctx, span), span};
  }
  std::vector<std::shared_ptr<RecordingSpan>> spans;
};

TEST(ChainTest, SpanPerRequestAndTraceIdOfTheCallSpanInLogLines) {
  auto tracer = std::make_shared<RecordingTracer>();
  // The tracer is process-wide; it is reset right after the two calls, before any ASSERT can
  // return early and leave it installed for later tests.
  trace::SetTracer(tracer);
  Chain chain;
  chain.final_handler->query = [](const Context&, const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
    return Fail(model::DownstreamErrorf("job failed"));
  };
  // The span of the gRPC call, made outside the chain.
  auto call_span = std::make_shared<RecordingSpan>();
  // The chain starts its own span even under call_span, yet the completion line's traceId is taken
  // from call_span.
  call_span->trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  EXPECT_FALSE(chain.handler->QueryData(trace::ContextWithSpan(Context::Background(), call_span), Request({"A"})));
  EXPECT_FALSE(chain.handler->QueryData(Context::Background(), Request({"A"})));
  trace::SetTracer(nullptr);

  // One span per request, whether or not the context already held a span.
  ASSERT_EQ(tracer->spans.size(), 2u);
  const RecordingSpan& span = *tracer->spans[0];
  EXPECT_EQ(span.name, "sdk.queryData");
  // The start attributes plus request_status and status_source added when the request ends; user
  // is the display name Ann, not the login ann.
  std::map<std::string, trace::AttributeValue> want{{"plugin_id", std::string("test-plugin")},
                                                    {"org_id", int64_t{1}},
                                                    {"datasource_name", std::string("bq")},
                                                    {"datasource_uid", std::string("ds-uid")},
                                                    {"user", std::string("Ann")},
                                                    {"request_status", std::string("error")},
                                                    {"status_source", std::string("downstream")}};
  EXPECT_TRUE(span.attributes == want);
  // A failed call sets the error description to the error text, records the error once and ends
  // the span once.
  EXPECT_EQ(span.error_status, "job failed");
  EXPECT_EQ(span.errors_recorded, 1);
  EXPECT_EQ(span.ended, 1);

  auto done = chain.Logged("Plugin Request Completed");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["traceId"], "4bf92f3577b34da6a3ce929d0e0e4736");
  // With no call span in the context, the completion line has no traceId key.
  EXPECT_FALSE(done[1].contains("traceId"));
}

// Through the gRPC data adapter: call metadata reaches the chain.
TEST(ChainTest, CallMetadataGivesTenantAndLogAttributes) {
  Chain chain;
  std::vector<std::string> tenants;
  chain.final_handler->query = [&](const Context& ctx,
                                   const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
    tenants.push_back(model::TenantIDFromContext(ctx));
    return model::QueryDataResponse{};
  };
  // A per-process socket path keeps concurrent test binaries apart; it is unlinked after the
  // server shuts down.
  std::string path = "/tmp/vbq-mw-chain-" + std::to_string(::getpid());
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  // The service holds chain.handler by raw pointer, so chain must outlive server.
  DataService service({chain.handler.get(), false, false, true, false, false});
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  auto stub = pluginv2::Data::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));

  for (bool with_ds : {false, true}) {
    SCOPED_TRACE(with_ds);
    pluginv2::QueryDataRequest req;
    req.mutable_plugincontext()->set_pluginid("test-plugin");
    req.mutable_plugincontext()->mutable_user()->set_name("Ann");
    if (with_ds) {
      req.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_uid("u1");
      req.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_name("bq");
    }
    req.add_queries()->set_refid("A");
    grpc::ClientContext cc;
    // Each loggerparamsctxmetadata value is key:::value; a:::b becomes field a, while c::: with an
    // empty value and d:::e:::f with an extra separator are both left out of every line.
    cc.AddMetadata("loggerparamsctxmetadata", "a:::b");
    cc.AddMetadata("loggerparamsctxmetadata", "c:::");
    cc.AddMetadata("loggerparamsctxmetadata", "d:::e:::f");
    // This metadata is what TenantIDFromContext returns inside the final handler, on both calls.
    cc.AddMetadata("tenantid", "tenant-9");
    pluginv2::QueryDataResponse resp;
    ASSERT_TRUE(stub->QueryData(&cc, req, &resp).ok());
  }
  server->Shutdown();
  ::unlink(path.c_str());

  EXPECT_EQ(tenants, (std::vector<std::string>{"tenant-9", "tenant-9"}));
  auto lines = chain.sink->Lines();
  ASSERT_EQ(lines.size(), 4u);  // started and completed, twice
  for (size_t i = 0; i < lines.size(); ++i) {
    json j = json::parse(lines[i]);
    EXPECT_EQ(j["a"], "b") << lines[i];
    EXPECT_FALSE(j.contains("c")) << lines[i];
    EXPECT_FALSE(j.contains("d")) << lines[i];
    EXPECT_EQ(j["pluginId"], "test-plugin");
    bool with_ds = i >= 2;
    EXPECT_EQ(j.contains("dsName"), with_ds) << lines[i];
    EXPECT_EQ(j.contains("dsUid"), with_ds) << lines[i];
    // uname appears only when data source settings are present, although the user name is sent
    // both times.
    EXPECT_EQ(j.contains("uname"), with_ds) << lines[i];
    if (with_ds) {
      EXPECT_EQ(j["uname"], "Ann");
    }
  }
}

TEST(ChainTest, AlertMarkerReachesEveryOutgoingRequestInCanonicalForm) {
  Downstream ds;
  Chain chain;
  chain.final_handler->query = [&](const Context& ctx,
                                   const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
    for (const char* p : {"/data", "/large"}) {
      // Stops at the first failed fetch and fails the query with its error.
      if (auto r = Fetch(ctx, ds.URL(p)); !r) return Fail(r.error());
    }
    return model::QueryDataResponse{};
  };
  ASSERT_TRUE(chain.handler->QueryData(Context::Background(), Request({"A"}, {{"FromAlert", "true"}})));
  auto seen = ds.Seen();
  ASSERT_EQ(seen.size(), 2u);
  // The FromAlert header reaches both outgoing requests spelled exactly Fromalert; Values matches
  // case-sensitively, so any other spelling fails this check.
  for (const auto& s : seen) EXPECT_EQ(s.Values("Fromalert"), std::vector<std::string>{"true"}) << s.path;
}

TEST(ChainTest, ForwardedHeadersNeverOverrideTheClientsOwn) {
  struct Case {
    bool forward;
    std::vector<std::string> custom, authorization, client;
  };
  // With forwarding on, http_-prefixed headers go out without the prefix and Authorization as is;
  // off, neither is sent. Either way the client's own x-client wins, x-unrelated lacking the
  // prefix is not sent, and the caller's framing headers stay off this bodiless GET.
  const Case cases[] = {{true, {"fwd"}, {"Bearer user-token"}, {"mine"}}, {false, {}, {}, {"mine"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forward);
    Downstream ds;
    Chain chain;
    chain.final_handler->query = [&](const Context& ctx,
                                     const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
      // The client sets X-Client itself, spelled in lower case.
      if (auto r = Fetch(ctx, ds.URL("/data"), c.forward, {{"x-client", {"mine"}}}); !r) return Fail(r.error());
      return model::QueryDataResponse{};
    };
    model::RequestHeaders headers{{"http_X-Custom", "fwd"},
                                  {"Authorization", "Bearer user-token"},
                                  {"http_X-Client", "from-host"},
                                  {"x-unrelated", "no"},
                                  // The caller's own framing must not reach a request without a body.
                                  {"http_Content-Length", "999"},
                                  {"http_Transfer-Encoding", "chunked"}};
    ASSERT_TRUE(chain.handler->QueryData(Context::Background(), Request({"A"}, headers)));
    auto seen = ds.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Values("X-Custom"), c.custom);
    EXPECT_EQ(seen[0].Values("Authorization"), c.authorization);
    // Values compares names exactly, so both spellings are gathered; the result must be only the
    // client's mine, never from-host.
    std::vector<std::string> client = seen[0].Values("X-Client");
    for (auto& v : seen[0].Values("x-client")) client.push_back(v);
    EXPECT_EQ(client, c.client);
    EXPECT_TRUE(seen[0].Values("X-Unrelated").empty());
    EXPECT_TRUE(seen[0].Values("Content-Length").empty());
    EXPECT_TRUE(seen[0].Values("Transfer-Encoding").empty());
  }
}

// ---- HTTP-archive capture ------------------------------------------------------

// The archive of a response, or null when it has none.
json Archive(const model::QueryDataResponse& resp, const std::string& ref_id = "__har__ds-uid") {
  auto it = resp.responses.find(ref_id);
  if (it == resp.responses.end()) return nullptr;
  const auto& frames = it->second.frames;
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->name, ref_id);
  EXPECT_TRUE(frames[0]->fields.empty());
  // at() throws when har is absent, which gtest reports as a failure of the calling test.
  return json::parse(frames[0]->meta->custom->at("har").get<std::string>());
}

// The members HAR 1.2 requires, with their types.
void ExpectHAR12(const json& har) {
  const json& log = har.at("log");
  EXPECT_EQ(log.at("version"), "1.2");
  EXPECT_TRUE(log.at("creator").at("name").is_string());
  EXPECT_TRUE(log.at("creator").at("version").is_string());
  for (const json& e : log.at("entries")) {
    EXPECT_TRUE(e.at("startedDateTime").is_string());
    EXPECT_TRUE(e.at("time").is_number());
    const json& req = e.at("request");
    for (const char* k : {"method", "url", "httpVersion"}) EXPECT_TRUE(req.at(k).is_string()) << k;
    for (const char* k : {"cookies", "headers", "queryString"}) EXPECT_TRUE(req.at(k).is_array()) << k;
    for (const char* k : {"headersSize", "bodySize"}) EXPECT_TRUE(req.at(k).is_number_integer()) << k;
    const json& resp = e.at("response");
    EXPECT_TRUE(resp.at("status").is_number_integer());
    for (const char* k : {"statusText", "httpVersion", "redirectURL"}) EXPECT_TRUE(resp.at(k).is_string()) << k;
    EXPECT_TRUE(resp.at("content").at("size").is_number_integer());
    EXPECT_TRUE(resp.at("content").at("mimeType").is_string());
    EXPECT_TRUE(e.at("cache").is_object());
    for (const char* k : {"send", "wait", "receive"}) EXPECT_TRUE(e.at("timings").at(k).is_number()) << k;
    // RFC 3339 in UTC.
    std::string t = e.at("startedDateTime");
    // At least 20 characters, T at index 10 after the date, and a trailing Z.
    EXPECT_TRUE(t.size() >= 20 && t[10] == 'T' && t.back() == 'Z') << t;
  }
}

TEST(HARCaptureTest, OnlyExactlyTrueCaptures) {
  Downstream ds;
  // Only the exact value true enables capture; True and 1 do not, and the empty flag leaves the
  // header out entirely.
  for (const char* flag : {"true", "True", "1", ""}) {
    SCOPED_TRACE(flag);
    Chain chain;
    chain.final_handler->query = [&](const Context& ctx,
                                     const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
      if (auto r = Fetch(ctx, ds.URL("/data")); !r) return Fail(r.error());
      return model::QueryDataResponse{};
    };
    model::RequestHeaders headers;
    if (*flag) headers["X-Vantora-HAR-Capture"] = flag;
    auto resp = chain.handler->QueryData(Context::Background(), Request({"A"}, headers));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->responses.contains("__har__ds-uid"), std::string(flag) == "true");
  }
}

TEST(HARCaptureTest, ArchiveIsHAR12AndHoldsNoSecrets) {
  Downstream ds;
  Chain chain;
  // page is an ordinary parameter and stays; key, Access_Token and sig count as secrets, in the
  // URL as well as in queryString.
  const std::string secret_url =
      ds.URL("/data") + "?page=2&key=SECRET-QUERY-KEY&Access_Token=SECRET-QUERY-TOKEN&sig=SECRET-SIG";
  chain.final_handler->query = [&](const Context& ctx,
                                   const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
    // Four headers carry secrets; X-Visible is the control that must stay readable.
    httpclient::HTTPHeader h{{"Authorization", {"Bearer SECRET-AUTH"}},
                             {"Proxy-Authorization", {"Basic SECRET-PROXY"}},
                             {"Cookie", {"session=SECRET-COOKIE; theme=dark"}},
                             {"X-Api-Key", {"SECRET-API-KEY"}},
                             {"X-Visible", {"shown"}}};
    if (auto r = Fetch(ctx, secret_url, false, h); !r) return Fail(r.error());
    // A transport failure becomes an entry with a comment.
    if (auto r = Fetch(ctx, "http://127.0.0.1:1/refused"); r) return Fail(Error::New("port 1 answered"));
    model::QueryDataResponse resp;
    resp.responses["A"] = model::DataResponse{};
    return resp;
  };
  auto resp = chain.handler->QueryData(Context::Background(), Request({"A"}, {{"X-Vantora-HAR-Capture", "true"}}));
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->responses.contains("A"));
  // The raw archive text is searched before parsing, so a secret anywhere, including the
  // response's Set-Cookie, fails the check.
  const std::string text = resp->responses.at("__har__ds-uid").frames[0]->meta->custom->at("har");
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;

  json har = Archive(*resp);
  ExpectHAR12(har);
  const json& entries = har["log"]["entries"];
  ASSERT_EQ(entries.size(), 2u);
  const json& ok = entries[0];
  EXPECT_EQ(ok["request"]["method"], "GET");
  EXPECT_EQ(ok["response"]["status"], 200);
  EXPECT_EQ(ok["response"]["statusText"], "OK");
  EXPECT_EQ(ok["response"]["content"]["text"], R"({"rows":[1,2,3]})");
  EXPECT_EQ(ok["response"]["content"]["mimeType"], "application/json");
  EXPECT_EQ(ok["response"]["cookies"], json::parse(R"([{"name":"sid","value":"REDACTED"}])"));
  // Every request cookie value is redacted, theme=dark included; only the names survive.
  EXPECT_EQ(ok["request"]["cookies"],
            json::parse(R"([{"name":"session","value":"REDACTED"},{"name":"theme","value":"REDACTED"}])"));
  EXPECT_EQ(ok["request"]["queryString"], json::parse(R"([{"name":"page","value":"2"},{"name":"key","value":"REDACTED"},
                            {"name":"Access_Token","value":"REDACTED"},{"name":"sig","value":"REDACTED"}])"));
  EXPECT_EQ(ok["request"]["url"], ds.URL("/data") + "?page=2&key=REDACTED&Access_Token=REDACTED&sig=REDACTED");
  bool visible = false;
  for (const json& h : ok["request"]["headers"]) {
    if (h["name"] == "X-Visible") visible = h["value"] == "shown";
  }
  EXPECT_TRUE(visible);
  EXPECT_FALSE(ok.contains("comment"));

  // The refused fetch still yields an entry: status 0, null response headers, bodySize -1 and a
  // transport error comment.
  const json& failed = entries[1];
  EXPECT_TRUE(failed["comment"].get<std::string>().starts_with("transport error: ")) << failed;
  EXPECT_EQ(failed["response"]["status"], 0);
  EXPECT_TRUE(failed["response"]["headers"].is_null());
  EXPECT_EQ(failed["response"]["bodySize"], -1);
}

TEST(HARCaptureTest, CallErrorTravelsInTheCaptureResponse) {
  Downstream ds;
  struct Case {
    const char* name;
    bool with_ds;
    bool reserved_taken;
  };
  // A failed call with capture on comes back as a success holding only the capture response, which
  // carries the call's error and source; without settings its ref id is __har__. A plugin response
  // already under the reserved ref id is kept without a frame and a warning is logged.
  for (const Case& c : {Case{"with settings", true, false}, Case{"without settings", false, false},
                        Case{"reserved refID taken", true, true}}) {
    SCOPED_TRACE(c.name);
    Chain chain;
    chain.final_handler->query = [&](const Context& ctx,
                                     const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
      if (auto r = Fetch(ctx, ds.URL("/data")); !r) return Fail(r.error());
      if (c.reserved_taken) {
        model::QueryDataResponse resp;
        resp.responses["__har__ds-uid"] = model::DataResponse{};
        return resp;
      }
      return Fail(model::DownstreamErrorf("job failed"));
    };
    auto resp =
        chain.handler->QueryData(Context::Background(), Request({"A"}, {{"X-Vantora-HAR-Capture", "true"}}, c.with_ds));
    // The failing call must come back as a success; the message shows the error if it does not.
    ASSERT_TRUE(resp) << resp.error().str();
    if (c.reserved_taken) {
      EXPECT_TRUE(resp->responses.at("__har__ds-uid").frames.empty());
      auto warn = chain.Logged(
          "HAR capture: reserved refID already used by the plugin response; skipping capture frame to avoid "
          "overwriting real data");
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0]["refID"], "__har__ds-uid");
      continue;
    }
    std::string ref_id = c.with_ds ? "__har__ds-uid" : "__har__";
    ASSERT_EQ(resp->responses.size(), 1u);
    const model::DataResponse& dr = resp->responses.at(ref_id);
    EXPECT_EQ(dr.error.str(), "job failed");
    EXPECT_EQ(dr.error_source, "downstream");
    // The error text is also copied into the frame's custom meta under queryError.
    EXPECT_EQ(dr.frames[0]->meta->custom->at("queryError"), "job failed");
    EXPECT_EQ(Archive(*resp, ref_id)["log"]["entries"].size(), 1u);
    auto done = chain.Logged("Plugin Request Completed");
    ASSERT_EQ(done.size(), 1u);
    // The completion line still reports the call's error and its downstream source.
    EXPECT_EQ(done[0]["status"], "error");
    EXPECT_EQ(done[0]["statusSource"], "downstream");
  }
}

// Bodies above the capture limit reach both ends whole; the archive keeps
// the limit's worth and says so with bodySize -1. A small limit stands in
// for the 64 MiB one.
TEST(HARCaptureTest, LargeBodiesAreDeliveredWholeAndCutInTheArchive) {
  // Pins the production limits, which this test replaces with small ones through HARLimits.
  static_assert(kHARBodyLimit == 67108864 && kHARRetainedLimit == 268435456);
  Downstream ds;
  ds.large_size = 5000;
  // The first two entries retain 2402 bytes of body text; the third's 22 do not fit.
  Chain chain(HARLimits{.body = 1024, .retained = 2410});
  size_t received = 0;
  chain.final_handler->query = [&](const Context& ctx,
                                   const model::QueryDataRequest&) -> Result<model::QueryDataResponse> {
    VBQ_ASSIGN_OR_RETURN(auto large, Fetch(ctx, ds.URL("/large")));
    received = large.size();
    // 3000 bytes of 0xff under an octet-stream type are archived as base64; /echo replies with the
    // byte count so the upload is checked whole.
    VBQ_ASSIGN_OR_RETURN(auto echo, Fetch(ctx, ds.URL("/echo"), false, {{"Content-Type", {"application/octet-stream"}}},
                                          "POST", std::string(3000, '\xff')));
    if (echo != "3000") return Fail(Errorf("server got {} bytes", echo));
    if (auto r = Fetch(ctx, ds.URL("/data")); !r) return Fail(r.error());
    return model::QueryDataResponse{};
  };
  auto resp = chain.handler->QueryData(Context::Background(), Request({"A"}, {{"X-Vantora-HAR-Capture", "true"}}));
  ASSERT_TRUE(resp) << resp.error().str();
  // The client still receives all 5000 bytes, though the archive keeps 1024.
  EXPECT_EQ(received, 5000u);
  json entries = Archive(*resp)["log"]["entries"];
  ASSERT_EQ(entries.size(), 3u);
  const json& large = entries[0]["response"];
  EXPECT_EQ(large["bodySize"], -1);
  EXPECT_EQ(large["content"]["size"], 1024);
  EXPECT_EQ(large["content"]["text"], std::string(1024, 'x'));

  const json& post = entries[1]["request"];
  EXPECT_EQ(post["bodySize"], -1);
  EXPECT_EQ(post["postData"]["encoding"], "base64");
  EXPECT_EQ(post["postData"]["mimeType"], "application/octet-stream");
  // Base64 of the 1024 kept bytes: (1024 + 2) / 3 * 4 = 342 * 4 = 1368 characters.
  EXPECT_EQ(post["postData"]["text"].get<std::string>().size(), (1024 + 2) / 3 * 4);
  EXPECT_EQ(entries[1]["response"]["content"]["text"], "3000");

  // Past the retained budget the body text is left out entirely, but bodySize still reports the
  // real 16 bytes.
  const json& dropped = entries[2]["response"];
  EXPECT_FALSE(dropped["content"].contains("text"));
  EXPECT_EQ(dropped["bodySize"], 16);
}

// The length of the encoded JSON string, quotes included: abc gives 3 + 2 = 5; each of < & >
// becomes a six-character escape, so <&> gives 18 + 2 = 20; a quote and a backslash each gain a
// backslash, giving 4 + 2 + 2 = 8; é counts its two bytes, giving 4.
TEST(HARCaptureTest, JSONStringLengthCountsEscapes) {
  struct Case {
    std::string text;
    int64_t want;
  };
  const Case cases[] = {{"", 2},     {"abc", 5}, {"a\"b\\", 8},       {"\n\t", 6}, {"\x01", 8},
                        {"<&>", 20}, {"é", 4},   {"\xe2\x80\xa8", 8}, {"\xff", 8}};
  for (const Case& c : cases) EXPECT_EQ(JSONStringLength(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vbq::plugin
