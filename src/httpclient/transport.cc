// The transport over libcurl.
//
// Each request borrows a slot (an easy handle with its own multi handle)
// from a pool. A slot keeps its connections between requests, whichever
// thread borrows it next, so a client holds at most as many connections per
// host as it ever had requests in flight. Slots share the DNS cache and the
// TLS session cache through a share handle; the connection cache itself is
// not shared, because libcurl does not support sharing it between threads.
// The calling thread drives its own transfer, so there is no extra hop;
// cancellation wakes the multi handle at once.
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/guard.h"
#include "base/openssl.h"
#include "base/result.h"
#include "httpclient/client.h"
#include "httpclient/secure_socks.h"
#include "httpclient/url.h"

namespace vbq::httpclient {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long CurlVersion(uint16_t v, bool max) {
  switch (v) {
    case 0x0301:
      return max ? static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_0) : static_cast<long>(CURL_SSLVERSION_TLSv1_0);
    case 0x0302:
      return max ? static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1) : static_cast<long>(CURL_SSLVERSION_TLSv1_1);
    case 0x0303:
      return max ? static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2) : static_cast<long>(CURL_SSLVERSION_TLSv1_2);
    case 0x0304:
      return max ? static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3) : static_cast<long>(CURL_SSLVERSION_TLSv1_3);
    default:
      return max ? static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT) : static_cast<long>(CURL_SSLVERSION_DEFAULT);
  }
}

std::string MethodName(std::string_view m) {
  // Errors read like "Get "https://host/path": cause".
  std::string out(m);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

class CurlTransport;

// One easy handle with the multi handle that drives it.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::atomic<bool> aborted{false};
  // Per request.
  Request* req = nullptr;
  Response* resp = nullptr;
  std::string body;
  bool truncated = false;
  std::string dial_host;
  int dial_port = 0;
  Error dial_error;
  ProxyDialer* dialer = nullptr;
  curl_slist* connect_to = nullptr;
  char errbuf[CURL_ERROR_SIZE];
  std::chrono::steady_clock::time_point idle_since;  // when it went back to the pool

  ~Slot() {
    curl_slist_free_all(connect_to);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// Called on the transfer's thread once the connection is ready and before
// the first byte of the request goes out.
int OnPrereq(void* p, char*, char*, int, int) {
  auto* s = static_cast<Slot*>(p);
  if (s->req->started != nullptr) *s->req->started = true;
  return CURL_PREREQFUNC_OK;
}

size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<Slot*>(p);
  size_t len = size * n;
  uint64_t max = s->req->max_body_bytes;
  if (s->body.empty()) {
    // One allocation of the announced size instead of doubling copies of
    // large bodies; bounded, since the header is the peer's word.
    curl_off_t announced = -1;
    curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    constexpr uint64_t kMaxReserve = uint64_t{64} << 20;
    uint64_t want = announced > 0 ? static_cast<uint64_t>(announced) : 0;
    if (max > 0) want = std::min(want, max);
    s->body.reserve(static_cast<size_t>(std::min(want, kMaxReserve)) + s->req->body_padding);
  }
  if (max > 0 && s->body.size() + len > max) {
    s->body.append(data, static_cast<size_t>(max - s->body.size()));
    s->truncated = true;
    return 0;  // stops the transfer: nobody will read further bytes
  }
  s->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<Slot*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after 100-continue or an interim answer).
    s->resp->header.clear();
    auto sp = line.find(' ');
    s->resp->proto = std::string(line.substr(0, sp));
    if (s->resp->proto == "HTTP/2") s->resp->proto = "HTTP/2.0";
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  AddHeader(s->resp->header, line.substr(0, colon), std::string(value));
  return len;
}

// curl (7.88) connects every socket itself, even one marked as connected,
// so the proxied stream is offered on a loopback port and curl's own
// socket is pointed there.
curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
  auto* s = static_cast<Slot*>(p);
  if (addr->family != AF_INET || addr->addrlen < sizeof(sockaddr_in)) return CURL_SOCKET_BAD;
  auto port = s->dialer->DialRelay(s->req->ctx, s->dial_host, s->dial_port);
  if (!port) {
    s->dial_error = port.error();
    return CURL_SOCKET_BAD;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&addr->addr);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(*port);
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Closes connections that sat idle past their transport's time-out even
// when the transport is never used again (an unused data source would
// otherwise hold its sockets for as long as it lives). One thread for the
// process, started with the first transport, checking once a second.
class IdleReaper {
 public:
  static IdleReaper& Get() {
    static IdleReaper reaper;
    return reaper;
  }
  void Add(std::weak_ptr<CurlTransport> t);

 private:
  IdleReaper() = default;
  ~IdleReaper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Run();

  std::mutex mu_;  // guards transports_, stop_, thread_ start
  std::condition_variable cv_;
  std::vector<std::weak_ptr<CurlTransport>> transports_;
  bool stop_ = false;
  std::thread thread_;
};

// Thread-safe: RoundTrip may be called concurrently; each request has a
// slot of its own for as long as it runs.
class CurlTransport : public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(TransportConfig cfg) : cfg_(std::move(cfg)) {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlTransport() {
    // Slots first: their handles refer to the share.
    idle_.clear();
    curl_share_cleanup(share_);
  }

  Result<Response> RoundTrip(Request& req);

  // Closes the pooled slots (and their connections) idle since before
  // now minus the idle time-out.
  void CloseIdle(std::chrono::steady_clock::time_point now) {
    if (cfg_.idle_conn_timeout.count() <= 0) return;
    std::vector<std::unique_ptr<Slot>> expired;
    {
      std::lock_guard lock(pool_mu_);
      // The pool is a stack: the oldest slots are at the front.
      auto first_live = std::find_if(idle_.begin(), idle_.end(), [&](const std::unique_ptr<Slot>& s) {
        return now - s->idle_since < cfg_.idle_conn_timeout;
      });
      expired.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(first_live));
      idle_.erase(idle_.begin(), first_live);
    }
    // Closed outside the lock: closing may wait on the peer.
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<CurlTransport*>(p)->locks_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<CurlTransport*>(p)->locks_[data % kLocks].unlock();
  }

  // A slot lent for one request; it goes back to the idle pool (or is
  // closed when the pool is full) however the request ends.
  class Lease {
   public:
    Lease(CurlTransport* owner, std::unique_ptr<Slot> slot) : owner_(owner), slot_(std::move(slot)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { owner_->Release(std::move(slot_)); }
    Slot* get() const { return slot_.get(); }
    Slot* operator->() const { return slot_.get(); }

   private:
    CurlTransport* owner_;
    std::unique_ptr<Slot> slot_;
  };

  Lease Acquire() {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Slot> s = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(s));
      }
    }
    auto s = std::make_unique<Slot>();
    s->easy = curl_easy_init();
    s->multi = curl_multi_init();
    return Lease(this, std::move(s));
  }

  // MaxIdleConnsPerHost: a transport serves one data source, whose requests
  // go to one service host, so the idle pool is that host's. Past the limit
  // a slot is closed with its connection instead of kept.
  void Release(std::unique_ptr<Slot> s) {
    s->req = nullptr;
    s->resp = nullptr;
    s->body = std::string();
    s->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(pool_mu_);
    if (cfg_.max_idle_conns_per_host > 0 && std::ssize(idle_) >= cfg_.max_idle_conns_per_host) return;
    idle_.push_back(std::move(s));
  }

  // MaxConnsPerHost: callers wait while a host has that many requests, or
  // until their context ends.
  Error EnterHost(const std::string& key, const Context& ctx) {
    if (cfg_.max_conns_per_host <= 0) return {};
    // Destroyed after the lock is released: the callback takes the lock.
    Context::Registration wake = ctx.OnDone([this] {
      std::lock_guard lock(host_mu_);
      host_cv_.notify_all();
    });
    std::unique_lock lock(host_mu_);
    host_cv_.wait(lock, [&] { return ctx.Done() || host_active_[key] < cfg_.max_conns_per_host; });
    if (Error e = ctx.Err(); !e.ok()) {
      if (host_active_[key] == 0) host_active_.erase(key);
      return e;
    }
    ++host_active_[key];
    return {};
  }
  void LeaveHost(const std::string& key) {
    if (cfg_.max_conns_per_host <= 0) return;
    {
      std::lock_guard lock(host_mu_);
      if (--host_active_[key] == 0) host_active_.erase(key);
    }
    host_cv_.notify_all();
  }

  void Configure(Slot* s, Request& req, const URL& u, curl_slist** headers);
  Error MapError(CURLcode code, Slot* s, const Request& req, const URL& u);

  static constexpr int kLocks = 8;
  // Constant after construction.
  TransportConfig cfg_;
  CURLSH* share_ = nullptr;
  // Taken by curl through Lock/Unlock: guard the DNS cache and TLS sessions
  // inside share_.
  std::array<std::mutex, kLocks> locks_;
  std::mutex pool_mu_;                                    // guards idle_
  std::vector<std::unique_ptr<Slot>> idle_;               // guarded by pool_mu_
  std::mutex host_mu_;                                    // guards host_active_
  std::condition_variable host_cv_;                       // signalled by LeaveHost and a waiter's context ending
  std::unordered_map<std::string, int64_t> host_active_;  // guarded by host_mu_
};

void CurlTransport::Configure(Slot* s, Request& req, const URL& u, curl_slist** headers) {
  CURL* e = s->easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  s->errbuf[0] = '\0';
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, s);

  // Time limits. curl's connect time-out covers the TCP and TLS set-up.
  long connect_ms = static_cast<long>(cfg_.dial_timeout.count());
  if (u.scheme == "https") connect_ms += static_cast<long>(cfg_.tls_handshake_timeout.count());
  if (connect_ms > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (cfg_.response_header_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg_.response_header_timeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(cfg_.expect_continue_timeout.count()));
  if (cfg_.keep_alive.count() > 0) {
    long secs = std::max<long>(1, static_cast<long>(cfg_.keep_alive.count() / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (cfg_.max_idle_conns > 0) curl_easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(cfg_.max_idle_conns));
  if (cfg_.idle_conn_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     std::max<long>(1, static_cast<long>(cfg_.idle_conn_timeout.count() / 1000)));
  }
  curl_easy_setopt(
      e, CURLOPT_HTTP_VERSION,
      cfg_.force_attempt_http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));

  // TLS.
  const TLSConfig& tls = cfg_.tls;
  if (tls.insecure_skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!tls.root_cas_pem.empty()) {
    // These roots only: no system bundle or directory besides them.
    curl_blob blob{const_cast<char*>(tls.root_cas_pem.data()), tls.root_cas_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!tls.client_cert_pem.empty() && !tls.client_key_pem.empty()) {
    curl_blob cert{const_cast<char*>(tls.client_cert_pem.data()), tls.client_cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(tls.client_key_pem.data()), tls.client_key_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (tls.min_version != 0 || tls.max_version != 0) {
    curl_easy_setopt(e, CURLOPT_SSLVERSION, CurlVersion(tls.min_version, false) | CurlVersion(tls.max_version, true));
  }

  // The URL; with a server name, TLS talks to that name while the
  // connection goes to the URL's host.
  std::string url = req.url;
  std::string host_header = req.host;
  const std::string real_host = u.host;
  const std::string port = u.EffectivePort();
  if (!tls.server_name.empty() && u.scheme == "https" && tls.server_name != u.host) {
    url = u.scheme + "://" + tls.server_name + ":" + port + u.path + (u.query.empty() ? "" : "?" + u.query);
    std::string connect_to = tls.server_name + ":" + port + ":" + real_host + ":" + port;
    *headers = curl_slist_append(
        *headers,
        ("Host: " + (host_header.empty() ? u.host + (u.port.empty() ? "" : ":" + u.port) : host_header)).c_str());
    host_header.clear();
    s->connect_to = curl_slist_append(nullptr, connect_to.c_str());
  }
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (u.has_userinfo()) {
    // Credentials in the URL are sent, never echoed back in errors.
    const std::string userinfo = u.user + (u.password.empty() ? "" : ":" + u.password);
    curl_easy_setopt(e, CURLOPT_USERPWD, userinfo.c_str());
  }

  // Proxies.
  if (cfg_.dialer) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    // curl "connects" to a placeholder address; the open-socket callback
    // dials the real host through the proxy (which resolves it).
    s->dialer = cfg_.dialer.get();
    s->dial_host = real_host;
    if (s->dial_host.size() > 2 && s->dial_host.front() == '[')
      s->dial_host = s->dial_host.substr(1, s->dial_host.size() - 2);
    s->dial_port = std::atoi(port.c_str());
    if (s->connect_to == nullptr) s->connect_to = curl_slist_append(nullptr, "::127.0.0.1:");
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, s);
    curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  } else if (!cfg_.proxy_from_environment) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (s->connect_to != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, s->connect_to);

  // Method and body.
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  // Headers: exactly the request's, nothing curl would add on its own.
  for (const auto& [name, values] : req.header) {
    for (const auto& v : values) {
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      *headers = curl_slist_append(*headers, line.c_str());
    }
  }
  if (!host_header.empty()) *headers = curl_slist_append(*headers, ("Host: " + host_header).c_str());
  if (!HasHeader(req.header, "Accept")) *headers = curl_slist_append(*headers, "Accept:");
  if (!HasHeader(req.header, "Content-Type")) *headers = curl_slist_append(*headers, "Content-Type:");
  if (!HasHeader(req.header, "Expect")) *headers = curl_slist_append(*headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, *headers);

  // Context deadline: also a limit on the transfer.
  if (auto deadline = req.ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    long ms = static_cast<long>(std::max<int64_t>(1, left));
    if (cfg_.response_header_timeout.count() <= 0 || ms < cfg_.response_header_timeout.count()) {
      // The context fires first and reports itself; this is a backstop.
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms + 50);
    }
  }
}

Error CurlTransport::MapError(CURLcode code, Slot* s, const Request& req, const URL& u) {
  std::string detail = s->errbuf[0] != '\0' ? std::string(s->errbuf) : std::string(curl_easy_strerror(code));
  long os_errno = 0;
  curl_easy_getinfo(s->easy, CURLINFO_OS_ERRNO, &os_errno);
  std::string addr = u.host + ":" + u.EffectivePort();
  Error cause;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      cause = MakeError<DNSNotFoundError>(u.host, fmt::format("dial tcp: lookup {}: no such host", u.host));
      break;
    case CURLE_COULDNT_CONNECT:
      if (!s->dial_error.ok()) {
        cause = s->dial_error;
        break;
      }
      cause = MakeError<NetOpError>(
          "dial", addr, static_cast<int>(os_errno),
          fmt::format("dial tcp {}: {}", addr, os_errno != 0 ? std::strerror(static_cast<int>(os_errno)) : detail));
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
      cause = MakeError<TLSVerificationError>(fmt::format("tls: failed to verify certificate: {}", detail));
      break;
    case CURLE_OPERATION_TIMEDOUT:
      cause = MakeError<TimeoutError>(fmt::format("{} (Client.Timeout exceeded while awaiting headers)", detail));
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      cause = Errorf("{}: {}", detail, kUnexpectedEOF);
      break;
    case CURLE_RECV_ERROR:
      if (os_errno != 0) {
        cause = MakeError<NetOpError>("read", addr, static_cast<int>(os_errno),
                                      fmt::format("read tcp {}: {}", addr, std::strerror(static_cast<int>(os_errno))));
      } else {
        cause = Errorf("{}: {}", detail, kUnexpectedEOF);
      }
      break;
    case CURLE_SEND_ERROR:
      cause = MakeError<NetOpError>(
          "write", addr, static_cast<int>(os_errno),
          fmt::format("write tcp {}: {}", addr, os_errno != 0 ? std::strerror(static_cast<int>(os_errno)) : detail));
      break;
    default:
      cause = Error::New(detail);
  }
  return MakeError<URLError>(std::string(MethodName(req.method)), RedactedURL(req.url), cause);
}

Result<Response> CurlTransport::RoundTrip(Request& req) {
  if (Error e = req.ctx.Err(); !e.ok()) {
    return Fail(Errorf("{} \"{}\": {}", MethodName(req.method), RedactedURL(req.url), e));
  }
  auto parsed = ParseURL(req.url);
  if (!parsed && req.url.find("://") == std::string::npos) {
    return Failf("{} \"{}\": unsupported protocol scheme \"\"", MethodName(req.method), RedactedURL(req.url));
  }
  if (!parsed) return Failf("{} \"{}\": {}", MethodName(req.method), RedactedURL(req.url), parsed.error());
  const URL& u = *parsed;
  if (u.scheme != "http" && u.scheme != "https") {
    return Failf("{} \"{}\": unsupported protocol scheme \"{}\"", MethodName(req.method), RedactedURL(req.url),
                 u.scheme);
  }
  std::string host_key = u.host + ":" + u.EffectivePort();
  if (Error e = EnterHost(host_key, req.ctx); !e.ok()) return Fail(e);
  // Leaves the host's count however the request ends.
  struct HostLeave {
    CurlTransport* transport;
    const std::string& key;
    bool left = false;
    void Now() {
      if (!left) transport->LeaveHost(key);
      left = true;
    }
    ~HostLeave() { Now(); }
  } leave{this, host_key};
  Lease lease = Acquire();
  Slot* s = lease.get();
  Response resp;
  s->req = &req;
  s->resp = &resp;
  s->body.clear();
  if (req.body_buffer != nullptr && req.body_buffer->capacity() > s->body.capacity()) {
    s->body = std::move(*req.body_buffer);
    s->body.clear();
  }
  s->truncated = false;
  s->dial_error = Error();
  s->dialer = nullptr;
  s->aborted.store(false);
  curl_slist* headers = nullptr;
  Configure(s, req, u, &headers);

  CURLcode result = CURLE_OK;
  {
    // Cancellation wakes the poll below; the flag makes the loop stop.
    auto reg = req.ctx.OnDone([s] {
      s->aborted.store(true);
      curl_multi_wakeup(s->multi);
    });
    curl_multi_add_handle(s->multi, s->easy);
    bool done = false;
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(s->multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(s->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (s->aborted.load()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(s->multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(s->multi, s->easy);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(s->connect_to);
  s->connect_to = nullptr;
  leave.Now();

  if (result == CURLE_WRITE_ERROR && s->truncated) result = CURLE_OK;
  Error err;
  if (s->aborted.load() || (result != CURLE_OK && req.ctx.Done())) {
    err = Errorf("{} \"{}\": {}", MethodName(req.method), RedactedURL(req.url), req.ctx.Err());
  } else if (result != CURLE_OK) {
    err = MapError(result, s, req, u);
  }
  if (!err.ok()) return Fail(err);
  long status = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  resp.status = static_cast<int>(status);
  resp.content_length = length;
  resp.body = std::make_unique<BufferBody>(std::move(s->body));
  return resp;
}

// Reads every certificate of a PEM text; 0 when none.
int CountCertificates(const std::string& pem) {
  ssl::BioPtr bio = ssl::MemoryBio(pem.data(), pem.size());
  int n = 0;
  while (ssl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) != nullptr) ++n;
  ERR_clear_error();
  return n;
}

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

// Checks that a certificate and key form a pair (the key is never quoted).
Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (cert == nullptr) {
    ERR_clear_error();
    return Error::New("tls: failed to find any PEM data in certificate input");
  }
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  Error err;
  if (key == nullptr) {
    ERR_clear_error();
    err = Error::New("tls: failed to find any PEM data in key input");
  } else if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    err = Error::New("tls: private key does not match public key");
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  return err;
}

Result<TLSConfig> BuildTLSConfig(const Options& opts) {
  TLSConfig cfg;
  if (!opts.tls) return cfg;
  const TLSOptions& t = *opts.tls;
  cfg.insecure_skip_verify = t.insecure_skip_verify;
  cfg.server_name = t.server_name;
  if (!t.ca_certificate.empty()) {
    if (CountCertificates(t.ca_certificate) == 0) return Failf("failed to parse TLS CA PEM certificate");
    cfg.root_cas_pem = t.ca_certificate;
  }
  if (!t.client_certificate.empty() && !t.client_key.empty()) {
    VBQ_RETURN_IF_ERROR(CheckKeyPair(t.client_certificate, t.client_key));
    cfg.client_cert_pem = t.client_certificate;
    cfg.client_key_pem = t.client_key;
  }
  cfg.min_version = t.min_version;
  cfg.max_version = t.max_version;
  return cfg;
}

void IdleReaper::Add(std::weak_ptr<CurlTransport> t) {
  std::lock_guard lock(mu_);
  transports_.push_back(std::move(t));
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { RunRestarting("the idle connection reaper", [this] { Run(); }); });
  }
}

void IdleReaper::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; });
    if (stop_) break;
    std::vector<std::shared_ptr<CurlTransport>> live;
    std::erase_if(transports_, [&](const std::weak_ptr<CurlTransport>& w) {
      auto t = w.lock();
      if (!t) return true;
      live.push_back(std::move(t));
      return false;
    });
    lock.unlock();
    const auto now = std::chrono::steady_clock::now();
    for (const auto& t : live) t->CloseIdle(now);
    live.clear();  // a last reference may destroy a transport: not under the lock
    lock.lock();
  }
}

Result<RequestSender> NewTransport(TransportConfig cfg) {
  auto t = std::make_shared<CurlTransport>(std::move(cfg));
  IdleReaper::Get().Add(t);
  return RequestSender([t](Request& req) { return t->RoundTrip(req); });
}

std::string OpenSSLErrorText() { return OpenSSLError(); }

}  // namespace vbq::httpclient
