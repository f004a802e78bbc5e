/*
 * Builds the resource router for SQL datasources: three fixed completion paths backed by a
 * Completable, plus routes supplied by the caller. Each built-in handler decodes an optional JSON
 * body of string options, asks the Completable for tables, schemas or columns, and writes the list
 * as a JSON array. Failures of those requests go through HandleError. Route registration fails as
 * a whole, as a plugin error, when a custom route reuses a built-in path or cannot be registered.
 */
#include "sql/routes.h"

#include "base/json.h"
#include "base/result.h"
#include "model/error_source.h"

namespace vbq::sql {
namespace {

using resource::HttpRequest;
using resource::ResponseWriter;

enum class ResourceType { kTables, kSchemas, kColumns };

// One table serves both to register the built-in routes and to reject custom routes that would
// reuse their paths.
constexpr std::pair<std::string_view, ResourceType> kBuiltIn[] = {
    {"/tables", ResourceType::kTables},
    {"/schemas", ResourceType::kSchemas},
    {"/columns", ResourceType::kColumns},
};

Result<Options> DecodeOptions(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  // A null body decodes into the empty options, like no body at all.
  if (doc->is_null()) return Options{};
  if (!doc->is_object()) {
    return Fail(Errorf("cannot decode {} into an object of strings", json::TypeName(*doc)));
  }
  Options out;
  for (const auto& [k, v] : doc->items()) {
    // Null members are dropped, so {"schema":null} decodes like {}; numbers, booleans, arrays and
    // objects are refused.
    if (v.is_null()) continue;
    if (!v.is_string()) {
      return Fail(Errorf("cannot decode {} into the string member {}", json::TypeName(v), k));
    }
    out[k] = v.get<std::string>();
  }
  return out;
}

void ServeCompletion(const std::shared_ptr<Completable>& completable, ResourceType type, ResponseWriter& w,
                     const HttpRequest& r) {
  // A null Completable still gets its routes, but every request to them answers 400 "not
  // implemented".
  if (!completable) return HandleError(w, Error::New("not implemented"));
  Options options;
  // An absent or empty body keeps the empty options and skips decoding.
  if (r.body && !r.body->empty()) {
    auto decoded = DecodeOptions(*r.body);
    if (!decoded) return HandleError(w, decoded.error());
    options = std::move(*decoded);
  }
  Result<std::vector<std::string>> list;
  switch (type) {
    case ResourceType::kTables:
      list = completable->Tables(r.ctx, options);
      break;
    case ResourceType::kSchemas:
      list = completable->Schemas(r.ctx, options);
      break;
    case ResourceType::kColumns:
      list = completable->Columns(r.ctx, options);
      break;
  }
  if (!list) return HandleError(w, list.error());
  std::string body;
  json::Writer jw(body);
  jw.BeginArray();
  for (const auto& s : *list) jw.String(s);
  jw.EndArray();
  // The array is followed by a newline, so the body reads like ["a","b"]\n.
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

void HandleError(ResponseWriter& w, const Error& err) {
  // Every error becomes a 400 status with the bare message as the body, whatever its cause.
  w.WriteHeader(400);
  w.Write(err.message());
}

Result<std::shared_ptr<resource::Router>> NewRouteTable(std::shared_ptr<Completable> completable,
                                                        const CustomRoutes& custom_routes, const log::Logger& logger) {
  auto router = std::make_shared<resource::Router>();
  for (const auto& [path, type] : kBuiltIn) {
    // The lambda copies the shared_ptr, so the router keeps the Completable alive for as long as
    // the handler lives.
    Error e = router->Handle(std::string(path), [completable, type](ResponseWriter& w, const HttpRequest& r) {
      ServeCompletion(completable, type, w, r);
    });
    if (!e.ok()) return Fail(model::PluginError(e));
  }
  for (const auto& [path, handler] : custom_routes) {
    for (const auto& [builtin, type] : kBuiltIn) {
      // The comparison is exact, so only the three built-in paths themselves are refused.
      if (path == builtin) {
        return Fail(model::PluginError(Errorf("unable to redefine {}, use the Completable interface instead", path)));
      }
    }
    // A registration failure is logged and aborts the whole table; the partly built router is
    // dropped along with the routes added so far.
    if (Error e = router->Handle(path, handler); !e.ok()) {
      logger.Error("failed to register custom route", {"path", path, "error", e});
      return Fail(model::PluginError(e));
    }
  }
  return router;
}

}  // namespace vbq::sql
