// HTTP plumbing shared by the credential flows, and the reading of Google's
// error envelope.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "googleapi/errors.h"
#include "httpclient/request.h"

namespace vbq::googleauth {

namespace internal {

struct HttpReply {
  int status = 0;
  httpclient::HTTPHeader header;
  std::string body;
};

// Sends req over the process's credential transport, which has no
// middleware of its own (its callers set every header themselves).
// Replies are read whole, up to a size no credential answer comes near.
Result<HttpReply> Send(httpclient::Request& req);

// application/x-www-form-urlencoded.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);
std::string QueryEscape(std::string_view s);

// text with every occurrence of each non-empty secret replaced.
std::string Redact(std::string text, std::initializer_list<std::string_view> secrets);

// "400 Bad Request".
std::string StatusLine(int status);

}  // namespace internal
}  // namespace vbq::googleauth
