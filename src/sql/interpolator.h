// The hook that turns a query's raw SQL into the statement that runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "sql/query.h"

namespace vbq::sql {

// Returns the expanded SQL together with the error: on failure the text is
// still reported (for the error frame), so it travels beside the error.
using Interpolator = std::function<std::pair<std::string, vbq::Error>(const vbq::Context&, const vbq::sql::Query&,
                                                                      std::string_view connection_args)>;

}  // namespace vbq::sql
