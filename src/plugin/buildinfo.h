// Build information embedded at build time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vbq::plugin {

struct BuildInfo {
  int64_t time = 0;       // ms since the Unix epoch ("time")
  std::string plugin_id;  // "pluginID"
  std::string version;    // "version"

  // One JSON line; empty members are left out.
  std::string ToJson() const;
};

// Decodes the embedded build-information text.
Result<BuildInfo> GetBuildInfo();
// Decodes a given build-information text (empty text is an error).
Result<BuildInfo> ParseBuildInfo(std::string_view text);

}  // namespace vbq::plugin
