// A scripted BigQuery REST server on loopback: it answers each request
// with the test's script in the service's wire format and records it.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace vbq::bigquery::testing {

// One request as received. Param gives the first value for a key, or an empty string when the key
// is absent.
struct Recorded {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;
  std::string body;
  std::string Param(const std::string& k) const {
    auto it = params.find(k);
    return it == params.end() ? "" : it->second;
  }
  json::Json Body() const { return json::Json::parse(body); }
};

// delay_ms holds the handler thread before it answers, which lets tests exercise slow replies.
struct Reply {
  int status = 200;
  std::string body;
  int delay_ms = 0;
};

// Answers each request with script(request, index of the request).
class FakeBigQuery {
 public:
  // script(request, index of the request) → reply.
  using Script = std::function<Reply(const Recorded&, size_t)>;
  using SimpleScript = std::function<Reply(const Recorded&)>;

  // Adapts a script that ignores the request's index.
  explicit FakeBigQuery(SimpleScript script)
      : FakeBigQuery(Script([script = std::move(script)](const Recorded& r, size_t) { return script(r); })) {}
  explicit FakeBigQuery(Script script) : script_(std::move(script)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Recorded r{req.method, req.path, {req.params.begin(), req.params.end()}, req.body};
      size_t n;
      {
        // The index is taken and the request recorded under one lock, so concurrent requests get
        // distinct indices 0, 1, 2 in arrival order. The script runs outside the lock, so a
        // delayed reply does not hold up recording.
        std::lock_guard lock(mu_);
        n = requests_.size();
        requests_.push_back(r);
      }
      Reply reply = script_(r, n);
      if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
      res.status = reply.status;
      // The content type is application/json even for error statuses.
      res.set_content(reply.body, "application/json");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    // Binding first picks a free loopback port before listening. The constructor then waits until
    // the server runs, so endpoint() works as soon as construction returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeBigQuery() {
    // stop must come first, since listen_after_bind returns only after it and join would otherwise
    // wait forever.
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bigquery/v2"; }
  // Returns a copy taken under the lock, so callers can read it while requests keep arriving.
  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Script script_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Recorded> requests_;
};

}  // namespace vbq::bigquery::testing
