// Result<T>: a value or an Error.
//
//   Result<int> Parse(std::string_view s);
//   auto r = Parse(s);
//   if (!r) return Wrap(r.error(), "parse");
//   use(*r);
#pragma once

#include <expected>
#include <utility>

#include "base/error.h"

namespace vbq {

template <typename T>
using Result = std::expected<T, Error>;

// Makes the error alternative of any Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Errorf(format, std::forward<Args>(args)...));
}

}  // namespace vbq
