// The HTTP request a route handler receives for a resource call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "resource/header_map.h"
#include "resource/url.h"

namespace vbq::resource {

struct HttpRequest {
  std::string method;
  std::string target;    // path and query, as the request was made
  std::string path;      // decoded
  std::string raw_path;  // as written in the target
  std::string raw_query;
  QueryValues query;  // raw_query split and decoded
  // Keys exactly as the caller sent them; HeaderMap::Get finds only
  // entries stored under canonical names.
  HeaderMap header;
  // Absent when the request has no body (not an empty one).
  std::optional<std::string> body;
  int64_t content_length = 0;
  // Carries the plugin context and the user (see context_values.h).
  Context ctx = Context::Background();

  // The first value of a query parameter, or "".
  std::string QueryValue(std::string_view key) const;
  std::string EscapedPath() const { return resource::EscapedPath(path, raw_path); }
};

// A request for target (a path with an optional query). An empty method
// means GET; a method that is not an HTTP token, or a target with control
// characters or malformed percent-escapes in its path, fails.
Result<HttpRequest> NewHttpRequest(const Context& ctx, std::string method, std::string_view target,
                                   std::optional<std::string> body);

}  // namespace vbq::resource
