// Serves resource calls with HTTP handlers: the call becomes an HTTP
// request, the handler writes to a recorder, and the recorder streams the
// answer back as response messages.
#pragma once

#include <memory>

#include "model/model.h"
#include "resource/response_writer.h"
#include "resource/router.h"

namespace vbq::resource {

class ResourceHandler final : public model::Handler {
 public:
  explicit ResourceHandler(HttpHandler handler) : handler_(std::move(handler)) {}
  explicit ResourceHandler(std::shared_ptr<const Router> router);

  // Fails only when the call's URL does not parse or its method or path
  // cannot make a request; everything else is said through the response.
  Error CallResource(const Context& ctx, const model::CallResourceRequest& req,
                     model::CallResourceResponseSender& sender) override;

 private:
  HttpHandler handler_;
};

// The target of a resource call: its path with the URL's raw query, rooted.
std::string ResourceTarget(std::string_view path, std::string_view raw_query);

}  // namespace vbq::resource
