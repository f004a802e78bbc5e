// HTTP-archive (HAR 1.2) capture of a query's outgoing HTTP calls, for
// requests that ask for it. Secrets in headers and query strings (also
// where they appear in the recorded URL) are replaced by "REDACTED"; bodies are kept up to a limit each and up to a
// retained total per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "httpclient/options.h"

namespace vbq::plugin {

inline constexpr int64_t kHARBodyLimit = 67108864;       // per captured body
inline constexpr int64_t kHARRetainedLimit = 268435456;  // body texts per request
inline constexpr std::string_view kHARCaptureHeader = "X-Vantora-HAR-Capture";
inline constexpr std::string_view kHARRefID = "__har__";
inline constexpr std::string_view kHARMiddlewareName = "sdk-har-capture";

struct HARLimits {
  int64_t body = kHARBodyLimit;
  int64_t retained = kHARRetainedLimit;
};

// One captured body: its first bytes and whether it was cut there.
struct CapturedBody {
  std::string bytes;
  size_t size = 0;  // captured length
  bool cut = false;
};

struct HAREntry {
  std::chrono::system_clock::time_point started;
  double time_ms = 0;

  std::string method;
  std::string url;
  httpclient::HTTPHeader request_header;
  CapturedBody request_body;

  bool has_response = false;
  int status = 0;
  std::string proto;
  httpclient::HTTPHeader response_header;
  CapturedBody response_body;

  Error transport_error;
};

// The capture buffer of one request, shared by its concurrent outgoing calls.
// Thread-safe: every method may be called concurrently.
class HARCapture {
 public:
  explicit HARCapture(HARLimits limits = {}) : limits_(limits) {}

  const HARLimits& limits() const { return limits_; }
  void Add(HAREntry entry);
  bool Empty() const;
  // The archive as one JSON document.
  Result<std::string> Render() const;

 private:
  struct Stored {
    HAREntry entry;
    bool bodies_dropped = false;
    bool req_base64 = false;
    bool resp_base64 = false;
  };
  HARLimits limits_;       // constant after construction
  mutable std::mutex mu_;  // guards entries_, retained_
  std::vector<Stored> entries_;
  int64_t retained_ = 0;
};

// The outgoing middleware ("sdk-har-capture") that records into capture.
httpclient::MiddlewarePtr HARCaptureHTTPMiddleware(std::shared_ptr<HARCapture> capture);

// Length of text once written as a JSON string, quotes included.
int64_t JSONStringLength(std::string_view text);

}  // namespace vbq::plugin
