/*
 * Opens outgoing connections through a secure SOCKS5 proxy configured by ProxyOptions or, where
 * those lack it, by environment variables. NewSecureSocksProxyContextDialer builds a TLS 1.3
 * client context and a SecureSocksDialer; each dial connects to the proxy over TCP, does the TLS
 * handshake unless insecure mode is allowed, then the SOCKS5 CONNECT. Since callers need a plain
 * socket, a TLS connection is handed over through a loopback socket pair or a one-connection
 * loopback listener, served by a detached relay thread. Each dial's duration is recorded in a
 * histogram labelled with DialErrorCode's classification.
 */
#include "httpclient/secure_socks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/guard.h"
#include "base/metrics.h"
#include "base/openssl.h"
#include "base/result.h"
#include "httpclient/middleware.h"
#include "model/error_source.h"

namespace vbq::httpclient {

const Error kProxyNotEnabled = Error::New("proxy not enabled");

namespace {

std::optional<std::string> Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Boolean texts as the host writes them.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The error names the path and the errno text, never any file content.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An enable variable that is set but not a true text disables the proxy, while an unset one leaves
// the address to decide. Insecure mode needs only the address; otherwise certificate, key, roots
// and a non-empty server name must all be set and every file readable, or the whole configuration
// is dropped.
std::optional<model::ClientCfg> ClientCfgFromEnv() {
  auto enabled = Env(model::kProxyEnabledKey);
  if (enabled) {
    auto b = ParseBool(*enabled);
    if (!b || !*b) return std::nullopt;
  }
  auto address = Env(model::kProxyAddressKey);
  if (!address || address->empty()) return std::nullopt;
  model::ClientCfg cfg;
  cfg.proxy_address = *address;
  auto insecure = Env(model::kProxyAllowInsecureKey);
  if (insecure && ParseBool(*insecure).value_or(false)) {
    cfg.allow_insecure = true;
    return cfg;
  }
  auto cert = Env(model::kProxyClientCertKey);
  auto key = Env(model::kProxyClientKeyKey);
  auto roots = Env(model::kProxyRootCAsKey);
  auto server = Env(model::kProxyServerNameKey);
  if (!cert || !key || !roots || !server || server->empty()) return std::nullopt;
  auto cert_pem = ReadFile(*cert);
  auto key_pem = ReadFile(*key);
  if (!cert_pem || !key_pem) return std::nullopt;
  cfg.client_cert = *cert;
  cfg.client_key = *key;
  cfg.client_cert_val = std::move(*cert_pem);
  cfg.client_key_val = std::move(*key_pem);
  // The roots variable is a whitespace-separated list of files, so "a.pem b.pem" reads two; names
  // and contents are both kept.
  std::istringstream files(*roots);
  for (std::string f; files >> f;) {
    auto pem = ReadFile(f);
    if (!pem) return std::nullopt;
    cfg.root_cas.push_back(f);
    cfg.root_cas_vals.push_back(std::move(*pem));
  }
  cfg.server_name = *server;
  return cfg;
}

// Takes the oldest queued OpenSSL error and discards the rest; an empty queue means the peer
// closed the connection, reported as "EOF".
std::string SSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "EOF";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "tls error";
}

// Adds the certificates of one PEM text to store; the errors say which rule
// failed (file names, never contents).
Error AddRoots(X509_STORE* store, const std::string& pem, const std::string& file) {
  // Only the block ReadPEM returns is checked and added; a file name is given only for roots read
  // from files, so in-memory roots get the generic message.
  std::optional<ssl::PEMBlock> block = ssl::ReadPEM(pem);
  Error err;
  if (!block || std::strcmp(block->name.get(), "CERTIFICATE") != 0) {
    err = Error::New("root ca is invalid");
  } else {
    const unsigned char* p = block->data.get();
    ssl::X509Ptr cert(d2i_X509(nullptr, &p, block->len));
    if (cert == nullptr || X509_STORE_add_cert(store, cert.get()) != 1) {
      err = file.empty() ? Error::New("failed to append CA certificate to pool")
                         : Errorf("failed to append CA certificate {}", file);
    }
  }
  // Clears errors queued by a failed decode so they do not surface in a later SSLErrorText.
  ERR_clear_error();
  return err;
}

// The returned context belongs to the caller; every failure path frees it first through the fail
// lambda.
Result<SSL_CTX*> NewProxyTLSContext(const model::ClientCfg& cfg) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  auto fail = [&](Error e) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return Fail(Errorf("instantiating tls dialer: {}", e));
  };
  // The proxy is spoken to only over TLS 1.3, and its certificate must verify against the
  // configured roots.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  std::string cert_pem = cfg.client_cert_val;
  std::string key_pem = cfg.client_key_val;
  // In-memory key material is used only when both certificate and key are present; if either is
  // empty, both are read from their files.
  if (cert_pem.empty() || key_pem.empty()) {
    auto c = ReadFile(cfg.client_cert);
    if (!c) return fail(c.error());
    auto k = ReadFile(cfg.client_key);
    if (!k) return fail(k.error());
    cert_pem = std::move(*c);
    key_pem = std::move(*k);
  }
  ssl::X509Ptr cert(
      PEM_read_bio_X509(ssl::MemoryBio(cert_pem.data(), cert_pem.size()).get(), nullptr, nullptr, nullptr));
  ssl::PKeyPtr key(
      PEM_read_bio_PrivateKey(ssl::MemoryBio(key_pem.data(), key_pem.size()).get(), nullptr, nullptr, nullptr));
  Error pair_err;
  if (cert == nullptr) {
    pair_err = Error::New("tls: failed to find any PEM data in certificate input");
  } else if (key == nullptr) {
    pair_err = Error::New("tls: failed to find any PEM data in key input");
  } else if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1) {
    pair_err = Error::New("tls: private key does not match public key");
  }
  if (!pair_err.ok()) return fail(pair_err);

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // In-memory roots take precedence over root files; having neither is an error, since the proxy
  // certificate could not be verified.
  if (!cfg.root_cas_vals.empty()) {
    for (const auto& pem : cfg.root_cas_vals) {
      if (Error e = AddRoots(store, pem, ""); !e.ok()) return fail(e);
    }
  } else if (!cfg.root_cas.empty()) {
    for (const auto& file : cfg.root_cas) {
      auto pem = ReadFile(file);
      if (!pem) return fail(pem.error());
      if (Error e = AddRoots(store, *pem, file); !e.ok()) return fail(e);
    }
  } else {
    return fail(Error::New("one or more root ca are required"));
  }
  return ctx;
}

// errno texts as network errors spell them ("connection refused").
std::string ErrnoText(int e) {
  // Lower-cases only the first letter, so glibc's "Connection refused" becomes "connection
  // refused", the form DialErrorCode matches.
  std::string t = std::strerror(e);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// Registered once, on first use, in the default registry; the labels are the dial result code and
// the data source's name and type.
metrics::HistogramVec& DialDuration() {
  static metrics::HistogramVec& h =
      metrics::DefaultRegistry().Histogram({.name = "secure_socks_requests_duration",
                                            .namespace_ = "vantora",
                                            .help = "Duration of requests to the secure socks proxy"},
                                           {"code", "datasource", "datasource_type"});
  return h;
}

// Bytes to and from the proxied stream, through TLS or the plain socket.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;

  // Loops because one write may take only part of the data; with TLS the error text comes from the
  // OpenSSL queue, otherwise from errno.
  Error WriteAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      int n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                  : static_cast<int>(::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return ssl ? Error::New(SSLErrorText()) : Error::New(n == 0 ? "EOF" : std::strerror(errno));
      off += static_cast<size_t>(n);
    }
    return Error();
  }
  Error ReadFull(unsigned char* buf, size_t len) {
    size_t off = 0;
    while (off < len) {
      int n = ssl ? SSL_read(ssl, buf + off, static_cast<int>(len - off))
                  : static_cast<int>(::recv(fd, buf + off, len - off, 0));
      if (n <= 0) {
        if (ssl) return Error::New(off == 0 ? SSLErrorText() : "unexpected EOF");
        // EAGAIN on this blocking socket means the SO_RCVTIMEO limit from SetTimeouts ran out. A
        // close before any byte reads as "EOF", a close midway as "unexpected EOF".
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Error::New("i/o timeout");
        return Error::New(n < 0 ? std::strerror(errno) : (off == 0 ? "EOF" : "unexpected EOF"));
      }
      off += static_cast<size_t>(n);
    }
    return Error();
  }
};

// Codes 0 to 8 have texts; any other gives "unknown code: N", which DialErrorCode turns back into
// N.
std::string ReplyText(int code) {
  static const char* texts[] = {"succeeded",
                                "general SOCKS server failure",
                                "connection not allowed by ruleset",
                                "network unreachable",
                                "host unreachable",
                                "connection refused",
                                "TTL expired",
                                "command not supported",
                                "address type not supported"};
  if (code >= 0 && code <= 8) return texts[code];
  return fmt::format("unknown code: {}", code);
}

// SOCKS5 (RFC 1928, RFC 1929) CONNECT to host:port.
Error Socks5Connect(Stream& s, const std::optional<ProxyAuthOptions>& auth, const std::string& host, int port) {
  // The greeting differs by whether credentials are set, and a reply selecting 0x02 is accepted
  // only when they are.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  VBQ_RETURN_IF_ERROR(s.WriteAll(hello));
  unsigned char reply[2];
  VBQ_RETURN_IF_ERROR(s.ReadFull(reply, 2));
  if (reply[0] != 5) return Errorf("unexpected protocol version {}", reply[0]);
  if (reply[1] == 0x02 && auth) {
    // Each length is one byte, so a username or password over 255 bytes is refused before anything
    // is sent.
    if (auth->username.size() > 255 || auth->password.size() > 255) return Error::New("invalid username/password");
    std::string req;
    req.push_back(1);
    req.push_back(static_cast<char>(auth->username.size()));
    req += auth->username;
    req.push_back(static_cast<char>(auth->password.size()));
    req += auth->password;
    VBQ_RETURN_IF_ERROR(s.WriteAll(req));
    VBQ_RETURN_IF_ERROR(s.ReadFull(reply, 2));
    if (reply[1] != 0) return Error::New("username/password authentication failed");
  } else if (reply[1] != 0x00) {
    return Error::New("no acceptable authentication methods");
  }
  std::string req("\x05\x01\x00", 3);
  unsigned char addr[16];
  // Literal IPv4 and IPv6 addresses are sent as raw 4 or 16 bytes; anything else goes as a name
  // with a one-byte length prefix, left to the proxy to resolve.
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
    req.push_back(1);
    req.append(reinterpret_cast<char*>(addr), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    req.push_back(4);
    req.append(reinterpret_cast<char*>(addr), 16);
  } else {
    if (host.size() > 255) return Errorf("FQDN too long");
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  // Port in network byte order, so 443 becomes the bytes 1 and 187.
  req.push_back(static_cast<char>((port >> 8) & 0xff));
  req.push_back(static_cast<char>(port & 0xff));
  VBQ_RETURN_IF_ERROR(s.WriteAll(req));
  unsigned char head[4];
  VBQ_RETURN_IF_ERROR(s.ReadFull(head, 4));
  if (head[1] != 0) return Errorf("unknown error {}", ReplyText(head[1]));
  // The bound address is read and discarded: 4 bytes for type 1, 16 for type 4, or a length byte
  // and that many for type 3, plus 2 port bytes; skip fits the largest case of 255 + 2 bytes.
  size_t rest = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    unsigned char n;
    VBQ_RETURN_IF_ERROR(s.ReadFull(&n, 1));
    rest = n;
  } else if (rest == 0) {
    return Errorf("unknown address type {}", head[3]);
  }
  unsigned char skip[258];
  return s.ReadFull(skip, rest + 2);
}

// Connects to host:port within timeout, stopping early when ctx is done.
Result<int> DialTCP(const Context& ctx, const std::string& address, std::chrono::milliseconds timeout) {
  // Splits at the last colon so IPv6 works: "[::1]:443" gives host "::1" and port "443".
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return Fail(
        MakeError<NetOpError>("dial", address, 0, fmt::format("dial tcp {}: missing port in address", address)));
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port = address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(MakeError<DNSNotFoundError>(host, fmt::format("dial tcp: lookup {}: {}", host, gai_strerror(rc))));
  }
  // The deadline is the sooner of timeout from now and the context's own deadline.
  auto deadline = Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  int last_errno = ECONNREFUSED;
  // Each resolved address is tried in turn; the error of the last failure is reported, or
  // ECONNREFUSED if no socket could even be created.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // Short waits so that a cancelled context stops the dial promptly.
      for (;;) {
        if (ctx.Done()) {
          ::close(fd);
          freeaddrinfo(res);
          return Fail(ctx.Err());
        }
        // Waits in slices of at most 50 ms, so with 120 ms left the waits are 50, 50 and 20.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          errno = ETIMEDOUT;
          rc = -1;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50)));
        if (pr > 0) {
          int so = 0;
          socklen_t sl = sizeof so;
          // Writability only means the connect finished; SO_ERROR tells whether it succeeded.
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl);
          rc = so == 0 ? 0 : -1;
          errno = so;
          break;
        }
      }
    }
    if (rc == 0) {
      freeaddrinfo(res);
      // Back to blocking mode, so later reads and writes are bounded by the SO_RCVTIMEO and
      // SO_SNDTIMEO limits instead.
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    last_errno = errno;
    ::close(fd);
  }
  freeaddrinfo(res);
  return Fail(MakeError<NetOpError>(
      "dial", address, last_errno,
      fmt::format("dial tcp {}: {}", address, last_errno == ETIMEDOUT ? "i/o timeout" : ErrnoText(last_errno))));
}

// Splits milliseconds into seconds and microseconds, so 1500 ms gives 1 s and 500000 µs; 0 removes
// the limits.
void SetTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Two connected TCP sockets on the loopback interface. curl expects an
// Internet socket (it reads the local and remote address of every
// connection), so a Unix socket pair will not do.
Error LoopbackPair(int out[2]) {
  // Binding port 0 lets the kernel pick a free port, read back by getsockname; the connect
  // completes against the listen backlog before accept runs, so one thread is enough.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int cfd = -1;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      (cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0 ||
      ::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Error e = Error::New(ErrnoText(errno));
    if (cfd >= 0) ::close(cfd);
    if (lfd >= 0) ::close(lfd);
    return e;
  }
  int afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  // errno is saved before close can overwrite it; the listener has served its single connection
  // either way.
  int saved = errno;
  ::close(lfd);
  if (afd < 0) {
    ::close(cfd);
    return Error::New(ErrnoText(saved));
  }
  int on = 1;
  setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(afd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  out[0] = cfd;
  out[1] = afd;
  return Error();
}

// Moves bytes between the plain end curl uses and the TLS connection to the
// proxy, for as long as either side keeps the connection. One thread per
// proxied connection; both directions in one poll loop.
void Pump(SSL* ssl, int tcp, int app);

// Takes ownership of ssl, tcp and app or the listener, and frees or closes all of them before
// returning.
void Relay(SSL* ssl, int tcp, int app, int listener, std::chrono::milliseconds accept_timeout) {
  if (listener >= 0) {
    // curl connects to the listener right after the dial returns.
    pollfd p{listener, POLLIN, 0};
    // Waits at least one second for the local connection; if none arrives, the proxied connection
    // is dropped.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(accept_timeout.count(), 1000))) > 0) {
      app = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(listener);
    if (app < 0) {
      if (ssl) SSL_free(ssl);
      ::close(tcp);
      return;
    }
    int on = 1;
    setsockopt(app, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  // A throw ends this connection (its request sees it closed), not the
  // process.
  RunGuarded("the secure socks proxy relay", [&] { Pump(ssl, tcp, app); });
  // SSL_shutdown runs before the socket it writes to is closed.
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(tcp);
  ::close(app);
}

// Copies both ways between the proxied connection and the local one until
// either side closes.
void Pump(SSL* ssl, int tcp, int app) {
  // Both ends go non-blocking so that one thread can serve both directions without stalling on
  // either.
  fcntl(tcp, F_SETFL, fcntl(tcp, F_GETFL) | O_NONBLOCK);
  fcntl(app, F_SETFL, fcntl(app, F_GETFL) | O_NONBLOCK);
  if (ssl) SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::string to_remote, to_app;
  char buf[16384];
  bool done = false;
  while (!done) {
    bool progress = false, want_read = false, want_write = false;
    // Each direction holds at most one chunk: a new chunk is read only after the last was fully
    // sent, which caps memory at one buffer per direction and passes backpressure on.
    if (to_remote.empty()) {
      ssize_t n = ::read(app, buf, sizeof buf);
      if (n > 0) {
        to_remote.assign(buf, static_cast<size_t>(n));
        progress = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // curl closed the connection
      }
    }
    if (!to_remote.empty() && !ssl) {
      ssize_t n = ::send(tcp, to_remote.data(), to_remote.size(), MSG_NOSIGNAL);
      if (n > 0) {
        to_remote.erase(0, static_cast<size_t>(n));
        progress = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        want_write = true;
      } else {
        break;
      }
    } else if (!to_remote.empty()) {
      int n = SSL_write(ssl, to_remote.data(), static_cast<int>(to_remote.size()));
      if (n > 0) {
        to_remote.erase(0, static_cast<size_t>(n));
        progress = true;
      } else {
        // A TLS write can need a read and a TLS read a write, so the wants name the socket event
        // to poll for, not the direction that is waiting.
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ)
          want_read = true;
        else if (e == SSL_ERROR_WANT_WRITE)
          want_write = true;
        else
          break;
      }
    }
    if (to_app.empty() && !ssl) {
      ssize_t n = ::recv(tcp, buf, sizeof buf, 0);
      if (n > 0) {
        to_app.assign(buf, static_cast<size_t>(n));
        progress = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        want_read = true;
      } else {
        done = true;
      }
    } else if (to_app.empty()) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        to_app.assign(buf, static_cast<size_t>(n));
        progress = true;
      } else {
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ)
          want_read = true;
        else if (e == SSL_ERROR_WANT_WRITE)
          want_write = true;
        else
          done = true;  // the far end closed: pass on what is left
      }
    }
    // Sends to curl until it would block; a hard error drops the pending bytes and ends the relay.
    while (!to_app.empty()) {
      ssize_t n = ::send(app, to_app.data(), to_app.size(), MSG_NOSIGNAL);
      if (n > 0) {
        to_app.erase(0, static_cast<size_t>(n));
        progress = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        break;
      } else {
        done = true;
        to_app.clear();
      }
    }
    // The far end closing does not stop the loop while bytes for curl remain, so a response is not
    // cut short.
    if (done && !to_app.empty()) done = false;
    if (progress || done) continue;
    // Sleeps only when a whole pass moved nothing: curl's socket is watched for input when there
    // is room for it and for output when bytes wait, the proxy socket for whatever TLS or the send
    // asked for.
    pollfd p[2] = {{app, static_cast<short>((to_remote.empty() ? POLLIN : 0) | (to_app.empty() ? 0 : POLLOUT)), 0},
                   {tcp, static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0}};
    ::poll(p, 2, -1);
  }
}

// Owns the TLS context, which is null in insecure mode, and frees it on destruction; each dial
// makes its own SSL object from it.
class SecureSocksDialer final : public ProxyDialer {
 public:
  SecureSocksDialer(ProxyOptions opts, SSL_CTX* ctx) : opts_(std::move(opts)), ctx_(ctx) {}
  ~SecureSocksDialer() override { SSL_CTX_free(ctx_); }

  Result<int> Dial(const Context& ctx, const std::string& host, int port) override {
    return DialMeasured(ctx, host, port, nullptr);
  }

  // Returns a loopback port to connect to instead of a socket; the placeholder descriptor
  // DialProxy returns in that case is discarded.
  Result<uint16_t> DialRelay(const Context& ctx, const std::string& host, int port) override {
    uint16_t local = 0;
    VBQ_RETURN_IF_ERROR(DialMeasured(ctx, host, port, &local));
    return local;
  }

 private:
  Result<int> DialMeasured(const Context& ctx, const std::string& host, int port, uint16_t* relay_port) {
    // A context that is already done fails at once, without recording a metric sample.
    if (Error e = ctx.Err(); !e.ok()) {
      Logger().Debug("context cancelled or deadline exceeded, returning context error");
      return Fail(e);
    }
    auto start = Clock::now();
    auto fd = DialProxy(ctx, host, port, relay_port);
    // Successful dials are labelled "0", failures with DialErrorCode's classification.
    std::string code = fd ? "0" : DialErrorCode(fd.error());
    DialDuration()
        .With({code, opts_.datasource_name, opts_.datasource_type})
        .Observe(std::chrono::duration<double>(Clock::now() - start).count());
    if (fd) return fd;
    std::string addr = fmt::format("{}:{}", host, port);
    if (As<NetOpError>(fd.error()) != nullptr) {
      Logger().Error("received opErr from dialer", {"network", "tcp", "addr", addr, "opErr", fd.error(), "code", code});
    } else {
      Logger().Error("received err from dialer", {"network", "tcp", "addr", addr, "err", fd.error()});
    }
    return Fail(model::DownstreamError(fd.error()));
  }

  Result<int> DialProxy(const Context& ctx, const std::string& host, int port, uint16_t* relay_port) {
    // Relies on client_cfg and timeouts being set, which NewSecureSocksProxyContextDialer ensures
    // through CompleteProxyOptions before it creates the dialer.
    const model::ClientCfg& cfg = *opts_.client_cfg;
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.timeouts->timeout);
    VBQ_ASSIGN_OR_RETURN(auto tcp, DialTCP(ctx, cfg.proxy_address, timeout));
    // The keep-alive seconds serve as both the idle time before the first probe and the probe
    // interval, 30 s each by default.
    if (int ka = static_cast<int>(opts_.timeouts->keep_alive.count()); ka > 0) {
      int on = 1;
      setsockopt(tcp, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      setsockopt(tcp, IPPROTO_TCP, TCP_KEEPIDLE, &ka, sizeof ka);
      setsockopt(tcp, IPPROTO_TCP, TCP_KEEPINTVL, &ka, sizeof ka);
    }
    // The dial timeout also bounds each read and write of the TLS handshake and the SOCKS
    // exchange; it is cleared afterwards so that idle proxied connections are not cut.
    SetTimeouts(tcp, timeout);
    Stream s{tcp, nullptr};
    // Frees the SSL object and closes the socket, then wraps the cause in a NetOpError naming
    // proxy and target, the form DialErrorCode classifies.
    auto fail = [&](const Error& cause) {
      if (s.ssl != nullptr) SSL_free(s.ssl);
      ::close(tcp);
      std::string msg = fmt::format("socks connect tcp {}->{}:{}: {}", cfg.proxy_address, host, port, cause);
      return Fail(MakeError<NetOpError>("socks connect", fmt::format("{}:{}", host, port), 0, msg));
    };
    if (!cfg.allow_insecure) {
      s.ssl = SSL_new(ctx_);
      SSL_set_fd(s.ssl, tcp);
      // The server name is both sent as SNI and required to match the proxy's certificate.
      SSL_set_tlsext_host_name(s.ssl, cfg.server_name.c_str());
      SSL_set1_host(s.ssl, cfg.server_name.c_str());
      if (SSL_connect(s.ssl) != 1) {
        // A failed certificate check is reported with OpenSSL's verify text; any other handshake
        // failure with the queued error.
        long verify = SSL_get_verify_result(s.ssl);
        std::string text = verify != X509_V_OK ? fmt::format("tls: failed to verify certificate: {}",
                                                             X509_verify_cert_error_string(verify))
                                               : SSLErrorText();
        return fail(Error::New(text));
      }
    }
    if (Error e = Socks5Connect(s, opts_.auth, host, port); !e.ok()) return fail(e);
    SetTimeouts(tcp, std::chrono::milliseconds(0));
    // The connection is handed on in one of three ways: through a loopback listener whose port
    // goes back to the caller, as the bare TCP socket when there is no TLS, or as one end of a
    // loopback pair whose other end the relay serves.
    if (relay_port != nullptr) {
      // A one-connection listener that the relay serves.
      int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
          ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        Error e = Error::New(ErrnoText(errno));
        if (lfd >= 0) ::close(lfd);
        return fail(e);
      }
      *relay_port = ntohs(a.sin_port);
      // The detached thread now owns the SSL object, the socket and the listener, so nothing here
      // may touch them afterwards.
      std::thread(Relay, s.ssl, tcp, -1, lfd, timeout).detach();
      return 0;
    }
    // Without TLS the socket already carries the target's plain bytes, so no relay is needed.
    if (s.ssl == nullptr) return tcp;
    int pair[2] = {-1, -1};
    if (Error e = LoopbackPair(pair); !e.ok()) return fail(e);
    std::thread(Relay, s.ssl, tcp, pair[1], -1, std::chrono::milliseconds(0)).detach();
    return pair[0];
  }

  ProxyOptions opts_;
  SSL_CTX* ctx_;
};

}  // namespace

// Fills only what is missing; the environment is read again on every call, so each call sees its
// current values.
ProxyOptions CompleteProxyOptions(ProxyOptions opts) {
  if (!opts.timeouts) opts.timeouts = ProxyTimeoutOptions{};
  if (!opts.client_cfg) opts.client_cfg = ClientCfgFromEnv();
  return opts;
}

bool SecureSocksProxyEnabled(const std::optional<ProxyOptions>& opts) {
  if (!opts || !opts->enabled) return false;
  // True only when the flag is on and a proxy configuration exists, given or taken from the
  // environment.
  return CompleteProxyOptions(*opts).client_cfg.has_value();
}

Result<std::shared_ptr<ProxyDialer>> NewSecureSocksProxyContextDialer(const ProxyOptions& in) {
  ProxyOptions opts = CompleteProxyOptions(in);
  if (!opts.enabled || !opts.client_cfg) return Fail(kProxyNotEnabled);
  SSL_CTX* ctx = nullptr;
  // In insecure mode no TLS context is built and the dialer holds null.
  if (!opts.client_cfg->allow_insecure) {
    VBQ_ASSIGN_OR_RETURN(auto made, NewProxyTLSContext(*opts.client_cfg));
    ctx = made;
  }
  return std::make_shared<SecureSocksDialer>(std::move(opts), ctx);
}

Error ConfigureSecureSocksHTTPProxy(TransportConfig& cfg, const ProxyOptions& opts) {
  VBQ_ASSIGN_OR_RETURN(auto dialer, NewSecureSocksProxyContextDialer(opts));
  cfg.dialer = dialer;
  cfg.proxy_from_environment = false;
  return Error();
}

// Errors other than NetOpError map to "dial_error". For a NetOpError the checks run in order: a
// SOCKS reply text gives its number, the endings EOF, i/o timeout or cancellation give named
// codes, and "unknown code: N" gives N. A proxy reply of 12 puts "unknown error unknown code: 12"
// in the text and so yields "12".
std::string DialErrorCode(const Error& err) {
  if (err.ok()) return "0";
  if (As<NetOpError>(err) == nullptr) return "dial_error";
  std::string text(err.message());
  static const std::pair<const char*, const char*> replies[] = {
      {"general SOCKS server failure", "1"}, {"connection not allowed by ruleset", "2"},
      {"network unreachable", "3"},          {"host unreachable", "4"},
      {"connection refused", "5"},           {"TTL expired", "6"},
      {"command not supported", "7"},        {"address type not supported", "8"}};
  for (const auto& [needle, code] : replies) {
    if (text.find(needle) != std::string::npos) return code;
  }
  auto ends = [&](std::string_view s) { return text.ends_with(s); };
  if (ends("EOF")) return "eof_error";
  if (ends("i/o timeout")) return "io_timeout_error";
  if (ends("context canceled") || ends("operation was canceled")) return "context_canceled_error";
  if (auto p = text.find("unknown code: "); p != std::string::npos) {
    std::string n;
    // p + 14 skips past "unknown code: " and collects the digits that follow.
    for (size_t i = p + 14; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
      n.push_back(text[i]);
    if (!n.empty()) return n;
  }
  return "socks_unknown_error";
}

}  // namespace vbq::httpclient
