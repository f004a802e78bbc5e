// The database layer between the SQL framework and a driver: a handle that
// opens driver connections through the driver's factory, keeps idle ones
// for reuse, and runs each statement on one of them.
//
//   auto db = sql::NewDB(std::make_unique<MyFactory>(...));
//   Result<std::unique_ptr<frame::Rows>> rows = db->QueryContext(ctx, "SELECT 1");
//
// Rows hold their connection until they are closed (or destroyed); only
// then does it go back to the idle list.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "frame/rows.h"
#include "frame/value.h"

namespace vbq::sql {

// The rows' "no rows" condition.
extern const Error kErrNoRows;
// A driver connection that must not be used again; the handle retries the
// statement on a fresh connection.
extern const Error kErrBadConn;
// Using a closed handle.
extern const Error kErrDBClosed;

// A positional argument of a statement.
using Arg = frame::Value;

// One connection of a driver. The handle uses it from one task at a time.
class DriverConn {
 public:
  virtual ~DriverConn() = default;
  // Runs sql. The context bounds the call and the reading of the rows that
  // it returns: a driver stops early when it is done.
  virtual Result<std::unique_ptr<frame::Rows>> Query(const Context& ctx, std::string_view sql,
                                                     std::span<const Arg> args) = 0;
  virtual Error Ping(const Context& ctx) = 0;
  virtual Error Close() = 0;
};

// Opens driver connections; called from several tasks at once.
class ConnFactory {
 public:
  virtual ~ConnFactory() = default;
  virtual Result<std::unique_ptr<DriverConn>> Connect(const Context& ctx) = 0;
};

struct DBOptions {
  // Idle connections kept for reuse; more are closed when returned.
  int max_idle = 2;
};

// A database handle: safe for concurrent use.
class DB {
 public:
  virtual ~DB() = default;
  virtual Result<std::unique_ptr<frame::Rows>> QueryContext(const Context& ctx, std::string_view sql,
                                                            std::span<const Arg> args = {}) = 0;
  virtual Error PingContext(const Context& ctx) = 0;
  Error Ping() { return PingContext(Context::Background()); }
  // Closes the idle connections; busy ones close when their rows do. Later
  // calls fail with kErrDBClosed.
  virtual Error Close() = 0;
};
using DBPtr = std::shared_ptr<DB>;

DBPtr NewDB(std::unique_ptr<ConnFactory> factory, DBOptions options = {});

}  // namespace vbq::sql
