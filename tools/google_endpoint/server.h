// A local stand-in for the Google services the plugin talks to, speaking
// their wire format on a loopback port: the OAuth2 token endpoint, the
// metadata server, IAM Service Account Credentials and Resource Manager
// (registered by RegisterAuthRoutes). Further services register their
// routes with Handle and check callers with RequireBearer.
//
// Every request is recorded for tests, and each route can be given faults
// (an HTTP error, a delay, a dropped connection).
//
//   google_endpoint::Server server(cfg);
//   auto port = server.Start();                       // 127.0.0.1, ephemeral
//   server.SetFault("token", {.status = 503, .times = 1});
//   server.Count("token");
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace vbq::google_endpoint {

using WallClock = std::chrono::system_clock;

struct RecordedRequest {
  std::string route;
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;   // query string, or the form of a form post
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Param(std::string_view name) const;
  std::string Header(std::string_view name) const;  // any case
};

struct Fault {
  int status = 0;                      // > 0: answer with this status and an error body
  std::string body;                    // replaces the generated error body; "{{seq}}" in it counts up
  std::chrono::milliseconds delay{0};  // before answering (or failing)
  bool drop = false;                   // close the connection before the reply is complete
  int times = 0;                       // requests it applies to; 0: until cleared
  // Applies only to requests whose target (path and query) or body holds
  // this text, so that one query among concurrent ones can be hit.
  std::string match;
  // Streaming routes: responses sent before the failure (status), and
  // delay paces every response instead of the start.
  int after = 0;
  // Streaming routes: a hostile answer instead of the table's, as
  // comma-separated words (see storage_service.h).
  std::string mode;
};

struct Project {
  std::string project_id;
  std::string display_name;
  std::string number;
  std::string state = "ACTIVE";
};

struct Config {
  // Verifies JWT assertions (PEM "PUBLIC KEY"); empty refuses every one.
  std::string public_key_pem;
  // The service account the key belongs to; empty accepts any issuer.
  std::string service_account_email;
  // Lifetime of every token issued (IAM tokens: at most this).
  std::chrono::seconds token_lifetime{3600};
  // Metadata server.
  std::string project_id = "demo-proj";
  std::string metadata_email = "default@demo-proj.iam.gserviceaccount.com";
  // Resource Manager.
  std::vector<Project> projects;
  int default_page_size = 50;
  // Refresh grant of user credentials; empty refresh_token refuses it.
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  // Requests answered at once (one thread each); 0: the HTTP library's default.
  int threads = 0;
};

struct IssuedToken {
  std::string token;
  std::string principal;
  std::vector<std::string> scopes;
  WallClock::time_point expiry;
};

class Server {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Registers the credential routes (RegisterAuthRoutes).
  explicit Server(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (0: ephemeral) and serves on a background thread.
  // Only loopback hosts are accepted. Returns the port.
  Result<int> Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();

  int port() const { return port_; }
  std::string BaseUrl() const;   // http://127.0.0.1:<port>
  std::string TokenUrl() const;  // BaseUrl() + "/token"

  // Adds a route named name; pattern is a regular expression over the path.
  void Handle(std::string name, std::string method, std::string pattern, Handler handler);

  // A route holds one fault per match text: setting one with the match of
  // an earlier one replaces it, others are added, and a request takes the
  // first set whose match it holds (so a route can answer a cycle of page
  // tokens, one fault per token).
  void SetFault(const std::string& route, Fault fault);
  void ClearFaults();

  // For calls served apart from the HTTP routes (the gRPC service): their
  // record, and their fault when subject holds the fault's match text.
  void RecordCall(RecordedRequest r);
  std::optional<Fault> TakeFault(const std::string& route, std::string_view subject);

  std::vector<RecordedRequest> Requests(std::string_view route = {}) const;
  size_t Count(std::string_view route) const;
  // The most requests of route that were being answered at one time.
  int MaxConcurrent(std::string_view route) const;
  void ClearRequests();

  Config config() const;
  void UpdateConfig(const std::function<void(Config&)>& fn);

  // Issued tokens are random, opaque and valid until their expiry.
  IssuedToken IssueToken(std::string principal, std::vector<std::string> scopes, std::chrono::seconds lifetime);
  std::vector<IssuedToken> IssuedTokens() const;
  // The caller's valid bearer token, or nullopt after answering 401.
  std::optional<IssuedToken> RequireBearer(const httplib::Request& req, httplib::Response& res) const;

  // {"error":{"code","message","errors":[{message,domain,reason}],"status"}}
  static void WriteGoogleError(httplib::Response& res, int code, std::string_view message, std::string_view reason);
  static std::string_view StatusName(int code);

 private:
  std::optional<Fault> TakeFault(const std::string& route, const httplib::Request& req);
  std::optional<Fault> TakeFaultIf(const std::string& route, const std::function<bool(const std::string&)>& holds);
  void Record(const std::string& route, const httplib::Request& req);

  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";

  mutable std::mutex mu_;
  Config cfg_;
  std::map<std::string, std::vector<Fault>> faults_;
  std::atomic<uint64_t> fault_seq_{0};
  std::vector<RecordedRequest> requests_;
  std::map<std::string, int> in_flight_, max_in_flight_;
  std::map<std::string, IssuedToken> tokens_;
};

// The OAuth2 token endpoint, metadata server, IAM generateAccessToken and
// Resource Manager projects.search.
void RegisterAuthRoutes(Server& server);

std::string FormatRFC3339(WallClock::time_point t);

}  // namespace vbq::google_endpoint
