// Forwarded HTTP headers carried in request header maps.
#pragma once

#include <string>
#include <string_view>

#include "model/model.h"

namespace vbq::model {

// "content-type" → "Content-Type"; names with characters not allowed in
// header names stay unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Request header maps (key → value): forwarded headers live under "http_"
// plus the name; "Authorization", "X-Id-Token" and "Cookie" as they are.
void SetHTTPHeader(RequestHeaders& headers, std::string_view name, std::string value);
void DeleteHTTPHeader(RequestHeaders& headers, std::string_view name);
HTTPHeader GetHTTPHeaders(const RequestHeaders& headers);
std::string GetHTTPHeader(const RequestHeaders& headers, std::string_view name);

// Resource requests (key → values).
using ResourceHeaders = std::map<std::string, std::vector<std::string>>;
void SetHTTPHeader(ResourceHeaders& headers, std::string_view name, std::string value);
void DeleteHTTPHeader(ResourceHeaders& headers, std::string_view name);
HTTPHeader GetHTTPHeaders(const ResourceHeaders& headers);
std::string GetHTTPHeader(const ResourceHeaders& headers, std::string_view name);

}  // namespace vbq::model
