/*
 * Runs the local endpoint's HTTP server on loopback only and keeps the shared state that tests
 * inspect and script through it. Every route registered with Handle is wrapped so that each call
 * is first recorded, then counted in a per-route in-flight tally, then checked against scripted
 * faults before the real handler runs. Recorded requests, fault lists, in-flight counters, issued
 * tokens and the config all live behind mu_. IssueToken mints the tokens that RequireBearer later
 * accepts. Start binds and launches the accept thread, Stop joins it, and the destructor calls
 * Stop.
 */
#include "google_endpoint/server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/json.h"
#include "googleauth/jwt.h"

namespace vbq::google_endpoint {
namespace {

// Casts to unsigned char because std::tolower with a negative char is undefined; only ASCII
// letters change.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns '+' into a space and decodes "%" followed by two hex digits; a bad escape such as "%zz" is
// copied literally.
std::string UrlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&'. Empty pairs, as in "a=1&&b=2", are skipped, and a key without '=' gets an empty
// value.
void ParseForm(std::string_view text, std::multimap<std::string, std::string>& out) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      out.emplace(UrlDecode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : UrlDecode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
}

bool IsLoopback(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

}  // namespace

// An absent parameter and an empty one both return "".
std::string RecordedRequest::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

// Lower-cases the name to match the keys that Record stores.
std::string RecordedRequest::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

// Whole seconds only, always in UTC with a Z suffix.
std::string FormatRFC3339(WallClock::time_point t) {
  std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Server::Server(Config cfg) : cfg_(std::move(cfg)) {
  // A handler that throws must not take the process down with it.
  http_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    WriteGoogleError(res, 500, "internal error", "internalError");
  });
  // Idle keep-alive connections hold Stop until they time out: keep it short.
  http_.set_keep_alive_timeout(1);
  // Headers and body go out in separate writes: without this, the body of
  // every answer on a reused connection waits for the client's delayed ACK.
  http_.set_tcp_nodelay(true);
  // Only a positive thread count replaces the library's default task queue with a fixed-size pool.
  if (int n = cfg_.threads; n > 0)
    http_.new_task_queue = [n] { return new httplib::ThreadPool(static_cast<size_t>(n)); };
  // The auth routes are registered here, so every Server has them before Start.
  RegisterAuthRoutes(*this);
}

Server::~Server() { Stop(); }

Result<int> Server::Start(const std::string& host, int port) {
  if (!IsLoopback(host)) return Failf("the local endpoint serves loopback addresses only, not {}", host);
  // "localhost" is pinned to IPv4 so the bind and BaseUrl use one address.
  host_ = host == "localhost" ? "127.0.0.1" : host;
  if (port == 0) {
    port_ = http_.bind_to_any_port(host_);
  } else {
    // A failed bind becomes -1 so the check below reports it with the port that was asked for.
    port_ = http_.bind_to_port(host_, port) ? port : -1;
  }
  if (port_ <= 0) return Failf("could not bind {}:{}", host_, port);
  thread_ = std::thread([this] { http_.listen_after_bind(); });
  // The socket already listens; wait for the accept loop so that Stop
  // cannot run before it and miss it.
  for (int i = 0; i < 5000 && !http_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void Server::Stop() {
  // Stop before Start, or a second Stop, finds no joinable thread and does nothing.
  if (!thread_.joinable()) return;
  // Waits up to about 5 s for the accept loop, as Start does, so stop() is not lost on a loop that
  // has not begun.
  for (int i = 0; i < 5000 && !http_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  http_.stop();
  thread_.join();
}

std::string Server::BaseUrl() const {
  // An IPv6 literal needs brackets inside a URL.
  return host_ == "::1" ? fmt::format("http://[::1]:{}", port_) : fmt::format("http://{}:{}", host_, port_);
}
std::string Server::TokenUrl() const { return BaseUrl() + "/token"; }

void Server::Handle(std::string name, std::string method, std::string pattern, Handler handler) {
  // The route name is captured by value; Leave below refers to this copy.
  auto wrapped = [this, name, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Record(name, req);
    {
      std::lock_guard lock(mu_);
      // Counts calls in flight for this route and keeps the highest count seen, which
      // MaxConcurrent reports.
      int n = ++in_flight_[name];
      max_in_flight_[name] = std::max(max_in_flight_[name], n);
    }
    // The destructor decrements on every exit path, including fault returns and exceptions from
    // the handler.
    struct Leave {
      Server* s;
      const std::string& n;
      ~Leave() {
        std::lock_guard lock(s->mu_);
        --s->in_flight_[n];
      }
    } leave{this, name};
    if (name.starts_with("metadata")) res.set_header("Metadata-Flavor", "Google");
    // Faults are checked after Record, so faulted requests still appear in Count and Requests.
    if (auto fault = TakeFault(name, req)) {
      // The delay is applied whatever else the fault does; with no status and no drop, the handler
      // then runs normally.
      if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
      if (fault->drop) {
        // Headers promise a body that never comes: the client sees the
        // connection close mid-reply.
        res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      if (fault->status > 0) {
        if (!fault->body.empty()) {
          res.status = fault->status;
          // "{{seq}}" becomes a number new with every answer (endless
          // distinct page tokens, say).
          std::string body = fault->body;
          // fault_seq_ is shared by every route, so two "{{seq}}" in one body get different
          // numbers, such as 1 and 2.
          for (size_t at = body.find("{{seq}}"); at != std::string::npos; at = body.find("{{seq}}", at)) {
            body.replace(at, 7, std::to_string(++fault_seq_));
          }
          res.set_content(body, "application/json");
        } else if (name == "token") {
          // The token endpoint answers in the OAuth2 shape, not Google's envelope.
          json::Json body = {{"error", fault->status >= 500 ? "server_error" : "invalid_grant"},
                             {"error_description", fmt::format("injected fault {}", fault->status)}};
          res.status = fault->status;
          res.set_content(body.dump(), "application/json");
        } else {
          WriteGoogleError(res, fault->status, fmt::format("injected fault {}", fault->status),
                           fault->status >= 500 ? "backendError" : "invalid");
        }
        return;
      }
    }
    handler(req, res);
  };
  // A method not listed here registers nothing.
  if (method == "GET") {
    http_.Get(pattern, wrapped);
  } else if (method == "POST") {
    http_.Post(pattern, wrapped);
  } else if (method == "PUT") {
    http_.Put(pattern, wrapped);
  } else if (method == "DELETE") {
    http_.Delete(pattern, wrapped);
  } else if (method == "PATCH") {
    http_.Patch(pattern, wrapped);
  }
}

// Keeps one fault per route and match string; a new one with the same match replaces the old one
// in place.
void Server::SetFault(const std::string& route, Fault fault) {
  std::lock_guard lock(mu_);
  std::vector<Fault>& list = faults_[route];
  for (Fault& f : list) {
    if (f.match == fault.match) {
      f = std::move(fault);
      return;
    }
  }
  list.push_back(std::move(fault));
}

void Server::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// The match string may occur anywhere in the request target (path and query) or in the body.
std::optional<Fault> Server::TakeFault(const std::string& route, const httplib::Request& req) {
  return TakeFaultIf(route, [&](const std::string& m) {
    return req.target.find(m) != std::string::npos || req.body.find(m) != std::string::npos;
  });
}

std::optional<Fault> Server::TakeFault(const std::string& route, std::string_view subject) {
  return TakeFaultIf(route, [&](const std::string& m) { return subject.find(m) != std::string_view::npos; });
}

// Takes the first fault, in insertion order, whose match is empty or holds. times > 0 counts down
// and removes the fault at zero, so times=2 fires twice; times 0 never expires. The copy returned
// is made before the count drops.
std::optional<Fault> Server::TakeFaultIf(const std::string& route,
                                         const std::function<bool(const std::string&)>& holds) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(route);
  if (it == faults_.end()) return std::nullopt;
  std::vector<Fault>& list = it->second;
  for (auto f = list.begin(); f != list.end(); ++f) {
    if (!f->match.empty() && !holds(f->match)) continue;
    Fault taken = *f;
    if (f->times > 0 && --f->times == 0) list.erase(f);
    // Drops the route entry once its list is empty, so a later lookup misses at once.
    if (list.empty()) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

// Adds an already built record without Handle's wrapping; it then shows in Requests and Count.
void Server::RecordCall(RecordedRequest r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

void Server::Record(const std::string& route, const httplib::Request& req) {
  RecordedRequest r;
  r.route = route;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);
  // The form body is parsed only when the query string gave no params.
  if (r.params.empty() && req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    ParseForm(req.body, r.params);
  }
  for (const auto& [k, v] : req.headers) r.headers.emplace(Lower(k), v);
  r.body = req.body;
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

std::vector<RecordedRequest> Server::Requests(std::string_view route) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    // An empty route returns every recorded request.
    if (route.empty() || r.route == route) out.push_back(r);
  }
  return out;
}

size_t Server::Count(std::string_view route) const {
  std::lock_guard lock(mu_);
  // The route is compared literally here, even when it is empty.
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) { return r.route == route; }));
}

int Server::MaxConcurrent(std::string_view route) const {
  std::lock_guard lock(mu_);
  auto it = max_in_flight_.find(std::string(route));
  // A route that has never been called reports 0.
  return it == max_in_flight_.end() ? 0 : it->second;
}

void Server::ClearRequests() {
  std::lock_guard lock(mu_);
  // in_flight_ is kept, so requests still running decrement their own counters correctly.
  requests_.clear();
  max_in_flight_.clear();
}

Config Server::config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

// fn runs while mu_ is held, so it must not call Server methods that lock mu_; std::mutex is not
// recursive.
void Server::UpdateConfig(const std::function<void(Config&)>& fn) {
  std::lock_guard lock(mu_);
  fn(cfg_);
}

IssuedToken Server::IssueToken(std::string principal, std::vector<std::string> scopes, std::chrono::seconds lifetime) {
  unsigned char raw[24];
  // 24 random bytes encode to 32 base64url characters after the "ya29.local." prefix.
  RAND_bytes(raw, sizeof raw);
  IssuedToken t{
      .token = "ya29.local." + googleauth::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw)),
      .principal = std::move(principal),
      .scopes = std::move(scopes),
      .expiry = WallClock::now() + lifetime};
  std::lock_guard lock(mu_);
  tokens_[t.token] = t;
  return t;
}

std::vector<IssuedToken> Server::IssuedTokens() const {
  std::lock_guard lock(mu_);
  std::vector<IssuedToken> out;
  for (const auto& [k, v] : tokens_) out.push_back(v);
  return out;
}

std::optional<IssuedToken> Server::RequireBearer(const httplib::Request& req, httplib::Response& res) const {
  std::string auth = req.get_header_value("Authorization");
  auto deny = [&](std::string_view reason, std::string_view message) {
    WriteGoogleError(res, 401, message, reason);
    res.set_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\"");
    return std::nullopt;
  };
  // The "Bearer " prefix is matched case-insensitively; the rest is used verbatim as the token,
  // with no trimming.
  if (auth.size() < 7 || Lower(auth.substr(0, 7)) != "bearer ") {
    return deny("required",
                "Request is missing required authentication credential. Expected OAuth 2 access token, login cookie "
                "or other valid authentication credential.");
  }
  std::string token = auth.substr(7);
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  // An expired token stays in tokens_ but is refused once its expiry is not after now.
  if (it == tokens_.end() || it->second.expiry <= WallClock::now()) {
    return deny("authError", "Request had invalid authentication credentials. Expected OAuth 2 access token.");
  }
  return it->second;
}

// Maps HTTP codes to status names; an unlisted code such as 502 gives "UNKNOWN".
std::string_view Server::StatusName(int code) {
  switch (code) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "ALREADY_EXISTS";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 500:
      return "INTERNAL";
    case 501:
      return "UNIMPLEMENTED";
    case 503:
      return "UNAVAILABLE";
    case 504:
      return "DEADLINE_EXCEEDED";
    default:
      return "UNKNOWN";
  }
}

void Server::WriteGoogleError(httplib::Response& res, int code, std::string_view message, std::string_view reason) {
  json::Json item = {{"message", message}, {"domain", "global"}, {"reason", reason}};
  // Only a 401 names the Authorization header as the location of the error.
  if (code == 401) {
    item["location"] = "Authorization";
    item["locationType"] = "header";
  }
  json::Json body = {
      {"error",
       {{"code", code}, {"message", message}, {"errors", json::Json::array({item})}, {"status", StatusName(code)}}}};
  res.status = code;
  res.set_content(body.dump(), "application/json; charset=UTF-8");
}

}  // namespace vbq::google_endpoint
