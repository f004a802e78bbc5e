#include "googleauth/routes.h"

namespace vbq::googleauth {

const std::map<std::string, RouteInfo, std::less<>>& RouteTable() {
  static const auto* table = new std::map<std::string, RouteInfo, std::less<>>{
      {std::string(kBigQueryRoute),
       {"GET",
        {std::string(scope::kBigQuery), std::string(scope::kDrive), std::string(scope::kBigQueryInsertData),
         std::string(scope::kCloudPlatform), std::string(scope::kCloudPlatformReadOnly),
         std::string(scope::kDevStorageFullControl), std::string(scope::kDevStorageReadOnly),
         std::string(scope::kDevStorageReadWrite)}}},
      // projects.search is documented to accept cloud-platform or its
      // read-only form, and may refuse a token with the projects scope
      // alone; a token carries both.
      {std::string(kResourceManagerRoute),
       {"GET", {std::string(scope::kCloudPlatformProjects), std::string(scope::kCloudPlatformReadOnly)}}},
  };
  return *table;
}

const RouteInfo* FindRoute(std::string_view name) {
  const auto& t = RouteTable();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace vbq::googleauth
