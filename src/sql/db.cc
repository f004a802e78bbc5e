/*
 * Implements the pooled database handle. PooledDB runs each statement on a connection from a Pool,
 * which reuses the newest idle connection or opens one through the factory. A successful query
 * hands its connection to PooledRows, which gives it back when closed or destroyed. A failed query
 * gives it back at once, marked broken on kErrBadConn so that it is closed. The pool is shared by
 * shared_ptr, so rows still open after the handle is destroyed can return their connection, and
 * the closed pool then closes it.
 */
#include "sql/db.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vbq::sql {

const Error kErrNoRows = Error::New("sql: no rows in result set");
const Error kErrBadConn = Error::New("driver: bad connection");
const Error kErrDBClosed = Error::New("sql: database is closed");

namespace {

// A connection that a statement failed to start on this many times in a row
// with kErrBadConn is not tried again.
constexpr int kMaxBadConnRetries = 2;

// The idle connections of one handle. Thread-safe: every method may be
// called concurrently; the factory connects outside the lock.
class Pool {
 public:
  Pool(std::unique_ptr<ConnFactory> factory, DBOptions options) : factory_(std::move(factory)), options_(options) {}

  // The context is checked first, so a cancelled call opens nothing. Without fresh, the newest
  // idle connection is popped (last in, first out); with fresh, the idle list is skipped. Either
  // way the factory connects after the lock is released, so a slow connect does not block other
  // callers.
  Result<std::unique_ptr<DriverConn>> Take(const Context& ctx, bool fresh) {
    if (Error e = ctx.Err(); !e.ok()) return Fail(e);
    if (!fresh) {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(kErrDBClosed);
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
    } else if (IsClosed()) {
      return Fail(kErrDBClosed);
    }
    return factory_->Connect(ctx);
  }

  // Returns a connection after use; a broken one, or one beyond the idle
  // limit or after Close, is closed instead.
  void Give(std::unique_ptr<DriverConn> conn, bool broken) {
    if (!conn) return;
    if (!broken) {
      std::lock_guard lock(mu_);
      // With max_idle of zero or less, no connection is kept. A connection handed back after Close
      // is closed here, including one the factory opened while Close ran.
      if (!closed_ && static_cast<int>(idle_.size()) < options_.max_idle) {
        idle_.push_back(std::move(conn));
        return;
      }
    }
    (void)conn->Close();
  }

  // Only the first call closes anything; later calls return kErrDBClosed. The list is swapped out
  // under the lock and closed outside it, and the first close error is returned while the rest
  // still close.
  Error Close() {
    std::vector<std::unique_ptr<DriverConn>> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return kErrDBClosed;
      closed_ = true;
      idle.swap(idle_);
    }
    Error first;
    for (auto& c : idle) {
      if (Error e = c->Close(); !e.ok() && first.ok()) first = e;
    }
    return first;
  }

  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Constant after construction.
  std::unique_ptr<ConnFactory> factory_;
  DBOptions options_;
  std::mutex mu_;  // guards idle_, closed_
  std::vector<std::unique_ptr<DriverConn>> idle_;
  bool closed_ = false;
};

// The driver's rows, holding their connection until closed.
class PooledRows final : public frame::Rows {
 public:
  PooledRows(std::shared_ptr<Pool> pool, std::unique_ptr<DriverConn> conn, std::unique_ptr<frame::Rows> rows)
      : pool_(std::move(pool)), conn_(std::move(conn)), rows_(std::move(rows)) {}
  ~PooledRows() override { (void)Close(); }

  Result<std::vector<std::string>> Columns() override { return rows_->Columns(); }
  Result<std::vector<frame::ColumnType>> ColumnTypes() override { return rows_->ColumnTypes(); }
  // After Close the connection is back in the pool, so reads report no more rows instead of
  // touching it.
  bool Next() override { return !closed_ && rows_->Next(); }
  Error Scan(std::span<frame::ScanValue> dest) override { return rows_->Scan(dest); }
  frame::ColumnarRows* Columnar() override { return closed_ ? nullptr : rows_->Columnar(); }
  bool NextResultSet() override { return !closed_ && rows_->NextResultSet(); }
  Error Err() override { return rows_->Err(); }
  const frame::FrameMeta* ResultMeta() override { return rows_->ResultMeta(); }
  std::vector<frame::Notice> Notices() override { return rows_->Notices(); }
  // Idempotent. The connection goes back as broken when either the rows' error or the close error
  // is kErrBadConn.
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    Error e = rows_->Close();
    bool broken = Is(rows_->Err(), kErrBadConn) || Is(e, kErrBadConn);
    pool_->Give(std::move(conn_), broken);
    return e;
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<DriverConn> conn_;
  std::unique_ptr<frame::Rows> rows_;
  bool closed_ = false;
};

class PooledDB final : public DB {
 public:
  PooledDB(std::unique_ptr<ConnFactory> factory, DBOptions options)
      : pool_(std::make_shared<Pool>(std::move(factory), options)) {}
  ~PooledDB() override { (void)pool_->Close(); }

  Result<std::unique_ptr<frame::Rows>> QueryContext(const Context& ctx, std::string_view sql,
                                                    std::span<const Arg> args) override {
    Error last;
    // Three tries: for example, two idle connections failing with kErrBadConn are each closed, and
    // the third try opens a new one. Any other error, or a failure to take a connection, ends the
    // call at once.
    for (int attempt = 0; attempt <= kMaxBadConnRetries; ++attempt) {
      // After bad idle connections, the last try opens a fresh one.
      auto conn = pool_->Take(ctx, attempt == kMaxBadConnRetries);
      if (!conn) return Fail(conn.error());
      auto rows = (*conn)->Query(ctx, sql, args);
      if (rows) return std::make_unique<PooledRows>(pool_, std::move(*conn), std::move(*rows));
      last = rows.error();
      bool broken = Is(last, kErrBadConn);
      pool_->Give(std::move(*conn), broken);
      if (!broken) break;
    }
    return Fail(last);
  }

  Error PingContext(const Context& ctx) override {
    Error last;
    // Same retry pattern; a healthy connection returns to the idle list, and success yields an
    // empty error.
    for (int attempt = 0; attempt <= kMaxBadConnRetries; ++attempt) {
      VBQ_ASSIGN_OR_RETURN(auto conn, pool_->Take(ctx, attempt == kMaxBadConnRetries));
      last = conn->Ping(ctx);
      bool broken = Is(last, kErrBadConn);
      pool_->Give(std::move(conn), broken);
      if (!broken) break;
    }
    return last;
  }

  Error Close() override { return pool_->Close(); }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

DBPtr NewDB(std::unique_ptr<ConnFactory> factory, DBOptions options) {
  return std::make_shared<PooledDB>(std::move(factory), options);
}

}  // namespace vbq::sql
