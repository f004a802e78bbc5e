// Frames as Arrow IPC files: the form the host reads frames in.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "frame/frame.h"

namespace vbq::frame {

// One complete Arrow IPC file: the schema (frame name, ref id and meta as
// schema metadata; labels, config and type class as field metadata) and one
// record batch holding every row (none when the frame has no rows or no
// fields). Fails with the frame's RowLen error when its fields disagree.
Result<std::string> MarshalArrow(const Frame& frame);

// The same file, freeing each field's values as soon as they are written:
// on success the fields are left empty (their names, types and metadata
// stay); on failure the frame is unchanged.
Result<std::string> MarshalArrowReleasing(Frame& frame);

// One file per frame, in order; an absent frame or the first failure fails
// the whole call.
Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

}  // namespace vbq::frame
