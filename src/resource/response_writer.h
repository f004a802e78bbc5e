// What route handlers write their answer to, and the handler type.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "resource/header_map.h"
#include "resource/http_request.h"

namespace vbq::resource {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers that will be sent; changes after the first flush are lost.
  virtual HeaderMap& Header() = 0;
  // Fixes the status; later calls are ignored.
  virtual void WriteHeader(int code) = 0;
  // Appends to the body (fixing status 200 when none is fixed yet) and
  // returns the number of bytes taken, which is all of them.
  virtual size_t Write(std::string_view bytes) = 0;
  // Sends what has been collected so far.
  virtual void Flush() = 0;
};

using HttpHandler = std::function<void(ResponseWriter&, const HttpRequest&)>;

// Answers with a plain-text error: text and a line feed under the given
// status, telling clients not to sniff the content type.
void HttpError(ResponseWriter& w, std::string_view text, int code);

}  // namespace vbq::resource
