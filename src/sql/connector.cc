/*
 * Manages the database handles of one data source instance behind a keyed cache. Connector::New
 * reads the driver settings, tries the first connection and stores a default entry even when that
 * connection fails, so EnsureDefaultDB can open the handle later under a lock.
 * GetConnectionFromQuery hands out the default handle or, with multiple connections enabled, one
 * handle per hash of the connection arguments, opening and storing it on a miss. Reconnect
 * replaces a cached handle, and Connect pairs it with Ping for the health check's retries.
 * MapCache is the built-in bounded cache, and Dispose closes what it holds.
 */
#include "sql/connector.h"

#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <mutex>

#include "base/lru_map.h"
#include "base/result.h"
#include "model/error_source.h"

namespace vbq::sql {

const Error kErrMissingDefaultConnection = Error::New("unable to get default db connection");
const Error kErrConnectionArgsNotEnabled = Error::New("received connection arguments but the feature is not enabled");

namespace {

// Thread-safe: every method may be called concurrently. Bounded: past
// max_entries the least recently used handle leaves the cache (never keep,
// the default handle) without being closed, as queries may still run on it
// and a driver may serve several keys with one handle; it goes with its
// last user.
class MapCache final : public ConnectionCache {
 public:
  // map_ is bounded at max_entries; keep_ names the key exempt from eviction, and an empty keep_
  // exempts none.
  MapCache(size_t max_entries, std::string keep) : map_(max_entries), keep_(std::move(keep)) {}

  // Returns a copy of the entry rather than a pointer into the map, which later stores may change.
  std::optional<CachedConnection> Load(std::string_view key) override {
    std::lock_guard lock(mu_);
    CachedConnection* found = map_.Find(key);
    if (found == nullptr) return std::nullopt;
    return *found;
  }
  void Store(std::string key, CachedConnection conn) override {
    // Evicted entries land here. Because this is declared before the lock guard, it is destroyed
    // after the guard unlocks, so releasing them never happens while mu_ is held.
    std::vector<CachedConnection> gone;  // released after the lock
    std::lock_guard lock(mu_);
    // An empty keep_ passes nullptr, so no key is protected from eviction.
    gone = map_.Put(std::move(key), std::move(conn), keep_.empty() ? nullptr : &keep_);
  }
  void Range(const std::function<bool(std::string_view, const CachedConnection&)>& visit) override {
    // A snapshot, so that visitors may store without deadlocking.
    std::vector<std::pair<std::string, CachedConnection>> entries;
    {
      std::lock_guard lock(mu_);
      map_.ForEach([&](const std::string& k, const CachedConnection& v) { entries.emplace_back(k, v); });
    }
    for (const auto& [k, v] : entries) {
      // A false answer stops the walk; entries stored after the snapshot are not seen.
      if (!visit(k, v)) return;
    }
  }
  void Dispose() override {
    std::vector<CachedConnection> old;
    {
      std::lock_guard lock(mu_);
      // The map is emptied under the lock, but the handles are closed outside it so a slow Close
      // does not block other callers; close errors are discarded.
      old = map_.Clear();
    }
    for (auto& v : old) (void)v.Close();
  }

 private:
  std::mutex mu_;  // guards map_
  LruMap<std::string, CachedConnection> map_;
  const std::string keep_;
};

// Hashes data with SHA-256 and renders the digest as lower-case hex, two characters per byte with
// the high nibble first: the byte 0x3a becomes "3a", and the 32-byte digest gives 64 characters.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

// keep spares that key from eviction; New passes the default key here.
std::shared_ptr<ConnectionCache> NewConnectionCache(size_t max_entries, std::string keep) {
  return std::make_shared<MapCache>(max_entries, std::move(keep));
}

// A plain substring match against each entry: with retry_on {"timeout"}, the text "i/o timeout"
// matches. An empty entry matches any text, and an empty list matches none.
bool ShouldRetry(const std::vector<std::string>& retry_on, std::string_view text) {
  for (const auto& r : retry_on) {
    if (text.find(r) != std::string_view::npos) return true;
  }
  return false;
}

void PauseSeconds(const Context& ctx, int64_t seconds) {
  // Zero or negative seconds return at once without waiting.
  if (seconds > 0) ctx.WaitFor(std::chrono::seconds(seconds));
}

// Construction does not fail on a bad connection: a failed bootstrap connect is logged and the
// default entry is still stored without a handle. That entry carries the settings EnsureDefaultDB
// needs for the deferred connect.
std::shared_ptr<Connector> Connector::New(const Context& ctx, std::shared_ptr<Driver> driver,
                                          bool enable_multiple_connections,
                                          const model::DataSourceInstanceSettings& settings, ConnectorOptions options) {
  std::shared_ptr<Connector> c(new Connector());
  c->driver_settings_ = driver->Settings(ctx, settings);
  c->uid_ = settings.uid;
  c->driver_ = std::move(driver);
  // Keys look like "<uid>-default"; argument keys end in 64 hex digits instead, so the two cannot
  // collide.
  c->default_key_ = fmt::format("{}-{}", settings.uid, "default");
  c->enable_multiple_connections_ = enable_multiple_connections;
  c->logger_ = std::move(options.logger);
  // The built-in cache keeps the default key through eviction; this code gives a supplied cache no
  // such exemption.
  c->cache_ = options.cache ? std::move(options.cache) : NewConnectionCache(kMaxCachedConnections, c->default_key_);

  auto db = c->driver_->Connect(ctx, settings, std::nullopt);
  if (!db) {
    c->logger_.FromContext(ctx).Warn("bootstrap connect deferred; CallResource routes will still register",
                                     {"error", db.error()});
    c->cache_->Store(c->default_key_, CachedConnection(nullptr, settings));
  } else {
    c->cache_->Store(c->default_key_, CachedConnection(std::move(*db), settings));
  }
  return c;
}

const model::DataSourceInstanceSettings& CachedConnection::Settings() const {
  static const model::DataSourceInstanceSettings kNone;
  // A default-constructed entry has no settings, so it answers with one shared empty settings
  // object.
  return settings_ ? *settings_ : kNone;
}

std::string Connector::ArgsKey(std::string_view args) const { return fmt::format("{}-{}", uid_, Sha256Hex(args)); }

// Uses double-checked locking. The first load answers without locking once the handle exists. Only
// a missing handle takes default_db_mu_, and the reload under that lock sees a handle another task
// opened meanwhile, so one task connects.
Result<CachedConnection> Connector::EnsureDefaultDB(const Context& ctx) {
  auto conn = cache_->Load(default_key_);
  if (!conn) return Fail(model::PluginError(kErrMissingDefaultConnection));
  if (conn->DB()) return *conn;

  std::lock_guard lock(default_db_mu_);
  conn = cache_->Load(default_key_);
  if (!conn) return Fail(model::PluginError(kErrMissingDefaultConnection));
  if (conn->DB()) return *conn;
  auto db = driver_->Connect(ctx, conn->Settings(), std::nullopt);
  if (!db) return Fail(model::DownstreamError(db.error()));
  // The new handle shares the entry's settings.
  CachedConnection fresh = conn->WithDB(std::move(*db));
  cache_->Store(default_key_, fresh);
  return fresh;
}

Result<Connector::QueryConnection> Connector::GetConnectionFromQuery(const Context& ctx, const Query& query) {
  const std::string args = query.connection_args.value_or("");
  // Arguments are refused only when neither multiple connections nor header forwarding is on.
  // Empty text and "{}" count as no arguments for this check.
  if (!enable_multiple_connections_ && !driver_settings_.forward_headers && !args.empty() && args != "{}") {
    return Fail(model::PluginError(kErrConnectionArgsNotEnabled));
  }
  auto def = EnsureDefaultDB(ctx);
  if (!def) return Fail(def.error());

  log::Logger logger = logger_.FromContext(ctx);
  // With forwarding on but multiple connections off, arguments pass the check above, yet the
  // default handle is used.
  if (enable_multiple_connections_ && !args.empty()) {
    // Headers forwarded into the arguments differ from request to request
    // (query group ids): they do not make another connection, drivers read
    // them from the request when a statement runs.
    std::string key = ArgsKey(driver_settings_.forward_headers ? WithoutForwardedHeaders(args) : args);
    // The key hashes the arguments without the forwarded headers, while the connect below gets the
    // full text.
    if (auto cached = cache_->Load(key)) {
      logger.Debug("cached connection");
      return QueryConnection{std::move(key), std::move(*cached)};
    }
    // Two tasks that miss the same key may both connect; the later Store replaces the earlier
    // entry, and the cache contract says a replaced handle is not closed.
    auto db = driver_->Connect(ctx, def->Settings(), std::string_view(args));
    if (!db) {
      logger.Debug(fmt::format("connect error {}", db.error().message()));
      return Fail(model::DownstreamError(db.error()));
    }
    logger.Debug("new connection(multiple) created");
    CachedConnection conn = def->WithDB(std::move(*db));
    cache_->Store(key, conn);
    return QueryConnection{std::move(key), std::move(conn)};
  }
  logger.Debug("using single user connection");
  return QueryConnection{default_key_, std::move(*def)};
}

// Connects first and touches the old handle only on success, so a failed reconnect leaves the
// cached entry as it was. Close errors are logged, not returned.
Result<DBPtr> Connector::Reconnect(const Context& ctx, const CachedConnection& conn, const Query& query,
                                   const std::string& key) {
  std::optional<std::string_view> args;
  if (query.connection_args) args = *query.connection_args;
  auto db = driver_->Connect(ctx, conn.Settings(), args);
  if (!db) return Fail(model::DownstreamError(db.error()));
  if (conn.DB()) {
    if (Error e = conn.DB()->Close(); !e.ok()) {
      logger_.FromContext(ctx).Warn(fmt::format("closing existing connection failed: {}", e.message()));
    }
  }
  // The new handle is stored under the caller's key with the same settings.
  cache_->Store(key, conn.WithDB(*db));
  return *db;
}

Error Connector::Ping(const Context& ctx, DB& db) const {
  Error e;
  // A zero time-out pings under the caller's context with no deadline of its own.
  if (driver_settings_.timeout.count() != 0) {
    auto [pctx, cancel] = WithTimeout(ctx, driver_settings_.timeout);
    e = db.PingContext(pctx);
    // Cancelled right after the ping so the timer does not outlive it.
    cancel();
  } else {
    e = db.PingContext(ctx);
  }
  return !e.ok() ? model::DownstreamError(e) : Error();
}

Error Connector::Connect(const Context& ctx, const model::HTTPHeader& headers) {
  VBQ_ASSIGN_OR_RETURN(auto def, EnsureDefaultDB(ctx));
  // Without retries, the existing default handle is pinged as it is, not reopened.
  if (driver_settings_.retries == 0) return Ping(ctx, *def.DB());

  Query q;
  // q is otherwise empty, so Reconnect gets connection arguments only if the applied headers
  // supplied some.
  if (driver_settings_.forward_headers) ApplyHeaders(q, headers);
  Error err;
  CachedConnection current = def;
  // Each attempt opens a fresh default handle, closing the last one, then pings it. A failed
  // connect returns at once. With retries 3 and a retryable ping error every time, there are three
  // connects, three pings and two pauses, and the third error is returned.
  for (int64_t i = 0; i < driver_settings_.retries; ++i) {
    VBQ_ASSIGN_OR_RETURN(auto db, Reconnect(ctx, current, q, default_key_));
    current = current.WithDB(db);
    err = Ping(ctx, *db);
    if (err.ok()) break;
    // Stops on an error that no retry_on entry matches, and after the last attempt without
    // pausing.
    if (!ShouldRetry(driver_settings_.retry_on, err.message()) || i + 1 >= driver_settings_.retries) break;
    PauseSeconds(ctx, driver_settings_.pause);
    logger_.FromContext(ctx).Warn(fmt::format("connect failed: {}. Retrying {} times", err.message(), i + 1));
  }
  return err;
}

void Connector::Dispose() { cache_->Dispose(); }

}  // namespace vbq::sql
