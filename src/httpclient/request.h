// The request and response model shared by the transport and every
// outgoing middleware.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "model/model.h"

namespace vbq::httpclient {

using model::HTTPHeader;

// Header helpers: names are stored in canonical form ("Content-Type").
void SetHeader(HTTPHeader& h, std::string_view name, std::string value);
void AddHeader(HTTPHeader& h, std::string_view name, std::string value);
// The first value, or empty.
std::string GetHeader(const HTTPHeader& h, std::string_view name);
bool HasHeader(const HTTPHeader& h, std::string_view name);

struct Request {
  Context ctx;
  std::string method = "GET";
  std::string url;
  // When non-empty, sent as the Host header instead of the URL's host.
  std::string host;
  HTTPHeader header;
  std::string body;
  // Transport hint: bytes beyond this many need not be kept (0: keep all).
  // Set by the response limit so that an oversized body never fills memory.
  uint64_t max_body_bytes = 0;
  // Transport hint: spare capacity to keep past the body's end, so that a
  // parser needing padding can read it in place instead of copying it.
  size_t body_padding = 0;
  // Transport hint: when set, the body is received into this string's
  // memory (taken from it, contents dropped), so a caller reading many
  // large bodies reuses its buffers instead of faulting in fresh ones.
  std::string* body_buffer = nullptr;
  // When set, the transport sets it to true as the request starts going out:
  // from then on the server may have seen it (and acted on it) even if no
  // answer comes back. Left false, the request never left this process.
  bool* started = nullptr;
};

// A response body. Read fills up to buf.size() bytes and returns how many;
// 0 means the end of the body. Errors repeat on later reads.
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Releases the body; idempotent.
  virtual void Close() {}
};

// A body over bytes already received.
class BufferBody final : public Body {
 public:
  explicit BufferBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;
  // The bytes not yet read, moved out (no copy when none were read).
  std::string TakeRest();

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct Response {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2"
  HTTPHeader header;
  int64_t content_length = -1;
  std::unique_ptr<Body> body;
};

// Reads a body to its end (or its first error) and closes it.
Result<std::string> ReadAll(Body& body);

// Turns a request into a response or an error.
using RequestSender = std::function<Result<Response>(Request&)>;

}  // namespace vbq::httpclient
