/*
 * Builds the HttpRequest a route handler receives. The method must be an HTTP token, the target is
 * parsed as a bare path with an optional query, and that query is decoded into QueryValues.
 * Headers are not filled here; the caller sets them afterwards.
 */
#include "resource/http_request.h"

#include <algorithm>

#include "base/result.h"
#include "base/strings.h"

namespace vbq::resource {

namespace {
// RFC 7230 token characters.
bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string HttpRequest::QueryValue(std::string_view key) const {
  auto it = query.find(std::string(key));
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

Result<HttpRequest> NewHttpRequest(const Context& ctx, std::string method, std::string_view target,
                                   std::optional<std::string> body) {
  if (method.empty()) method = "GET";
  // Any byte outside the token set fails the method, so "GE T" is rejected because of its space.
  if (!std::all_of(method.begin(), method.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return Failf("invalid method {}", Quote(method));
  }
  VBQ_ASSIGN_OR_RETURN(auto url, ParseRequestTarget(target));
  HttpRequest req;
  req.method = std::move(method);
  req.target = std::string(target);
  req.path = std::move(url.path);
  req.raw_path = std::move(url.raw_path);
  req.raw_query = std::move(url.raw_query);
  req.query = ParseQuery(req.raw_query);
  // An absent body and an empty one both give a content length of 0.
  req.content_length = body ? static_cast<int64_t>(body->size()) : 0;
  req.body = std::move(body);
  req.ctx = ctx;
  return req;
}

}  // namespace vbq::resource
