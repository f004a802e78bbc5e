// The resource routes of a SQL data source: "/tables", "/schemas" and
// "/columns" answered by the completion interface, plus custom routes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/logger.h"
#include "base/result.h"
#include "resource/router.h"
#include "sql/driver.h"

namespace vbq::sql {

using CustomRoutes = std::map<std::string, resource::HttpHandler, std::less<>>;

// "unable to redefine %s, use the Completable interface instead" for a
// custom route on a built-in path (a plugin error).
Result<std::shared_ptr<resource::Router>> NewRouteTable(std::shared_ptr<Completable> completable,
                                                        const CustomRoutes& custom_routes,
                                                        const log::Logger& logger = log::Default());

// 400 with the error's text as the body, no content type.
void HandleError(resource::ResponseWriter& w, const Error& err);

}  // namespace vbq::sql
