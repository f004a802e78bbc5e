// The database handles of one data source instance: a default handle and,
// with multiple connections enabled, one per distinct set of connection
// arguments. Handles open lazily, are replaced on reconnect and all close
// when the instance goes away.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "model/model.h"
#include "sql/db.h"
#include "sql/driver.h"
#include "sql/query.h"

namespace vbq::sql {

class CachedConnection {
 public:
  CachedConnection() = default;
  CachedConnection(DBPtr db, model::DataSourceInstanceSettings settings)
      : db_(std::move(db)), settings_(std::make_shared<const model::DataSourceInstanceSettings>(std::move(settings))) {}
  // Absent when connecting failed at instance creation.
  const DBPtr& DB() const { return db_; }
  const model::DataSourceInstanceSettings& Settings() const;
  // Another handle with the same settings, which are shared, not copied:
  // an instance may cache a handle per distinct set of connection arguments.
  CachedConnection WithDB(DBPtr db) const {
    CachedConnection c = *this;
    c.db_ = std::move(db);
    return c;
  }
  Error Close() const { return db_ ? db_->Close() : Error(); }

 private:
  DBPtr db_;
  std::shared_ptr<const model::DataSourceInstanceSettings> settings_;  // never changed once set
};

// Keyed handles; every operation is atomic and safe from many tasks.
class ConnectionCache {
 public:
  virtual ~ConnectionCache() = default;
  virtual std::optional<CachedConnection> Load(std::string_view key) = 0;
  // Inserts or replaces; a replaced handle is not closed.
  virtual void Store(std::string key, CachedConnection conn) = 0;
  // Visits entries until the visitor answers false; tolerates concurrent
  // stores (they may or may not be visited).
  virtual void Range(const std::function<bool(std::string_view key, const CachedConnection& conn)>& visit) = 0;
  // Closes every handle (errors ignored) and empties the cache.
  virtual void Dispose() = 0;
};

// Handles kept per instance: one per distinct set of connection arguments
// (forwarded headers among them) up to this many, the least recently used
// leaving first.
inline constexpr size_t kMaxCachedConnections = 256;

// The built-in cache: a bounded map under a lock; keep names a key that
// is never dropped for the bound (the default handle's).
std::shared_ptr<ConnectionCache> NewConnectionCache(size_t max_entries = kMaxCachedConnections, std::string keep = {});

// Whether text contains any of retry_on (an empty entry matches all).
bool ShouldRetry(const std::vector<std::string>& retry_on, std::string_view text);

// "unable to get default db connection" / "received connection arguments
// but the feature is not enabled".
extern const Error kErrMissingDefaultConnection;
extern const Error kErrConnectionArgsNotEnabled;

struct ConnectorOptions {
  // Used instead of the built-in cache when set.
  std::shared_ptr<ConnectionCache> cache;
  log::Logger logger = log::Default();
};

// Thread-safe: every method may be called concurrently; Dispose runs once,
// when the instance goes away.
class Connector {
 public:
  // Asks the driver for its settings and tries the first connection; a
  // failed connection is logged and retried on first use.
  static std::shared_ptr<Connector> New(const Context& ctx, std::shared_ptr<Driver> driver,
                                        bool enable_multiple_connections,
                                        const model::DataSourceInstanceSettings& settings,
                                        ConnectorOptions options = {});

  // The health check's connection test, retried as the driver settings say.
  Error Connect(const Context& ctx, const model::HTTPHeader& headers);

  struct QueryConnection {
    std::string key;
    CachedConnection conn;
  };
  Result<QueryConnection> GetConnectionFromQuery(const Context& ctx, const Query& query);

  // Opens a new handle for key with the query's connection arguments,
  // closes the old one and stores the new one.
  Result<DBPtr> Reconnect(const Context& ctx, const CachedConnection& conn, const Query& query, const std::string& key);

  // PingContext under the driver settings' time-out; failures downstream.
  Error Ping(const Context& ctx, DB& db) const;

  void Dispose();

  const DriverSettings& driver_settings() const { return driver_settings_; }
  const std::string& uid() const { return uid_; }
  const std::string& default_key() const { return default_key_; }
  ConnectionCache& cache() { return *cache_; }

 private:
  Connector() = default;
  Result<CachedConnection> EnsureDefaultDB(const Context& ctx);
  // "<uid>-<sha256 of args, lower-case hex>".
  std::string ArgsKey(std::string_view args) const;

  // Constant after New.
  std::string uid_;
  std::shared_ptr<ConnectionCache> cache_;  // the pointer; the cache is thread-safe
  std::shared_ptr<Driver> driver_;
  DriverSettings driver_settings_;
  std::string default_key_;
  // Guards no member: serialises the deferred connect of the default handle
  // so that concurrent first uses open it only once.
  std::mutex default_db_mu_;
  // Constant after New.
  bool enable_multiple_connections_ = false;
  log::Logger logger_ = log::Default();
};

// Sleeps seconds (if above 0), waking early when ctx is done.
void PauseSeconds(const Context& ctx, int64_t seconds);

}  // namespace vbq::sql
