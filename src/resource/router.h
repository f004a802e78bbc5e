// The route table of resource calls: exact paths to handlers.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "resource/response_writer.h"

namespace vbq::resource {

// In the chain of Router::Handle's error when the path is already taken.
extern const Error kRouteExists;

class Router {
 public:
  // Registers handler for exactly path (any method). Fails for an empty
  // path, a path not starting with "/", a missing handler, and (with
  // kRouteExists in the chain) a path registered before.
  Error Handle(std::string path, HttpHandler handler);

  // Requests whose path is not clean (repeated slashes, "." or ".."
  // elements) are redirected permanently to the cleaned path with the same
  // query; unknown paths get a plain-text 404.
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) const;

 private:
  std::map<std::string, HttpHandler, std::less<>> routes_;
};

// The lexical clean form of a request path: rooted, without repeated
// slashes, "." or ".." elements; a trailing slash is kept.
std::string CleanPath(std::string_view path);

// Answers 404 with "404 page not found".
void NotFound(ResponseWriter& w, const HttpRequest& r);

// Answers with a redirect to url (an absolute path, possibly with a query).
void Redirect(ResponseWriter& w, const HttpRequest& r, std::string_view url, int code);

}  // namespace vbq::resource
