#include "resource/resource_handler.h"

#include "base/result.h"
#include "model/context_values.h"
#include "resource/recorder.h"
#include "resource/url.h"

namespace vbq::resource {

ResourceHandler::ResourceHandler(std::shared_ptr<const Router> router)
    : handler_([router = std::move(router)](ResponseWriter& w, const HttpRequest& r) { router->ServeHTTP(w, r); }) {}

std::string ResourceTarget(std::string_view path, std::string_view raw_query) {
  std::string target;
  target.reserve(path.size() + raw_query.size() + 2);
  bool rooted = path.empty() ? false : path[0] == '/';
  // A query alone is rooted too: "?a" becomes "/?a".
  if (!rooted) target.push_back('/');
  target.append(path);
  if (!raw_query.empty()) {
    target.push_back('?');
    target.append(raw_query);
  }
  return target;
}

Error ResourceHandler::CallResource(const Context& ctx, const model::CallResourceRequest& req,
                                    model::CallResourceResponseSender& sender) {
  std::optional<std::string> body;
  if (!req.body.empty()) body = req.body;

  // Stored again so that handlers see this call's values even when the
  // chain before us replaced them.
  Context req_ctx = model::WithPluginContext(ctx, req.plugin_context);
  if (req.plugin_context.user) req_ctx = model::WithUser(req_ctx, *req.plugin_context.user);

  // Only the query of the URL counts; the route comes from the path.
  auto url = ParseUrl(req.url);
  VBQ_RETURN_IF_ERROR(url);

  VBQ_ASSIGN_OR_RETURN(auto http_req,
                       NewHttpRequest(req_ctx, req.method, ResourceTarget(req.path, url->raw_query), std::move(body)));
  http_req.header = HeaderMap(req.headers);

  ResponseRecorder recorder(sender);
  handler_(recorder, http_req);
  recorder.Flush();
  return {};
}

}  // namespace vbq::resource
