// JSON forms of frame metadata (used inside Arrow schema metadata and in
// frame JSON). Writers keep declaration order and leave empty members out.
//
// Choices worth knowing:
//   - "typeVersion" is always written, as [major, minor];
//   - a ConfFloat64 (min, max, range bounds, threshold values) is null when
//     NaN or infinite; plain floats (interval, a stat's value) have no JSON
//     form then and fail the write;
//   - a data link writes each of title, targetBlank, url and internal only
//     when set (non-empty, true, present);
//   - optional members (filterable, decimals, min, thresholds, ...) are
//     written whenever present, even when they hold false or 0.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "frame/meta.h"

namespace vbq::frame {

// Append the JSON object of each record to out. They fail only for values
// that have no JSON form (a custom value holding NaN, for instance); out is
// then left as it was.
Error AppendFrameMetaJSON(std::string& out, const FrameMeta& meta);
Error AppendFieldConfigJSON(std::string& out, const FieldConfig& config);
Error AppendNoticeJSON(std::string& out, const Notice& notice);

Result<std::string> FrameMetaJSON(const FrameMeta& meta);
Result<std::string> FieldConfigJSON(const FieldConfig& config);

// Readers (host conventions: names without regard to case, unknown members
// ignored, null leaves a member unset). Severity texts other than
// info/warning/error fail with "unrecognized notice severity %v"; a
// threshold with another member fails with "unexpected field: <key>"; a
// value mapping of another type fails with "unknown value mapping type: %s".
// A ConfFloat64 given as null reads as -Inf (also for optional ones such as
// min and max: the member is then present).
Result<FrameMeta> ParseFrameMeta(const json::Json& doc);
Result<FieldConfig> ParseFieldConfig(const json::Json& doc);
Result<Notice> ParseNotice(const json::Json& doc);

}  // namespace vbq::frame
