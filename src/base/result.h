// Result<T>: a value or an Error, and the macros that propagate failures.
//
//   Result<int> Parse(std::string_view s);
//
//   Result<Config> Load(std::string_view text) {
//     VBQ_ASSIGN_OR_RETURN(int port, Parse(text));   // returns the error
//     if (port == 0) return Failf("port {} is reserved", port);
//     return Config{port};
//   }
//
//   Error Apply(std::string_view text) {
//     VBQ_RETURN_IF_ERROR(Load(text));                // Error or Result
//     return {};
//   }
//
// Success is asked with ok() on both Error and Result; `if (res)` on a
// Result also means success. Neither may be ignored.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace vbq {

template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}

  bool ok() const { return this->has_value(); }
  // The error, or success when there is a value.
  Error status() const { return ok() ? Error() : this->error(); }
};

// The failure of any function: converts to Error and to every Result<T>.
class [[nodiscard]] Failure : public std::unexpected<Error> {
 public:
  explicit Failure(Error e) : std::unexpected<Error>(std::move(e)) {}
  operator Error() const& { return error(); }
  operator Error() && { return std::move(*this).error(); }
};

inline Failure Fail(Error e) { return Failure(std::move(e)); }

template <typename... Args>
Failure Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Failure(Errorf(format, std::forward<Args>(args)...));
}

namespace detail {
inline const Error& ErrorOf(const Error& e) { return e; }
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r.status();
}
}  // namespace detail

}  // namespace vbq

#define VBQ_CONCAT_INNER_(a, b) a##b
#define VBQ_CONCAT_(a, b) VBQ_CONCAT_INNER_(a, b)

// Returns the failure of expr (an Error or a Result) from the enclosing
// function, which may return Error or any Result.
#define VBQ_RETURN_IF_ERROR(expr)                                                 \
  do {                                                                            \
    if (::vbq::Error vbq_error_ = ::vbq::detail::ErrorOf(expr); !vbq_error_.ok()) \
      return ::vbq::Fail(std::move(vbq_error_));                                  \
  } while (0)

// Evaluates rexpr (a Result); on failure returns its error, otherwise
// assigns or declares lhs from the value.
#define VBQ_ASSIGN_OR_RETURN(lhs, rexpr) VBQ_ASSIGN_OR_RETURN_IMPL_(VBQ_CONCAT_(vbq_result_, __LINE__), lhs, rexpr)
#define VBQ_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, rexpr)          \
  auto tmp = (rexpr);                                        \
  if (!tmp.ok()) return ::vbq::Fail(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
