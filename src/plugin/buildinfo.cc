/*
 * Decodes build information embedded as JSON at compile time through VBQ_BUILD_INFO_JSON into a
 * BuildInfo. ToJson writes it back out, omitting a zero time and empty strings.
 */
#include "plugin/buildinfo.h"

#include "base/json.h"
#include "base/result.h"

#ifndef VBQ_BUILD_INFO_JSON
// Without the define the text is empty, so GetBuildInfo always fails.
#define VBQ_BUILD_INFO_JSON ""
#endif

namespace vbq::plugin {

std::string BuildInfo::ToJson() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (time != 0) {
    w.Key("time");
    w.Int(time);
  }
  if (!plugin_id.empty()) {
    w.Key("pluginID");
    w.String(plugin_id);
  }
  if (!version.empty()) {
    w.Key("version");
    w.String(version);
  }
  w.EndObject();
  return out;
}

Result<BuildInfo> ParseBuildInfo(std::string_view text) {
  if (text.empty()) return Fail(Error::New("build info was not set when this was compiled"));
  VBQ_ASSIGN_OR_RETURN(auto doc, json::Parse(text));
  BuildInfo info;
  json::ObjectReader r(doc);
  r.Read("time", &info.time).Read("pluginID", &info.plugin_id).Read("version", &info.version);
  if (!r.error().ok()) return Fail(r.error());
  return info;
}

Result<BuildInfo> GetBuildInfo() { return ParseBuildInfo(VBQ_BUILD_INFO_JSON); }

}  // namespace vbq::plugin
