/*
 * Maps the notice and inspect enums to their JSON text, and classifies frame type strings by exact
 * comparison with the kFrameType constants.
 */
#include "frame/meta.h"

#include <array>

namespace vbq::frame {

std::string_view NoticeSeverityText(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverity::kWarning:
      return "warning";
    case NoticeSeverity::kError:
      return "error";
    case NoticeSeverity::kInfo:
      break;
  }
  // kInfo and any value outside the enum both fall through to "info".
  return "info";
}

std::string_view InspectTypeText(InspectType t) {
  switch (t) {
    case InspectType::kMeta:
      return "meta";
    case InspectType::kError:
      return "error";
    case InspectType::kData:
      return "data";
    case InspectType::kStats:
      return "stats";
    case InspectType::kNone:
      break;
  }
  // kNone and any value not listed give the empty string.
  return "";
}

bool IsTimeSeries(std::string_view t) {
  return t == kFrameTypeTimeSeriesWide || t == kFrameTypeTimeSeriesLong || t == kFrameTypeTimeSeriesMany ||
         t == kFrameTypeTimeSeriesMulti;
}

bool IsNumeric(std::string_view t) {
  return t == kFrameTypeNumericWide || t == kFrameTypeNumericLong || t == kFrameTypeNumericMulti;
}

bool IsLogs(std::string_view t) { return t == kFrameTypeLogLines; }

bool IsKnownType(std::string_view t) { return IsTimeSeries(t) || IsNumeric(t) || IsLogs(t); }

// Log-lines types and unknown strings both give ""; IsLogs tells the two apart.
std::string_view FrameTypeKind(std::string_view t) {
  if (IsTimeSeries(t)) return "timeseries";
  if (IsNumeric(t)) return "numeric";
  return "";
}

}  // namespace vbq::frame
