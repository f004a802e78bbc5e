/*
 * Provides a driver for tests that runs queries on a real SQLite database file and counts what
 * callers do with it. SQLiteDriver creates the file and keeps one connection, keeper_, open for
 * its whole life. Connect records its arguments, can be told to fail, and returns a pool whose
 * SQLiteFactory opens a new SQLite connection on demand. SQLiteConn prepares, binds and steps a
 * statement once, then hands it to SQLiteRows, which replays that first step and reads values by
 * the scan kind the caller asked for. When the context ends, sqlite3_interrupt stops the running
 * statement.
 */
#include "sqlite_driver.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/result.h"

namespace vbq::sql::testing {
namespace {

// Reads the message of the latest failure on db, so it must run before the handle is closed or
// used again.
Error SQLiteError(sqlite3* db) { return Error::New(sqlite3_errmsg(db)); }

// The scan kind of a declared column type.
frame::ScanKind KindOf(std::string_view decl) {
  // Matches substrings of the upper-cased declaration in this order: "DATETIME" or "TIMESTAMP" hit
  // TIME first, "BIGINT" hits INT, "DOUBLE PRECISION" hits DOUB. Anything unmatched, including an
  // empty declaration, scans as kAny.
  std::string t(decl);
  for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (t.find("TIME") != std::string::npos || t == "DATE") return frame::ScanKind::kNullTime;
  if (t.find("INT") != std::string::npos) return frame::ScanKind::kNullInt64;
  if (t.find("REAL") != std::string::npos || t.find("FLOA") != std::string::npos || t.find("DOUB") != std::string::npos)
    return frame::ScanKind::kNullFloat64;
  if (t.find("BOOL") != std::string::npos) return frame::ScanKind::kNullBool;
  if (t.find("CHAR") != std::string::npos || t.find("TEXT") != std::string::npos) return frame::ScanKind::kNullString;
  return frame::ScanKind::kAny;
}

class SQLiteRows final : public frame::Rows {
 public:
  // stmt has been stepped once; first is that step's result.
  SQLiteRows(sqlite3* db, sqlite3_stmt* stmt, int first, Context ctx)
      : db_(db), stmt_(stmt), pending_(first), ctx_(std::move(ctx)) {
    // Interrupts the connection if ctx ends while rows are still being read; the registration
    // lasts until Close clears reg_.
    reg_ = ctx_.OnDone([db] { sqlite3_interrupt(db); });
  }
  ~SQLiteRows() override { (void)Close(); }

  Result<std::vector<std::string>> Columns() override {
    std::vector<std::string> out;
    for (int i = 0; i < sqlite3_column_count(stmt_); ++i) out.emplace_back(sqlite3_column_name(stmt_, i));
    return out;
  }
  Result<std::vector<frame::ColumnType>> ColumnTypes() override {
    std::vector<frame::ColumnType> out;
    for (int i = 0; i < sqlite3_column_count(stmt_); ++i) {
      const char* decl = sqlite3_column_decltype(stmt_, i);
      frame::ColumnType t;
      t.database_type_name = decl ? decl : "";
      t.nullable = true;
      t.scan_kind = KindOf(t.database_type_name);
      out.push_back(std::move(t));
    }
    return out;
  }
  bool Next() override {
    if (stmt_ == nullptr || !err_.ok()) return false;
    int rc = pending_ >= 0 ? pending_ : sqlite3_step(stmt_);
    pending_ = -1;
    if (rc == SQLITE_ROW) return true;
    // When the context has ended, its error is reported, since an interrupt otherwise shows up
    // only as a SQLite failure. Once err_ is set, every later Next returns false.
    if (rc != SQLITE_DONE) err_ = !ctx_.Err().ok() ? ctx_.Err() : SQLiteError(db_);
    return false;
  }
  Error Scan(std::span<frame::ScanValue> dest) override {
    for (size_t i = 0; i < dest.size(); ++i) {
      int c = static_cast<int>(i);
      frame::ScanValue& d = dest[i];
      int type = sqlite3_column_type(stmt_, c);
      // NULL is checked before the kind, so a null is never read as 0 or as empty text.
      if (type == SQLITE_NULL) {
        d.SetNull();
        continue;
      }
      // Kinds without a case here take the value by SQLite's own column type: integer, float, or
      // text for anything else.
      switch (frame::StorageKind(d.kind())) {
        case frame::ScanKind::kInt64:
          d.Set<int64_t>(sqlite3_column_int64(stmt_, c));
          break;
        case frame::ScanKind::kFloat64:
          d.Set<double>(sqlite3_column_double(stmt_, c));
          break;
        case frame::ScanKind::kBool:
          d.Set<bool>(sqlite3_column_int64(stmt_, c) != 0);
          break;
        case frame::ScanKind::kTime:  // stored as Unix seconds
          // Seconds are scaled by 10^9, so a stored 60 becomes 60'000'000'000 in frame::Time.
          d.Set<frame::Time>(frame::Time{sqlite3_column_int64(stmt_, c) * 1'000'000'000});
          break;
        case frame::ScanKind::kString:
          d.SetText(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c)));
          break;
        default:
          if (type == SQLITE_INTEGER) {
            d.Set<int64_t>(sqlite3_column_int64(stmt_, c));
          } else if (type == SQLITE_FLOAT) {
            d.Set<double>(sqlite3_column_double(stmt_, c));
          } else {
            d.SetText(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c)));
          }
      }
    }
    return {};
  }
  bool NextResultSet() override { return false; }
  Error Err() override { return err_; }
  // Finalizes only once, and drops the interrupt registration so a later end of ctx no longer
  // touches the connection; a second call does nothing.
  Error Close() override {
    if (stmt_ != nullptr) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
    reg_ = {};
    return {};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // Result code of a step not yet reported by Next; -1 once it has been consumed.
  int pending_;
  Context ctx_;
  Context::Registration reg_;
  Error err_;
};

class SQLiteConn final : public DriverConn {
 public:
  SQLiteConn(sqlite3* db, SQLiteDriver* driver) : db_(db), driver_(driver) {}
  ~SQLiteConn() override { (void)Close(); }

  Result<std::unique_ptr<frame::Rows>> Query(const Context& ctx, std::string_view sql,
                                             std::span<const Arg> args) override {
    // A context that has already ended fails before the counter moves; an error from before_query
    // stops the query before it is prepared.
    if (Error e = ctx.Err(); !e.ok()) return Fail(e);
    ++driver_->queries;
    if (driver_->before_query) {
      if (Error e = driver_->before_query(sql); !e.ok()) return Fail(e);
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      return Fail(SQLiteError(db_));
    }
    // SQLite numbers parameters from 1, so argument i binds to i + 1. SQLITE_TRANSIENT has SQLite
    // copy the text, and values of any other type bind as NULL.
    for (size_t i = 0; i < args.size(); ++i) {
      int p = static_cast<int>(i) + 1;
      const Arg& a = args[i];
      if (a.IsNull())
        sqlite3_bind_null(stmt, p);
      else if (auto* v = a.GetIf<int64_t>())
        sqlite3_bind_int64(stmt, p, *v);
      else if (auto* d = a.GetIf<double>())
        sqlite3_bind_double(stmt, p, *d);
      else if (auto* s = a.GetIf<std::string>())
        sqlite3_bind_text(stmt, p, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(stmt, p);
    }
    // Execution starts here, as a server database would run the statement
    // before answering; the rows interrupt it when ctx ends.
    auto reg = ctx.OnDone([db = db_] { sqlite3_interrupt(db); });
    int rc = sqlite3_step(stmt);
    // Dropped before the rows take over, since SQLiteRows registers its own interrupt for the rest
    // of the read.
    reg = {};
    // On a failed first step the statement is finalized here, as no rows object will own it.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      Error e = !ctx.Err().ok() ? ctx.Err() : SQLiteError(db_);
      sqlite3_finalize(stmt);
      return Fail(e);
    }
    return std::make_unique<SQLiteRows>(db_, stmt, rc, ctx);
  }

  Error Ping(const Context& ctx) override {
    VBQ_RETURN_IF_ERROR(ctx.Err());
    ++driver_->pings;
    // fetch_sub returns the old value, so with fail_pings at 2 the first two pings return
    // ping_error and later ones succeed.
    if (driver_->fail_pings.fetch_sub(1) > 0) return Error::New(driver_->ping_error);
    return {};
  }

  Error Close() override {
    if (db_ != nullptr) sqlite3_close(db_);
    // Left null so the destructor's call to Close skips it.
    db_ = nullptr;
    return {};
  }

 private:
  sqlite3* db_;
  SQLiteDriver* driver_;
};

class SQLiteFactory final : public ConnFactory {
 public:
  SQLiteFactory(std::string uri, SQLiteDriver* driver) : uri_(std::move(uri)), driver_(driver) {}
  Result<std::unique_ptr<DriverConn>> Connect(const Context& ctx) override {
    if (Error e = ctx.Err(); !e.ok()) return Fail(e);
    sqlite3* db = nullptr;
    // Opens the driver's file by URI without SQLite's per-connection mutex; each DriverConn owns
    // its own handle.
    int rc = sqlite3_open_v2(uri_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // The message is read before sqlite3_close, since closing the handle discards it.
      Error e = SQLiteError(db);
      sqlite3_close(db);
      return Fail(e);
    }
    // A locked database is retried for up to 5000 ms before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    return std::make_unique<SQLiteConn>(db, driver_);
  }

 private:
  std::string uri_;
  SQLiteDriver* driver_;
};

}  // namespace

SQLiteDriver::SQLiteDriver(std::string name) {
  // A file in memory-backed storage when there is one: connections of a
  // shared in-memory database serialise on one cache mutex, files do not.
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // The pid and name keep the path unique per process and driver; any file left by an earlier run
  // is removed first.
  path_ = fmt::format("{}/vbq-sqlite-{}-{}.db", dir, getpid(), name);
  std::remove(path_.c_str());
  uri_ = "file:" + path_;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(uri_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("cannot open the test database");
  }
  // keeper_ holds the database open until the destructor, while pool connections open and close.
  keeper_ = db;
  // WAL lets readers run while another connection writes, and SQLite stores this mode in the file,
  // so pool connections inherit it.
  Exec("PRAGMA journal_mode=WAL;");
}

SQLiteDriver::~SQLiteDriver() {
  sqlite3_close(static_cast<sqlite3*>(keeper_));
  // WAL mode leaves -wal and -shm files beside the database, so all three are removed.
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
}

// Runs setup SQL on keeper_; on failure it frees SQLite's message and throws runtime_error with
// that text.
void SQLiteDriver::Exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(static_cast<sqlite3*>(keeper_), sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "exec failed";
    sqlite3_free(msg);
    throw std::runtime_error(text);
  }
}

Result<DBPtr> SQLiteDriver::Connect(const Context& ctx, const model::DataSourceInstanceSettings&,
                                    std::optional<std::string_view> args) {
  if (Error e = ctx.Err(); !e.ok()) return Fail(e);
  // Arguments are recorded before the failure countdown, so failed connects show up in
  // connect_args too. fail_connects counts down the way fail_pings does.
  ++connects;
  {
    std::lock_guard lock(mu_);
    connect_args_.push_back(args ? std::string(*args) : "<absent>");
  }
  if (fail_connects.fetch_sub(1) > 0) return Fail(Error::New("unable to open database"));
  // Each pooled connection is opened by SQLiteFactory against the same file and reports its
  // queries and pings to this driver.
  return NewDB(std::make_unique<SQLiteFactory>(uri_, this), DBOptions{.max_idle = 64});
}

// Returns a copy taken under the lock, so it can be read while connections are still being made.
std::vector<std::string> SQLiteDriver::connect_args() const {
  std::lock_guard lock(mu_);
  return connect_args_;
}

}  // namespace vbq::sql::testing
