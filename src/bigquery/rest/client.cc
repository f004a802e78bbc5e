/*
 * Implements the client's plumbing apart from queries: the text of a failed job, normalised
 * options, the lock-guarded default location, checked resource paths, request ids and Call. Call
 * is the one HTTP path here. Each attempt sends the request and reads the whole body, and a
 * non-2xx status becomes a Google API error. Retryable then decides whether to pause and try
 * again, with the pause doubling each time, until max_attempts is used up.
 */
#include "bigquery/rest/client.h"

#include <random>

#include "base/json.h"
#include "base/result.h"
#include "base/strings.h"
#include "googleapi/errors.h"
#include "httpclient/request.h"
#include "model/error_source.h"

namespace vbq::bigquery::rest {

JobError::JobError(ErrorProto result, std::vector<ErrorProto> errors)
    : result_(std::move(result)), errors_(std::move(errors)) {
  // The reason follows a comma only when present, e.g. "bigquery job failed: quota exceeded,
  // rateLimitExceeded".
  text_ = result_.reason.empty() ? fmt::format("bigquery job failed: {}", result_.message)
                                 : fmt::format("bigquery job failed: {}, {}", result_.message, result_.reason);
}

Client::Client(std::string project_id, std::shared_ptr<const httpclient::Client> http, ClientOptions options)
    : project_(std::move(project_id)), http_(std::move(http)), options_(std::move(options)) {
  if (options_.endpoint.empty()) options_.endpoint = kDefaultEndpoint;
  while (!options_.endpoint.empty() && options_.endpoint.back() == '/') options_.endpoint.pop_back();
  // Clamping below 1 keeps Call's loop making at least one attempt.
  if (options_.max_attempts < 1) options_.max_attempts = 1;
}

void Client::SetLocation(std::string location) {
  std::lock_guard lock(mu_);
  location_ = std::move(location);
}

std::string Client::location() const {
  std::lock_guard lock(mu_);
  return location_;
}

namespace {

// With refusals false, any Google API error ends the call at once, and only transport failures
// qualify for another attempt.
bool Retryable(const Error& err, bool refusals) {
  if (const auto* api = As<googleapi::GoogleAPIError>(err)) {
    if (!refusals) return false;
    int c = api->code();
    if (c == 429 || c == 500 || c == 502 || c == 503 || c == 504) return true;
    for (const auto& item : api->errors()) {
      if (item.reason == "rateLimitExceeded" || item.reason == "backendError" || item.reason == "internalError") {
        return true;
      }
    }
    return false;
  }
  // Transport failures: a refused or dropped connection, a reply cut off
  // mid-body, a transport time-out.
  return As<NetOpError>(err) != nullptr || As<TimeoutError>(err) != nullptr || Is(err, kUnexpectedEOF);
}

}  // namespace

std::string EscapeSegment(std::string_view s) { return PercentEncode(s, ":"); }
std::string EscapeQueryValue(std::string_view s) { return PercentEncode(s); }

Result<std::string> ResourcePath(std::initializer_list<PathPart> parts) {
  std::string out;
  for (const PathPart& p : parts) {
    // Any collection outside the first three, "jobs" and "queries" included, is named "job" in
    // error text.
    std::string_view what = p.collection == "projects"   ? "project"
                            : p.collection == "datasets" ? "dataset"
                            : p.collection == "tables"   ? "table"
                                                         : "job";
    if (p.id.empty()) return Fail(model::DownstreamErrorf("bigquery: the {} id is empty", what));
    if (p.id == "." || p.id == "..") {
      return Fail(model::DownstreamErrorf("bigquery: {:?} is not a valid {} id", p.id, what));
    }
    // The limit applies to the raw id, before percent-encoding grows it.
    if (p.id.size() > kMaxPathIdBytes) {
      return Fail(model::DownstreamErrorf("bigquery: the {} id is longer than {} bytes", what, kMaxPathIdBytes));
    }
    out.append("/").append(p.collection).append("/").append(EscapeSegment(p.id));
  }
  return out;
}

std::string NewRequestId() {
  // Each thread has its own generator, so concurrent callers never share its state; the seed joins
  // two random_device draws into 64 bits.
  thread_local std::mt19937_64 rng(std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32));
  uint64_t hi = rng(), lo = rng();
  // These masks force the UUID version nibble to 4 and the variant bits to 10, the layout of a
  // version-4 UUID.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFULL);
}

Result<std::string> Client::Call(const Context& ctx, const std::string& method, const std::string& path_and_query,
                                 const std::string& body, bool* reached, bool retry_refusals,
                                 std::string* buffer) const {
  auto backoff = options_.retry_backoff;
  for (int attempt = 1;; ++attempt) {
    VBQ_RETURN_IF_ERROR(ctx.Err());
    httpclient::Request req{.ctx = ctx, .method = method, .url = options_.endpoint + path_and_query};
    req.body_padding = kPagePadding;
    req.body_buffer = buffer;
    if (method != "GET") {
      req.body = body;
      httpclient::SetHeader(req.header, "Content-Type", "application/json");
    }
    bool started = false;
    req.started = &started;
    Error err;
    auto resp = http_->Do(req);
    // An attempt counts as reached if any response came back or the transport says sending began,
    // even if it then failed.
    if (reached != nullptr && (resp || started)) *reached = true;
    if (resp) {
      // A response without a body reads as empty text.
      Result<std::string> text = resp->body ? httpclient::ReadAll(*resp->body) : Result<std::string>(std::string());
      if (!text) {
        err = text.error();
      } else if (resp->status >= 200 && resp->status < 300) {
        return text;
      } else {
        err = googleapi::ErrorFromResponse(resp->status, *text);
      }
    } else {
      err = resp.error();
    }
    // Checked again so a cancellation during the attempt returns the context's error, not the
    // attempt's.
    VBQ_RETURN_IF_ERROR(ctx.Err());
    if (attempt >= options_.max_attempts || !Retryable(err, retry_refusals)) return Fail(err);
    // With the defaults (4 attempts, 250 ms), the pauses are 250, 500 and 1000 ms; a context that
    // ends mid-pause stops the loop.
    if (ctx.WaitFor(backoff)) return Fail(ctx.Err());
    backoff *= 2;
  }
}

}  // namespace vbq::bigquery::rest
