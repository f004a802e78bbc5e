// A middleware chain around a scripted final handler, with its log lines
// kept, its own metrics registry, and a loopback HTTP server standing in
// for the data source's downstream service.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "httpclient/client.h"
#include "plugin/middleware/middlewares.h"
#include "support/capture_sink.h"

namespace vbq::plugin::testing {

// The final handler: runs whatever the test scripts.
class ScriptedHandler : public model::Handler {
 public:
  // Each test assigns only the callbacks its calls reach; an unset std::function throws
  // std::bad_function_call when the matching override calls it.
  std::function<Result<model::QueryDataResponse>(const Context&, const model::QueryDataRequest&)> query;
  std::function<Result<model::CheckHealthResult>(const Context&)> health;
  std::function<Error(const Context&)> resource;

  Result<model::QueryDataResponse> QueryData(const Context& ctx, const model::QueryDataRequest& req) override {
    return query(ctx, req);
  }
  Result<model::CheckHealthResult> CheckHealth(const Context& ctx, const model::CheckHealthRequest&) override {
    return health(ctx);
  }
  // The request and the response sender are ignored: the callback sees only the context, and its
  // Error becomes the call's result.
  Error CallResource(const Context& ctx, const model::CallResourceRequest&,
                     model::CallResourceResponseSender&) override {
    return resource(ctx);
  }
};

// One request as the downstream server saw it.
struct SeenRequest {
  std::string path;
  // Header names exactly as received, with their values.
  std::vector<std::pair<std::string, std::string>> headers;
  size_t body_size = 0;

  // Compares names case-sensitively, so a header sent as x-client is not found under X-Client; a
  // caller unsure of the sender's spelling must ask for each one.
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

class Downstream {
 public:
  Downstream() {
    // Runs on the server's thread while the test thread may call Seen, so appending to seen_ takes
    // mu_.
    auto record = [this](const httplib::Request& req) {
      SeenRequest s{req.path, {}, req.body.size()};
      for (const auto& [k, v] : req.headers) s.headers.emplace_back(k, v);
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
    };
    server_.Get("/data", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // A cookie value containing SECRET lets capture tests check that response cookies are
      // redacted.
      res.set_header("Set-Cookie", "sid=SECRET-SET-COOKIE; Path=/");
      res.set_content(R"({"rows":[1,2,3]})", "application/json");
    });
    // Reads large_size when the request arrives, so a test sets it before fetching /large.
    server_.Get("/large", [record, this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(std::string(large_size, 'x'), "text/plain");
    });
    server_.Post("/echo", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Replying with the received body length lets the client confirm an upload arrived whole.
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    // Binding before the listening thread starts makes port_, and so URL, valid at once; the
    // constructor then waits for is_running so the first request does not race the listener.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // stop must come before join: listen_after_bind returns only once the server is stopped, so
  // joining first would block.
  ~Downstream() {
    server_.stop();
    thread_.join();
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy taken under the lock, which stays fixed while the server keeps recording.
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  size_t large_size = 5000;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// GET url with a client built like a data source's: the default outgoing
// middlewares, which run the contextual ones.
inline Result<std::string> Fetch(const Context& ctx, const std::string& url, bool forward_http_headers = false,
                                 httpclient::HTTPHeader header = {}, std::string method = "GET",
                                 std::string body = "") {
  // A new client per call; forward_http_headers decides whether headers of the incoming plugin
  // request are copied onto this one.
  httpclient::Options opts;
  opts.forward_http_headers = forward_http_headers;
  VBQ_ASSIGN_OR_RETURN(auto client, httpclient::New(opts));
  // The request carries ctx so the contextual middlewares (alert marker, header forwarding, HAR
  // capture) see the handler's context; any error returns early through VBQ_ASSIGN_OR_RETURN.
  httpclient::Request req{.ctx = ctx, .method = std::move(method), .url = url, .header = std::move(header)};
  req.body = std::move(body);
  VBQ_ASSIGN_OR_RETURN(auto resp, client->Do(req));
  return httpclient::ReadAll(*resp.body);
}

struct Chain {
  // Members are built in declaration order, so registry exists before its address goes into the
  // options; the middlewares keep that pointer, so Count sees their counts only on this same Chain
  // object.
  explicit Chain(HARLimits limits = {})
      : sink(std::make_shared<test_support::CaptureSink>()), final_handler(std::make_shared<ScriptedHandler>()) {
    DefaultMiddlewareOptions opts{
        .logger = log::Logger(sink, log::Level::kDebug), .registry = &registry, .har_limits = limits};
    auto h = HandlerFromMiddlewares(final_handler, DefaultHandlerMiddlewares(opts));
    handler = *h;
  }

  // Parsed log lines with this message.
  std::vector<nlohmann::json> Logged(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : sink->Lines()) {
      // Each captured line must be JSON, since parse throws on anything else; matching on @message
      // is exact.
      auto j = nlohmann::json::parse(line);
      if (j["@message"] == message) out.push_back(std::move(j));
    }
    return out;
  }
  // Reads the request_total series for one endpoint, status and status_source triple; tests expect
  // 1 after a single call on a fresh Chain.
  double Count(std::string_view endpoint, std::string_view status, std::string_view source) {
    return registry
        .Counter({.name = "request_total",
                  .namespace_ = "vantora",
                  .subsystem = "plugin",
                  .help = "The total amount of plugin requests"},
                 {"endpoint", "status", "status_source"})
        .With({endpoint, status, source})
        .Value();
  }

  metrics::Registry registry;
  std::shared_ptr<test_support::CaptureSink> sink;
  std::shared_ptr<ScriptedHandler> final_handler;
  std::shared_ptr<MiddlewareHandler> handler;
};

// Org 1, plugin test-plugin, user ann / Ann, one DataQuery per ref id in order; with_ds adds uid
// ds-uid, which is why capture responses appear under __har__ds-uid, and under __har__ without it.
inline model::QueryDataRequest Request(std::vector<std::string> ref_ids, model::RequestHeaders headers = {},
                                       bool with_ds = true) {
  model::QueryDataRequest req;
  req.plugin_context.org_id = 1;
  req.plugin_context.plugin_id = "test-plugin";
  req.plugin_context.plugin_version = "1.0.0";
  if (with_ds) {
    req.plugin_context.data_source_instance_settings =
        model::DataSourceInstanceSettings{.id = 7, .uid = "ds-uid", .name = "bq"};
  }
  req.plugin_context.user = model::User{.login = "ann", .name = "Ann"};
  req.headers = std::move(headers);
  for (auto& id : ref_ids) req.queries.push_back(model::DataQuery{.ref_id = std::move(id)});
  return req;
}

}  // namespace vbq::plugin::testing
