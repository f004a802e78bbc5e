// Request-scoped values stored in the request context before the handler
// chain runs, and their readers.
#pragma once

#include <string>

#include "base/context.h"
#include "model/model.h"

namespace vbq::model {

Context WithPluginContext(const Context& ctx, PluginContext pc);
// The request's plugin context; an empty one when missing.
const PluginContext& PluginConfigFromContext(const Context& ctx);

Context WithUser(const Context& ctx, User user);
const User* UserFromContext(const Context& ctx);

Context WithUserAgent(const Context& ctx, UserAgent ua);
// The "unknown" user agent when missing.
UserAgent UserAgentFromContext(const Context& ctx);

Context WithEndpoint(const Context& ctx, std::string endpoint);
std::string EndpointFromContext(const Context& ctx);

Context WithTenantID(const Context& ctx, std::string tenant_id);
std::string TenantIDFromContext(const Context& ctx);

}  // namespace vbq::model
