// Checks of the locations and project ids that callers choose (connection
// arguments, editor requests): they key the per-instance client caches and
// travel to Google, so whatever cannot be one is refused first, with a
// downstream error that does not echo an oversized value.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace vbq::bigquery {

inline constexpr size_t kMaxLocationLength = 64;
// A project id is at most 30 characters; a domain-scoped one
// ("example.com:my-project") adds its domain and a colon.
inline constexpr size_t kMaxProjectIdLength = 30;
inline constexpr size_t kMaxProjectDomainLength = 253;

// Empty (the default location), or a BigQuery location: a letter, then
// letters, digits and "-" ("US", "EU", "us-central1"), at most
// kMaxLocationLength characters.
Error CheckLocation(std::string_view location);

// Empty (the default project), or a project id: lower-case letters, digits
// and "-", starting with a letter and not ending with "-", at most
// kMaxProjectIdLength characters; optionally after a domain of letters,
// digits, "." and "-" and a colon.
Error CheckProjectId(std::string_view project);

}  // namespace vbq::bigquery
