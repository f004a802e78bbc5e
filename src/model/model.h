// The runtime's request model: what handlers see instead of protocol
// messages.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "frame/frame.h"
#include "model/host_config.h"

namespace vbq::model {

// Microseconds, as BigQuery keeps time: every instant of its years 1 to
// 9999 fits, where nanoseconds would end in 2262.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Instant ms milliseconds after the Unix epoch. Values beyond about 20,000
// years from 1970 (far outside any time BigQuery accepts, so a query using
// them still fails there) are held at that bound rather than overflowing.
inline TimePoint FromEpochMillis(int64_t ms) {
  constexpr int64_t kBound = 630'000'000'000'000;  // ms, about year 21934
  return TimePoint(std::chrono::milliseconds(std::clamp(ms, -kBound, kBound)));
}

struct User {
  std::string login;
  std::string name;
  std::string email;
  std::string role;
};

struct AppInstanceSettings {
  std::string json_data;
  std::map<std::string, std::string> decrypted_secure_json_data;
  TimePoint updated{};
  std::string api_version;
};

struct DataSourceInstanceSettings {
  int64_t id = 0;
  std::string uid;
  std::string type;  // the plugin identifier of the surrounding context
  std::string name;
  std::string url;
  std::string user;
  std::string database;
  bool basic_auth_enabled = false;
  std::string basic_auth_user;
  std::string json_data;
  std::map<std::string, std::string> decrypted_secure_json_data;
  TimePoint updated{};
  std::string api_version;
};

// "Vantora/<version> (<os>; <arch>)".
struct UserAgent {
  std::string version = "0.0.0";
  std::string os = "unknown";
  std::string arch = "unknown";
  bool unknown = true;

  std::string String() const { return "Vantora/" + version + " (" + os + "; " + arch + ")"; }
};

// Fails with "invalid user agent format".
Result<UserAgent> ParseUserAgent(std::string_view text);

struct PluginContext {
  int64_t org_id = 0;
  std::string plugin_id;
  std::string plugin_version;
  std::optional<User> user;
  std::optional<AppInstanceSettings> app_instance_settings;
  std::optional<DataSourceInstanceSettings> data_source_instance_settings;
  VantoraCfg vantora_config;
  std::optional<UserAgent> user_agent;
  std::string api_version;
  std::string namespace_;
};

struct TimeRange {
  TimePoint from{};
  TimePoint to{};
  std::chrono::microseconds Duration() const { return to - from; }
};

enum class DataFrameFormat { kArrow = 0, kJSON = 1 };

struct DataQuery {
  std::string ref_id;
  std::string query_type;
  int64_t max_data_points = 0;
  std::chrono::nanoseconds interval{};
  TimeRange time_range;
  std::string json;
};

// Header maps of requests: key → value (forwarded headers under "http_").
using RequestHeaders = std::map<std::string, std::string>;
// HTTP headers: canonical name → values.
using HTTPHeader = std::map<std::string, std::vector<std::string>>;

struct QueryDataRequest {
  PluginContext plugin_context;
  RequestHeaders headers;
  std::vector<DataQuery> queries;
  DataFrameFormat format = DataFrameFormat::kArrow;
};

struct QueryChunkedDataRequest {
  PluginContext plugin_context;
  RequestHeaders headers;
  std::vector<DataQuery> queries;
  DataFrameFormat format = DataFrameFormat::kArrow;
};

// An HTTP-like status; valid for 100 <= code < 600.
struct Status {
  int code = 0;
  bool Valid() const { return code >= 100 && code < 600; }
  // The standard reason phrase; that of 500 when the code has none.
  std::string_view Text() const;
  bool operator==(const Status&) const = default;
};

inline constexpr Status kStatusOK{200};
inline constexpr Status kStatusUnauthorized{401};
inline constexpr Status kStatusInternal{500};
inline constexpr Status kStatusNotImplemented{501};
inline constexpr Status kStatusBadGateway{502};
inline constexpr Status kStatusTimeout{504};

// "plugin" or "downstream"; anything else reads as "plugin".
using Source = std::string;
inline constexpr std::string_view kSourcePlugin = "plugin";
inline constexpr std::string_view kSourceDownstream = "downstream";
inline bool ValidSource(std::string_view s) { return s == kSourcePlugin || s == kSourceDownstream; }

struct DataResponse {
  frame::Frames frames;
  Error error;
  Status status;
  Source error_source;
};

struct QueryDataResponse {
  std::map<std::string, DataResponse> responses;
};

enum class HealthStatus { kUnknown = 0, kOk = 1, kError = 2 };
std::string HealthStatusText(HealthStatus s);

struct CheckHealthRequest {
  PluginContext plugin_context;
  RequestHeaders headers;
};

struct CheckHealthResult {
  HealthStatus status = HealthStatus::kUnknown;
  std::string message;
  std::string json_details;
};

struct CallResourceRequest {
  PluginContext plugin_context;
  std::string path;
  std::string method;
  std::string url;
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;
};

struct CallResourceResponse {
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;
};

class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual Error Send(const CallResourceResponse& resp) = 0;
};

class CallResourceResponseSenderFunc final : public CallResourceResponseSender {
 public:
  explicit CallResourceResponseSenderFunc(std::function<Error(const CallResourceResponse&)> fn) : fn_(std::move(fn)) {}
  Error Send(const CallResourceResponse& resp) override { return fn_(resp); }

 private:
  std::function<Error(const CallResourceResponse&)> fn_;
};

struct CollectMetricsRequest {
  PluginContext plugin_context;
};

struct CollectMetricsResult {
  std::string prometheus_metrics;
};

class ChunkedDataWriter {
 public:
  virtual ~ChunkedDataWriter() = default;
  virtual Error WriteFrame(const Context& ctx, const std::string& ref_id, const std::string& frame_id,
                           frame::Frame& frame) = 0;
  virtual Error WriteError(const Context& ctx, const std::string& ref_id, Status status, const Error& err) = 0;
};

struct StreamRequest {
  PluginContext plugin_context;
  std::string path;
  std::string data;
  RequestHeaders headers;
};
using SubscribeStreamRequest = StreamRequest;
using PublishStreamRequest = StreamRequest;
using RunStreamRequest = StreamRequest;

enum class SubscribeStreamStatus { kOk = 0, kNotFound = 1, kPermissionDenied = 2 };
struct SubscribeStreamResponse {
  SubscribeStreamStatus status = SubscribeStreamStatus::kOk;
  std::string data;
};
using PublishStreamStatus = SubscribeStreamStatus;
struct PublishStreamResponse {
  PublishStreamStatus status = PublishStreamStatus::kOk;
  std::string data;
};

class StreamSender {
 public:
  virtual ~StreamSender() = default;
  virtual Error SendBytes(const std::string& data) = 0;
  // The frame as frame JSON (schema and data).
  Error SendFrame(const frame::Frame& f);
  // Valid JSON only: "invalid JSON data" otherwise.
  Error SendJSON(const std::string& data);
};

// ---- Handlers ----

// Every operation a data source may offer. The defaults answer "not
// implemented" so that a handler overrides only what it serves.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Error CallResource(const Context& ctx, const CallResourceRequest& req, CallResourceResponseSender& sender);
  virtual Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req);
  virtual Result<CollectMetricsResult> CollectMetrics(const Context& ctx, const CollectMetricsRequest& req);
  virtual Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req);
  virtual Error QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req, ChunkedDataWriter& writer);
  virtual Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req);
  virtual Error RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender);
  virtual Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req);
};

// The error of operations a handler does not serve.
extern const Error kNotImplemented;

}  // namespace vbq::model
