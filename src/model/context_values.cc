/*
 * Keeps each request value under its own private key and reads it back, with a fallback when it is
 * absent.
 */
#include "model/context_values.h"

namespace vbq::model {

namespace {
const ContextKey<PluginContext> kPluginContextKey("plugin context");
const ContextKey<User> kUserKey("user");
const ContextKey<UserAgent> kUserAgentKey("user agent");
const ContextKey<std::string> kEndpointKey("endpoint");
const ContextKey<std::string> kTenantKey("tenant id");
}  // namespace

Context WithPluginContext(const Context& ctx, PluginContext pc) {
  return ctx.WithValue(kPluginContextKey, std::move(pc));
}

const PluginContext& PluginConfigFromContext(const Context& ctx) {
  // A function-local static, so the returned reference stays valid when the context has no plugin
  // context.
  static const PluginContext empty;
  const PluginContext* pc = ctx.Value(kPluginContextKey);
  return pc ? *pc : empty;
}

Context WithUser(const Context& ctx, User user) { return ctx.WithValue(kUserKey, std::move(user)); }
const User* UserFromContext(const Context& ctx) { return ctx.Value(kUserKey); }

Context WithUserAgent(const Context& ctx, UserAgent ua) { return ctx.WithValue(kUserAgentKey, std::move(ua)); }
UserAgent UserAgentFromContext(const Context& ctx) {
  const UserAgent* ua = ctx.Value(kUserAgentKey);
  // Returns a copy, or a default-constructed agent when none was stored.
  return ua ? *ua : UserAgent{};
}

Context WithEndpoint(const Context& ctx, std::string endpoint) {
  return ctx.WithValue(kEndpointKey, std::move(endpoint));
}
std::string EndpointFromContext(const Context& ctx) {
  const std::string* e = ctx.Value(kEndpointKey);
  return e ? *e : std::string();
}

Context WithTenantID(const Context& ctx, std::string tenant_id) {
  return ctx.WithValue(kTenantKey, std::move(tenant_id));
}
std::string TenantIDFromContext(const Context& ctx) {
  const std::string* t = ctx.Value(kTenantKey);
  // A missing tenant reads as an empty string, which leaves the tenant part of the provider's
  // instance key empty.
  return t ? *t : std::string();
}

}  // namespace vbq::model
