/*
 * Runs a statement through a DB handle and turns the result into frames, or into an error frame
 * plus a source-tagged error. Run times the database call and handles a failed call or a rows
 * error itself. Otherwise it hands the rows to ConvertRows, which reads and reshapes them with
 * GetFrames and records the response size. Cancellation, "no rows" and downstream HTTP errors are
 * tagged downstream; other failures take the source given by the driver's QueryErrorMutator, or
 * plugin by default.
 */
#include "sql/db_query.h"

#include <exception>

#include "base/result.h"
#include "base/stacktrace.h"
#include "frame/frame_from_rows.h"
#include "frame/multi.h"
#include "model/error_source.h"

namespace vbq::sql {

const Error kErrQuery = Error::New("error querying the database");
const Error kErrNoResults = Error::New("no results returned from query");
const Error kErrRowsValidation = Error::New("SQL rows validation failed");

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return Seconds(Clock::now() - start); }

// The source a driver's classification gives an error; plugin without one.
std::pair<Error, std::string> Classify(QueryErrorMutator* mutator, const Error& err) {
  // Without a mutator, the error keeps plugin as its source. A mutated error sets the source only
  // when it is a SourceError; an empty mutated error falls back to the original error.
  if (mutator == nullptr) return {err, std::string(kSourcePlugin)};
  Error mutated = mutator->MutateQueryError(err);
  if (const auto* s = As<SourceError>(mutated)) return {mutated, s->source()};
  return {!mutated.ok() ? mutated : err, std::string(kSourcePlugin)};
}

// The frame's meta, made when absent.
frame::FrameMeta& MetaOf(frame::Frame& f) {
  if (!f.meta) f.meta.emplace();
  return *f.meta;
}

// The error frame of a failure, with the meta the failure still carries.
frame::Frames ErrorFramesOf(const Query& query, const Error& err) {
  frame::Frames frames = ErrorFrames(query);
  // Only a failure that wraps a ResultMetaError keeps meta, merged into the single frame that
  // ErrorFrames returns.
  if (const auto* m = As<frame::ResultMetaError>(err)) frame::MergeResultMeta(MetaOf(*frames.front()), m->meta());
  return frames;
}

}  // namespace

frame::FramePtr NewErrorFrame(const Query& query) {
  auto f = std::make_unique<frame::Frame>();
  f->name = query.ref_id;
  MetaOf(*f).executed_query_string = query.raw_sql;
  return f;
}

frame::Frames ErrorFrames(const Query& query) {
  frame::Frames frames;
  frames.push_back(NewErrorFrame(query));
  return frames;
}

// settings_ is declared before metrics_, so the metrics read the moved-in settings. converters is
// stored as a raw pointer and read on every Run, so the vector must outlive this object.
DBQuery::DBQuery(DBPtr db, const std::vector<frame::Converter>* converters, std::optional<frame::FillMissing> fill_mode,
                 int64_t row_limit, model::DataSourceInstanceSettings settings, log::Logger logger)
    : db_(std::move(db)),
      fill_mode_(std::move(fill_mode)),
      settings_(std::move(settings)),
      metrics_(Metrics::New(settings_.name, settings_.type, std::string(kEndpointQuery), logger)),
      converters_(converters),
      row_limit_(row_limit),
      logger_(std::move(logger)) {}

QueryResult DBQuery::Run(const Context& ctx, const Query& query, QueryErrorMutator* error_mutator,
                         std::span<const Arg> args) {
  const auto start = Clock::now();
  auto rows = db_->QueryContext(ctx, query.raw_sql, args);
  if (!rows) {
    const Error& err = rows.error();
    // A cancelled context is reported as downstream and never reaches the error mutator.
    if (Is(err, kCanceled)) {
      metrics_.CollectDuration(kSourceDownstream, kStatusError, Since(start));
      return {ErrorFramesOf(query, err), model::DownstreamError(err)};
    }
    Error wrapped = Errorf("{}: {}", kErrQuery, err);
    auto [result, source] = Classify(error_mutator, wrapped);
    // With a mutator, its returned error is used as it is; without one, the plugin source is
    // attached here.
    if (error_mutator == nullptr) result = model::ErrorWithSource(source, wrapped);
    metrics_.CollectDuration(source, kStatusError, Since(start));
    return {ErrorFramesOf(query, err), result};
  }
  // This duration covers only the database call; conversion is timed separately in ConvertRows.
  metrics_.CollectDuration(kSourceDownstream, kStatusOK, Since(start));

  if (Error rerr = (*rows)->Err(); !rerr.ok()) {
    Error err;
    std::string source;
    // "No rows" is tagged downstream and, unlike other rows errors, records no duration.
    if (Is(rerr, kErrNoRows)) {
      err = Errorf("{}: {}", rerr, "Error response from database");
      source = kSourceDownstream;
    } else {
      std::tie(err, source) = Classify(error_mutator, Errorf("{}: {}", kErrQuery, rerr));
      metrics_.CollectDuration(source, kStatusError, Since(start));
    }
    frame::Frames frames = ErrorFramesOf(query, rerr);
    // Meta from the failure and from the rows both end up on the single error frame.
    if (const frame::FrameMeta* extra = (*rows)->ResultMeta()) frame::MergeResultMeta(MetaOf(*frames.front()), *extra);
    (void)(*rows)->Close();
    return {std::move(frames), model::ErrorWithSource(source, err)};
  }

  // start is passed on, so the observed duration spans both the query and the conversion.
  QueryResult res = ConvertRows(ctx, rows->get(), query, error_mutator, start);
  if (Error e = (*rows)->Close(); !e.ok()) logger_.FromContext(ctx).Error(e.message());
  return res;
}

QueryResult DBQuery::ConvertRows(const Context& ctx, frame::Rows* rows, const Query& query,
                                 QueryErrorMutator* error_mutator, Clock::time_point start) {
  const auto cstart = Clock::now();
  auto frames = GetFrames(rows, row_limit_, row_capacity_hint, *converters_, fill_mode_, query, logger_);
  if (!frames) {
    const Error& err = frames.error();
    std::string source;
    if (model::IsDownstreamHTTPError(err)) {
      source = kSourceDownstream;
    } else {
      source = Classify(error_mutator, err).second;
    }
    // The conversion metric is always recorded under plugin; the chosen source only tags the
    // returned error.
    metrics_.CollectDuration(kSourcePlugin, kStatusError, Since(cstart));
    frame::Frames error_frames = ErrorFrames(query);
    if (const frame::FrameMeta* extra = rows->ResultMeta()) frame::MergeResultMeta(MetaOf(*error_frames.front()), *extra);
    return {std::move(error_frames),
            model::ErrorWithSource(source, Errorf("{}: {}", err, "Could not process SQL results"))};
  }
  metrics_.CollectDuration(kSourcePlugin, kStatusOK, Since(cstart));
  // The rows' meta is merged into every non-null frame, so each frame of a multi-frame result
  // carries it.
  if (const frame::FrameMeta* extra = rows->ResultMeta()) {
    for (auto& f : *frames) {
      if (f) frame::MergeResultMeta(MetaOf(*f), *extra);
    }
  }
  ObserveResponseSize(ctx, *frames, query, start);
  return {std::move(*frames), Error()};
}

void DBQuery::ObserveResponseSize(const Context& ctx, const frame::Frames& frames, const Query& query,
                                  Clock::time_point start) {
  int64_t total_rows = 0;
  int64_t total_cells = 0;
  for (const auto& f : frames) {
    if (!f) continue;
    auto n = f->RowLen();
    // One frame whose length cannot be read skips the whole observation, size metrics included.
    if (!n) {
      logger_.FromContext(ctx).Debug("skipping response size observation", {"error", n.error()});
      return;
    }
    total_rows += static_cast<int64_t>(*n);
    // Example: frames of 10 rows with 3 fields and 5 rows with 2 fields give 15 rows and 40 cells.
    total_cells += static_cast<int64_t>(*n) * static_cast<int64_t>(f->fields.size());
  }
  metrics_.CollectResponseSize(total_rows, total_cells);
  ResponseObservation obs;
  obs.settings = settings_;
  obs.rows = total_rows;
  obs.cells = total_cells;
  obs.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  obs.ref_id = query.ref_id;
  ObserveLargeResponse(ctx, thresholds, obs, logger_);
}

Result<frame::Frames> GetFrames(frame::Rows* rows, int64_t row_limit, int64_t capacity_hint,
                                const std::vector<frame::Converter>& converters,
                                const std::optional<frame::FillMissing>& fill_mode, const Query& query,
                                const log::Logger& logger) {
  // Fails on a null rows pointer, or when Columns returns an error or throws. Exceptions are
  // caught, so a throwing driver becomes an ordinary error, with the stack logged at debug level.
  Error invalid;
  if (rows == nullptr) {
    invalid = Errorf("{}: rows is nil", kErrRowsValidation);
  } else {
    Error col_err;
    try {
      auto cols = rows->Columns();
      if (!cols) col_err = cols.error();
    } catch (const std::exception& e) {
      col_err = Errorf("panic accessing columns: {}", e.what());
      logger.Debug("accessColumns panic stack trace", {"stack", StackText()});
    } catch (...) {
      col_err = Errorf("panic accessing columns: {}", "unknown exception");
      logger.Debug("accessColumns panic stack trace", {"stack", StackText()});
    }
    if (!col_err.ok()) invalid = Errorf("{}: {}", kErrRowsValidation, col_err);
  }
  if (!invalid.ok()) {
    logger.Error("Invalid SQL rows", {"error", invalid.message()});
    return Fail(invalid);
  }

  // A positive hint pre-sizes the frame; zero or a negative hint uses the plain reader.
  frame::FrameFromRowsResult read = capacity_hint > 0
                                        ? frame::FrameFromRowsWithCapacity(*rows, row_limit, capacity_hint, converters)
                                        : frame::FrameFromRows(*rows, row_limit, converters);
  if (!read.err.ok()) return Fail(read.err);
  frame::FramePtr f = std::move(read.frame);
  f->name = query.ref_id;
  frame::FrameMeta& meta = MetaOf(*f);
  meta.executed_query_string = query.raw_sql;
  // graph is the default; the table, logs and trace formats override it.
  meta.preferred_visualization = "graph";
  // Counted before any reshaping, so the zero-row checks below see the rows as read.
  const size_t count = f->Rows();

  frame::Frames out;
  switch (query.format) {
    // Table, logs and trace return the frame as read, even when it has no rows.
    case FormatQueryOption::kTable:
      meta.preferred_visualization = "table";
      out.push_back(std::move(f));
      return out;
    case FormatQueryOption::kLogs:
      meta.preferred_visualization = "logs";
      out.push_back(std::move(f));
      return out;
    case FormatQueryOption::kTrace:
      meta.preferred_visualization = "trace";
      out.push_back(std::move(f));
      return out;
    // Needs at least one row. A long time-series frame has its time field made non-nullable and is
    // then split by LongToMulti; any other shape passes through unchanged.
    case FormatQueryOption::kMulti: {
      if (count == 0) return Fail(kErrNoResults);
      if (frame::GetTimeSeriesSchema(*f).type != frame::TimeSeriesType::kLong) {
        out.push_back(std::move(f));
        return out;
      }
      if (Error e = FixFrameForLongToMulti(f.get()); !e.ok()) return Fail(e);
      frame::Frames in;
      in.push_back(std::move(f));
      auto multi = frame::LongToMulti(in);
      if (!multi) return Fail(multi.error());
      return std::move(*multi);
    }
    // Every other format needs at least one row, and a long frame is widened using fill_mode.
    default: {
      if (count == 0) return Fail(kErrNoResults);
      if (frame::GetTimeSeriesSchema(*f).type == frame::TimeSeriesType::kLong) {
        auto wide = frame::LongToWide(*f, fill_mode);
        if (!wide) return Fail(wide.error());
        f = std::move(*wide);
      }
      out.push_back(std::move(f));
      return out;
    }
  }
}

Error FixFrameForLongToMulti(frame::Frame* f) {
  if (f == nullptr) return Error::New("can not convert to wide series, input is nil");
  // Only the first field of time or nullable-time type is considered.
  auto idx = f->TypeIndices({frame::FieldType::kTime, frame::FieldType::kNullableTime});
  if (idx.empty()) return Error::New("can not convert to wide series, input is missing a time field");
  frame::Field& old = *f->fields[idx[0]];
  // An already non-nullable field returns at once and leaves the meta type unchanged.
  if (!old.IsNullable()) return {};

  frame::Vector v(frame::FieldType::kTime);
  v.Grow(static_cast<long>(old.Len()));
  // A null value stops with an error before the field is replaced, so the frame is left as it was.
  for (size_t i = 0; i < old.Len(); ++i) {
    if (old.NilAt(i)) return Error::New("can not convert to wide series, input has null time values");
    v.AppendFixed<int64_t>(old.At(i).Get<frame::Time>().unix_nanos);
  }
  // Name, labels and config carry over to the replacement field.
  auto fresh = std::make_unique<frame::Field>(old.name, old.labels, std::move(v));
  fresh->config = old.config;
  f->fields[idx[0]] = std::move(fresh);
  frame::FrameMeta& meta = MetaOf(*f);
  meta.type = std::string(frame::kFrameTypeTimeSeriesLong);
  meta.type_version = frame::FrameTypeVersion{0, 1};
  return {};
}

}  // namespace vbq::sql
