// The JSON document of one frame: {"schema":{...},"data":{...}}.
//
// Values are written column by column straight into one string. Floats that
// are NaN or infinite are written as null and listed by row in "entities";
// instants are whole milliseconds since the epoch (rounded toward the past)
// with the sub-millisecond rest in "nanos". Both lists appear only when
// something needs them.
#pragma once

#include <string>

#include "base/result.h"
#include "frame/frame.h"

namespace vbq::frame {

enum class FrameInclude { kAll = 1, kDataOnly = 2, kSchemaOnly = 3 };

// Schema and data.
Result<std::string> MarshalJSON(const Frame& frame);

// The parts chosen by include; any other include value gives "{}". Including
// the data checks the field lengths first (the RowLen errors).
Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include);

// As FrameToJSON, appending to out (several frames into one buffer); on
// failure out is left as it was.
Error AppendFrameJSON(std::string& out, const Frame& frame, FrameInclude include);

}  // namespace vbq::frame
