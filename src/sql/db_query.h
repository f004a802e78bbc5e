// Runs one expanded statement on one database handle and shapes the rows
// into the frames the query's format asks for, classifying every failure
// as a plugin or downstream error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "frame/converter.h"
#include "frame/frame.h"
#include "frame/rows.h"
#include "frame/timeseries.h"
#include "model/model.h"
#include "sql/db.h"
#include "sql/driver.h"
#include "sql/metrics.h"
#include "sql/query.h"

namespace vbq::sql {

// Sentinels recognised however deeply they are wrapped.
extern const Error kErrQuery;           // "error querying the database"
extern const Error kErrNoResults;       // "no results returned from query"
extern const Error kErrRowsValidation;  // "SQL rows validation failed"

// A frame named after the query's reference id, without fields, carrying
// the executed SQL text.
frame::FramePtr NewErrorFrame(const Query& query);
frame::Frames ErrorFrames(const Query& query);

class DBQuery {
 public:
  DBQuery(DBPtr db, const std::vector<frame::Converter>* converters, std::optional<frame::FillMissing> fill_mode,
          int64_t row_limit, model::DataSourceInstanceSettings settings, log::Logger logger = log::Default());

  // Set by the caller after construction.
  int64_t row_capacity_hint = 0;
  Thresholds thresholds;

  QueryResult Run(const Context& ctx, const Query& query, QueryErrorMutator* error_mutator,
                  std::span<const Arg> args = {});

 private:
  QueryResult ConvertRows(const Context& ctx, frame::Rows* rows, const Query& query, QueryErrorMutator* error_mutator,
                          std::chrono::steady_clock::time_point start);
  void ObserveResponseSize(const Context& ctx, const frame::Frames& frames, const Query& query,
                           std::chrono::steady_clock::time_point start);

  DBPtr db_;
  std::optional<frame::FillMissing> fill_mode_;
  model::DataSourceInstanceSettings settings_;
  Metrics metrics_;
  const std::vector<frame::Converter>* converters_;
  int64_t row_limit_;
  log::Logger logger_;
};

// Shapes rows into frames by the query's format; row_limit < 0 is unlimited.
Result<frame::Frames> GetFrames(frame::Rows* rows, int64_t row_limit, int64_t capacity_hint,
                                const std::vector<frame::Converter>& converters,
                                const std::optional<frame::FillMissing>& fill_mode, const Query& query,
                                const log::Logger& logger = log::Default());

// Makes a nullable first time field non-nullable (marking the frame
// "timeseries-long") so that the long-to-multi conversion accepts it.
Error FixFrameForLongToMulti(frame::Frame* frame);

}  // namespace vbq::sql
