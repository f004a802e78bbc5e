/*
 * Shared HTTP helpers of the credential flows. Send takes a prepared request, sends it over one
 * lazily created transport and returns the whole reply, leaving status handling to its callers.
 * FormEncode and QueryEscape build form bodies, Redact scrubs secrets out of text before the text
 * is used in errors, and StatusLine names a status for messages.
 */
#include "googleauth/google_http.h"

#include <mutex>

#include "base/json.h"
#include "base/result.h"
#include "googleapi/errors.h"
#include "httpclient/client.h"

namespace vbq::googleauth {

namespace internal {
namespace {

// 1 MiB, written into each request just before it is sent.
constexpr uint64_t kMaxReplyBytes = 1 << 20;

Result<httpclient::RequestSender> CredentialTransport() {
  static std::once_flag once;
  static Result<httpclient::RequestSender>* transport = nullptr;
  // The transport is built on first use and kept for the process. call_once also keeps a failed
  // NewTransport result, so every later call returns that same error. The Result is allocated and
  // never deleted, so it outlives every caller.
  std::call_once(once, [] {
    httpclient::TransportConfig cfg;
    cfg.dial_timeout = std::chrono::seconds(10);
    cfg.response_header_timeout = std::chrono::seconds(30);
    transport = new Result<httpclient::RequestSender>(httpclient::NewTransport(cfg));
  });
  return *transport;
}

}  // namespace

Result<HttpReply> Send(httpclient::Request& req) {
  VBQ_ASSIGN_OR_RETURN(auto transport, CredentialTransport());
  // Overwrites any limit the caller set.
  req.max_body_bytes = kMaxReplyBytes;
  VBQ_ASSIGN_OR_RETURN(auto resp, (transport)(req));
  HttpReply reply;
  // Any status, 4xx and 5xx included, comes back as a reply rather than a failure; only transport
  // or read errors fail here.
  reply.status = resp.status;
  reply.header = std::move(resp.header);
  // Without a body stream, reply.body stays empty.
  if (resp.body) {
    VBQ_ASSIGN_OR_RETURN(auto body, httpclient::ReadAll(*resp.body));
    reply.body = std::move(body);
  }
  return reply;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Only unreserved characters pass through. A space becomes '+', and every other byte, UTF-8
  // included, becomes %XX in uppercase hex, so "a b/c" yields "a+b%2Fc".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Fields keep their order and duplicates are kept; an empty list gives an empty string.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string Redact(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view s : secrets) {
    // An empty secret would match at every position, so it is skipped.
    if (s.empty()) continue;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos)) {
      text.replace(pos, s.size(), "[redacted]");
      // Skips past the 10 characters of "[redacted]" so the search resumes after the replacement
      // and never rescans it.
      pos += 10;
    }
  }
  return text;
}

std::string StatusLine(int status) {
  std::string_view text;
  switch (status) {
    case 200:
      text = "OK";
      break;
    case 400:
      text = "Bad Request";
      break;
    case 401:
      text = "Unauthorized";
      break;
    case 403:
      text = "Forbidden";
      break;
    case 404:
      text = "Not Found";
      break;
    case 408:
      text = "Request Timeout";
      break;
    case 429:
      text = "Too Many Requests";
      break;
    case 500:
      text = "Internal Server Error";
      break;
    case 502:
      text = "Bad Gateway";
      break;
    case 503:
      text = "Service Unavailable";
      break;
    case 504:
      text = "Gateway Timeout";
      break;
    default:
      break;
  }
  // A code without a name here comes out as the bare number: 418 gives "418", and 0 gives "0".
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

}  // namespace internal
}  // namespace vbq::googleauth
