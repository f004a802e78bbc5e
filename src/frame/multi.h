// Time series as one frame per series: each frame holds a time field and a
// value field whose labels name the series.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "frame/frame.h"

namespace vbq::frame {

// A list of frames of type "timeseries-multi".
using MultiFrame = Frames;

// The version of the multi-frame form this library writes, and of the long
// form it reads.
inline constexpr FrameTypeVersion kMultiFrameVersion{0, 1};
inline constexpr FrameTypeVersion kLongFrameVersion{0, 1};

// The two fields of one series (not owned).
struct MetricRef {
  const Field* time_field = nullptr;
  const Field* value_field = nullptr;

  // The value field's name ("" without one).
  std::string GetMetricName() const;
  // The value field's labels (absent without a value field).
  std::optional<Labels> GetLabels() const;
  // The common length; "series has mismatched value and time field lengths".
  Result<size_t> Len() const;
  // The instant at point i.
  Result<frame::Time> Time(size_t i) const;
  // The value at point i as a float (nullopt for a null).
  Result<std::optional<double>> NullableFloat64Value(size_t i) const;
  // Value, then time; the first error is returned.
  Result<std::pair<std::optional<double>, frame::Time>> NullableFloat64Point(size_t i) const;
};

// One frame without fields, with ref_id, type "timeseries-multi" and
// version; fails for a version newer than kMultiFrameVersion.
Result<MultiFrame> NewMultiFrame(std::string ref_id, FrameTypeVersion version);

// Splits the first frame (a "timeseries-long" frame) into one frame per
// (value field name, labels) series, ordered by name, then label text.
// Label fields are the text fields; values are numbers and booleans. Rows
// are taken in order as they come. frames == nullptr means an absent list.
Result<MultiFrame> LongToMulti(const Frames* frames);
inline Result<MultiFrame> LongToMulti(const Frames& frames) { return LongToMulti(&frames); }

}  // namespace vbq::frame
