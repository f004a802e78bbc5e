// Time-series shapes of frames: classifying a frame as long, wide or
// neither, turning a long frame into a wide one, filling the cells a series
// has no row for, and ordering the fields of a wide frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "frame/frame.h"

namespace vbq::frame {

enum class TimeSeriesType : int { kNot = 0, kLong = 1, kWide = 2 };
// "not", "long", "wide" ("unknown" for anything else).
std::string_view TimeSeriesTypeText(TimeSeriesType t);

struct TimeSeriesSchema {
  TimeSeriesType type = TimeSeriesType::kNot;
  size_t time_index = 0;               // the first time field (0 without one)
  bool time_is_nullable = false;       // whether that field is *time.Time
  std::vector<size_t> value_indices;   // neither the first time field nor a factor
  std::vector<size_t> factor_indices;  // string and bool fields, nullable or not
};

// The shape of a frame: "not" without a time field or without a value field;
// "long" with values and at least one factor; "wide" with values only.
TimeSeriesSchema GetTimeSeriesSchema(const Frame& frame);

// How cells that a series has no row for are filled. Modes outside 0..2
// behave like kNull.
enum class FillMode : int { kPrevious = 0, kNull = 1, kValue = 2 };

struct FillMissing {
  FillMode mode = FillMode::kPrevious;
  double value = 0;  // used by kValue only
};

// x as an element of type t (integers truncated toward zero and saturated
// at the type's range, NaN as 0; a nullable type gives a non-null element).
// Types outside the 20 numeric ones fail with "no numeric value".
Result<Value> Float64ToType(FieldType t, double x);

// The value for a missing cell of field whose previous row is prev (-1 when
// there is none). Without a fill setting: "fill missing is disabled".
Result<Value> GetMissing(const std::optional<FillMissing>& fill, const Field& field, long prev);

// A wide frame from a long one: one time field, then one field per (value
// field, series) labelled with the series' factor values. The long frame is
// left unchanged (its meta is copied). Rows must be sorted by time.
Result<FramePtr> LongToWide(const Frame& long_frame, const std::optional<FillMissing>& fill);

// Puts the time field first and orders the others by name, then labels
// (by the values of keys in turn, or by the label text without keys).
// Fails when the frame is not wide.
Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys);

}  // namespace vbq::frame
