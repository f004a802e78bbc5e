// Classification of connection errors into short categories shown in front
// of every connection error ("[auth] ..."), and the error source of query
// errors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"

namespace vbq::bigquery {

// One of the category texts below; empty for an absent error.
using ConnectionErrorCategory = std::string;

inline constexpr std::string_view kCategoryTimeout = "timeout";
inline constexpr std::string_view kCategoryAuth = "auth";
inline constexpr std::string_view kCategoryConfig = "config";
inline constexpr std::string_view kCategoryServer = "server";
inline constexpr std::string_view kCategoryNetwork = "network";
inline constexpr std::string_view kCategoryTLS = "tls";
inline constexpr std::string_view kCategoryUnknown = "unknown";

// In the chain of a refused service endpoint (a configuration error).
extern const Error kErrServiceEndpointNotAllowed;

ConnectionErrorCategory CategorizeConnectionError(const Error& err);

// Logs "BigQuery connection failed" with the category and returns
// "[<category>] <err>" with err kept in the chain.
Error WrapCategorizedConnectionError(const log::Logger& logger, const Error& err);

// The error with its source: downstream for failed database queries and the
// time-series reshaping errors that the query's data causes, else plugin.
Error MutateQueryError(const Error& err);

}  // namespace vbq::bigquery
