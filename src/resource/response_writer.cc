/*
 * Sends a plain-text error through any ResponseWriter, first dropping any Content-Length set
 * earlier because it would not fit this body.
 */
#include "resource/response_writer.h"

#include <string>

namespace vbq::resource {

void HttpError(ResponseWriter& w, std::string_view text, int code) {
  HeaderMap& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace vbq::resource
