// Builds one frame from a SQL row cursor.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "frame/converter.h"
#include "frame/frame.h"
#include "frame/rows.h"

namespace vbq::frame {

// A frame, an error, or both: a cursor failing after iteration leaves the
// rows read so far in frame, with err marked downstream.
struct FrameFromRowsResult {
  FramePtr frame;
  Error err;
};

// Reads every result set of rows into one frame, stopping after row_limit
// rows (negative: no limit) with a warning notice. With any converter
// marked dynamic, field types are inferred from the values instead.
FrameFromRowsResult FrameFromRows(Rows& rows, int64_t row_limit, const std::vector<Converter>& converters = {});
// The same, reserving capacity rows in every field first.
FrameFromRowsResult FrameFromRowsWithCapacity(Rows& rows, int64_t row_limit, int64_t capacity,
                                              const std::vector<Converter>& converters = {});

}  // namespace vbq::frame
