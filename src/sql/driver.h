// What a database-specific part gives the SQL framework: the Driver, its
// settings, and the optional hooks the framework detects on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "frame/converter.h"
#include "frame/frame.h"
#include "frame/timeseries.h"
#include "model/model.h"
#include "sql/db.h"
#include "sql/metrics.h"
#include "sql/query.h"

namespace vbq::sql {

struct DriverSettings {
  // Long-to-wide fill mode when the query names none.
  std::optional<frame::FillMissing> fill_mode;
  // An error is retryable when its text contains one of these.
  std::vector<std::string> retry_on;
  // Deadline for one query and for each ping; zero means none.
  std::chrono::nanoseconds timeout{};
  // Retries of health-check connects and of failed or timed-out queries.
  int64_t retries = 0;
  // Seconds to sleep between retries.
  int64_t pause = 0;
  // Copy forwarded headers into connection arguments.
  bool forward_headers = false;
  // QueryData also returns the joined error of all failed queries.
  bool errors = false;
  // Used when row limits are enabled; 0 means not set.
  int64_t row_limit = 0;
  // Rows to reserve when building frames; 0 or less means none.
  int64_t row_capacity_hint = 0;
  Thresholds response_thresholds;
};

// Frames and an error; either or both may be present (an error frame
// carries the executed SQL next to its error).
struct QueryResult {
  frame::Frames frames;
  Error err;
};

// A handler of the pattern-based macro expansion: the query and the
// argument texts → SQL text.
using MacroHandler = std::function<Result<std::string>(const Query& query, std::span<const std::string> args)>;
using Macros = std::map<std::string, MacroHandler, std::less<>>;

// The decoded body of a completion resource call.
using Options = std::map<std::string, std::string, std::less<>>;

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens a database handle; args are the raw JSON connection arguments,
  // absent for the default connection.
  virtual Result<DBPtr> Connect(const Context& ctx, const model::DataSourceInstanceSettings& settings,
                                std::optional<std::string_view> args) = 0;
  virtual DriverSettings Settings(const Context& ctx, const model::DataSourceInstanceSettings& settings) = 0;
  virtual std::vector<frame::Converter> Converters() = 0;
  virtual sql::Macros Macros() = 0;
};

// ---- Optional hooks: a driver offers one by also deriving from it. ----------

class Completable {
 public:
  virtual ~Completable() = default;
  virtual Result<std::vector<std::string>> Schemas(const Context& ctx, const Options& options) = 0;
  virtual Result<std::vector<std::string>> Tables(const Context& ctx, const Options& options) = 0;
  virtual Result<std::vector<std::string>> Columns(const Context& ctx, const Options& options) = 0;
};

class QueryDataMutator {
 public:
  virtual ~QueryDataMutator() = default;
  virtual std::pair<Context, model::QueryDataRequest> MutateQueryData(const Context& ctx,
                                                                      model::QueryDataRequest req) = 0;
};

class QueryMutator {
 public:
  virtual ~QueryMutator() = default;
  virtual std::pair<Context, model::DataQuery> MutateQuery(const Context& ctx, model::DataQuery query) = 0;
};

class QueryErrorMutator {
 public:
  virtual ~QueryErrorMutator() = default;
  // Classifies a database error; the result carries its source.
  virtual Error MutateQueryError(const Error& err) = 0;
};

class ResponseMutator {
 public:
  virtual ~ResponseMutator() = default;
  // A failure may still return frames.
  virtual QueryResult MutateResponse(const Context& ctx, frame::Frames frames) = 0;
};

class QueryArgSetter {
 public:
  virtual ~QueryArgSetter() = default;
  virtual std::vector<Arg> SetQueryArgs(const Context& ctx, const model::HTTPHeader& headers) = 0;
};

class CheckHealthMutator {
 public:
  virtual ~CheckHealthMutator() = default;
  virtual std::pair<Context, model::CheckHealthRequest> MutateCheckHealth(const Context& ctx,
                                                                          model::CheckHealthRequest req) = 0;
};

}  // namespace vbq::sql
