// Benchmarks against the local Google endpoint: an access token from its
// metadata server, for callers that talk to it directly.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "httpclient/client.h"

namespace vbq::bench {

inline std::optional<std::string> MetadataToken(const std::string& base) {
  httpclient::Options mo;
  mo.header["Metadata-Flavor"] = {"Google"};
  auto meta = httpclient::New(mo);
  if (!meta) return std::nullopt;
  auto reply =
      (*meta)->Get(Context::Background(), base + "/computeMetadata/v1/instance/service-accounts/default/token");
  if (!reply || reply->status != 200 || !reply->body) return std::nullopt;
  auto body = httpclient::ReadAll(*reply->body);
  if (!body) return std::nullopt;
  auto doc = json::Parse(*body);
  if (!doc || !doc->is_object() || !(*doc)["access_token"].is_string()) return std::nullopt;
  return (*doc)["access_token"].get<std::string>();
}

}  // namespace vbq::bench
