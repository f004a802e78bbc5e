// Metadata that travels with frames: frame meta, notices, query statistics
// and field display configuration.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace vbq::frame {

// ---- Notices ----

enum class NoticeSeverity : int { kInfo = 0, kWarning = 1, kError = 2 };
std::string_view NoticeSeverityText(NoticeSeverity s);  // "info", "warning", "error"

enum class InspectType : int { kNone = 0, kMeta = 1, kError = 2, kData = 3, kStats = 4 };
std::string_view InspectTypeText(InspectType t);  // "", "meta", "error", "data", "stats"

struct Notice {
  NoticeSeverity severity = NoticeSeverity::kInfo;
  std::string text;
  std::string link;                          // omitted when empty
  InspectType inspect = InspectType::kNone;  // omitted when 0
  bool operator==(const Notice&) const = default;
};

// ---- Field configuration ----

// A float written as null when NaN or infinite; null reads back as -Inf.
struct ConfFloat64 {
  double value = 0;
  bool operator==(const ConfFloat64& o) const { return value == o.value || (std::isnan(value) && std::isnan(o.value)); }
};

struct Threshold {
  ConfFloat64 value{-INFINITY};
  std::string color;  // omitted when empty
  std::string state;  // omitted when empty
  bool operator==(const Threshold&) const = default;
};

struct ThresholdsConfig {
  std::string mode;
  std::vector<Threshold> steps;
  bool operator==(const ThresholdsConfig&) const = default;
};

struct ValueMappingResult {
  std::string text;   // omitted when empty
  std::string color;  // omitted when empty
  int index = 0;      // omitted when 0
  bool operator==(const ValueMappingResult&) const = default;
};

// {"type":"value","options":{text: result}}
struct ValueMapper {
  std::map<std::string, ValueMappingResult> options;
  bool operator==(const ValueMapper&) const = default;
};
// {"type":"range","options":{"from":..,"to":..,"result":..}}
struct RangeValueMapper {
  std::optional<ConfFloat64> from;
  std::optional<ConfFloat64> to;
  ValueMappingResult result;
  bool operator==(const RangeValueMapper&) const = default;
};
// {"type":"special","options":{"match":..,"result":..}}
struct SpecialValueMapper {
  std::string match;
  ValueMappingResult result;
  bool operator==(const SpecialValueMapper&) const = default;
};
using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;
using ValueMappings = std::vector<ValueMapping>;

struct DataLink {
  std::string title;
  bool target_blank = false;
  std::string url;
  std::optional<json::Json> internal;
  bool operator==(const DataLink&) const = default;
};

struct EnumFieldConfig {
  std::vector<std::string> text;
  std::vector<std::string> color;
  std::vector<std::string> icon;
  std::vector<std::string> description;
  bool operator==(const EnumFieldConfig&) const = default;
};

struct FieldTypeConfig {
  std::optional<EnumFieldConfig> enum_config;  // "enum"
  bool operator==(const FieldTypeConfig&) const = default;
};

// Display settings; every member is left out of JSON when empty.
struct FieldConfig {
  std::string display_name;                    // "displayName"
  std::string display_name_from_ds;            // "displayNameFromDS"
  std::string path;                            // "path"
  std::string description;                     // "description"
  std::optional<bool> filterable;              // "filterable"
  std::optional<bool> writeable;               // "writeable"
  std::string unit;                            // "unit"
  std::optional<uint16_t> decimals;            // "decimals"
  std::optional<ConfFloat64> min;              // "min"
  std::optional<ConfFloat64> max;              // "max"
  double interval = 0;                         // "interval"
  ValueMappings mappings;                      // "mappings"
  std::optional<ThresholdsConfig> thresholds;  // "thresholds"
  std::optional<json::Json> color;             // "color" (object)
  std::vector<DataLink> links;                 // "links"
  std::string no_value;                        // "noValue"
  std::optional<FieldTypeConfig> type_config;  // "type"
  std::optional<json::Json> custom;            // "custom" (object)

  FieldConfig& SetDecimals(uint16_t v) {
    decimals = v;
    return *this;
  }
  FieldConfig& SetMin(double v) {
    min = ConfFloat64{v};
    return *this;
  }
  FieldConfig& SetMax(double v) {
    max = ConfFloat64{v};
    return *this;
  }
  FieldConfig& SetFilterable(bool v) {
    filterable = v;
    return *this;
  }
  bool operator==(const FieldConfig&) const = default;
};

// A FieldConfig written at the same level as "value".
struct QueryStat {
  FieldConfig config;
  double value = 0;  // always written
  bool operator==(const QueryStat&) const = default;
};

// ---- Frame meta ----

using FrameType = std::string;
inline constexpr std::string_view kFrameTypeTimeSeriesWide = "timeseries-wide";
inline constexpr std::string_view kFrameTypeTimeSeriesLong = "timeseries-long";
inline constexpr std::string_view kFrameTypeTimeSeriesMany = "timeseries-many";
inline constexpr std::string_view kFrameTypeTimeSeriesMulti = "timeseries-multi";
inline constexpr std::string_view kFrameTypeNumericWide = "numeric-wide";
inline constexpr std::string_view kFrameTypeNumericLong = "numeric-long";
inline constexpr std::string_view kFrameTypeNumericMulti = "numeric-multi";
inline constexpr std::string_view kFrameTypeLogLines = "log-lines";

bool IsKnownType(std::string_view t);
bool IsTimeSeries(std::string_view t);
bool IsNumeric(std::string_view t);
bool IsLogs(std::string_view t);
// "timeseries", "numeric" or "".
std::string_view FrameTypeKind(std::string_view t);

struct FrameTypeVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string String() const { return std::to_string(major) + "." + std::to_string(minor); }
  bool Less(const FrameTypeVersion& o) const { return major != o.major ? major < o.major : minor < o.minor; }
  bool Greater(const FrameTypeVersion& o) const { return o.Less(*this); }
  bool IsZero() const { return major == 0 && minor == 0; }
  bool operator==(const FrameTypeVersion&) const = default;
};

inline constexpr std::string_view kVisTypeGraph = "graph";
inline constexpr std::string_view kVisTypeTable = "table";
inline constexpr std::string_view kVisTypeLogs = "logs";
inline constexpr std::string_view kVisTypeTrace = "trace";

// Every member is left out of JSON when empty, except typeVersion.
struct FrameMeta {
  FrameType type;                                 // "type"
  FrameTypeVersion type_version;                  // "typeVersion" [major, minor]
  std::string path;                               // "path"
  std::string path_separator;                     // "pathSeparator"
  std::optional<json::Json> custom;               // "custom"
  std::vector<QueryStat> stats;                   // "stats"
  std::vector<Notice> notices;                    // "notices"
  std::string channel;                            // "channel"
  std::string preferred_visualization;            // "preferredVisualisationType"
  std::string preferred_visualization_plugin_id;  // "preferredVisualisationPluginId"
  std::string executed_query_string;              // "executedQueryString"
  std::string data_topic;                         // "dataTopic"
  std::vector<int> unique_row_id_fields;          // "uniqueRowIdFields"
  bool operator==(const FrameMeta&) const = default;
};

}  // namespace vbq::frame
