// The Google API routes of the data source and the OAuth2 scopes their
// tokens are requested for. Fixed at start-up; never modified.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vbq::googleauth {

inline constexpr std::string_view kBigQueryRoute = "bigQuery";
inline constexpr std::string_view kResourceManagerRoute = "cloudresourcemanager";

// Google's published scope URLs.
namespace scope {
inline constexpr std::string_view kBigQuery = "https://www.googleapis.com/auth/bigquery";
inline constexpr std::string_view kDrive = "https://www.googleapis.com/auth/drive";
inline constexpr std::string_view kBigQueryInsertData = "https://www.googleapis.com/auth/bigquery.insertdata";
inline constexpr std::string_view kCloudPlatform = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kCloudPlatformReadOnly = "https://www.googleapis.com/auth/cloud-platform.read-only";
inline constexpr std::string_view kDevStorageFullControl = "https://www.googleapis.com/auth/devstorage.full_control";
inline constexpr std::string_view kDevStorageReadOnly = "https://www.googleapis.com/auth/devstorage.read_only";
inline constexpr std::string_view kDevStorageReadWrite = "https://www.googleapis.com/auth/devstorage.read_write";
inline constexpr std::string_view kCloudPlatformProjects = "https://www.googleapis.com/auth/cloudplatformprojects";
}  // namespace scope

struct RouteInfo {
  std::string method;
  std::vector<std::string> scopes;  // in the order tokens request them
};

const std::map<std::string, RouteInfo, std::less<>>& RouteTable();

// The route's entry, or nullptr for an unknown name.
const RouteInfo* FindRoute(std::string_view name);

}  // namespace vbq::googleauth
