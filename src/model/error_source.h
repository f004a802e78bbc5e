// Where a failure comes from ("plugin" or "downstream"), how that is decided
// for any error, and the request's error-source holder.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"

namespace vbq::model {

// An error carrying its source. Its message is the wrapped error's.
inline Error ErrorWithSource(Source source, Error err) {
  return MakeError<SourceError>(std::move(source), std::move(err));
}

template <typename... Args>
Error DownstreamErrorf(fmt::format_string<Args...> format, Args&&... args) {
  return ErrorWithSource(std::string(kSourceDownstream), Errorf(format, std::forward<Args>(args)...));
}
inline Error DownstreamError(Error err) { return ErrorWithSource(std::string(kSourceDownstream), std::move(err)); }
inline Error PluginError(Error err) { return ErrorWithSource(std::string(kSourcePlugin), std::move(err)); }

// Whether the chain holds an error with exactly this source.
bool HasSource(const Error& err, std::string_view source);

// A gRPC status received from a peer, kept as an error.
class GrpcStatusError final : public ErrorNode {
 public:
  GrpcStatusError(grpc::StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string_view message() const override { return message_; }
  grpc::StatusCode code() const { return code_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
};

// Permission refused by the operating system or a peer.
extern const Error kPermissionDenied;

// Downstream: marked downstream, a time-out, or a cancellation.
bool IsDownstreamError(const Error& err);
// The request was cancelled (context cancellation or gRPC CANCELLED).
bool IsCancelledError(const Error& err);
// Downstream, or a network failure talking to a peer: connection reset,
// refused, host or network unreachable, unknown host, certificate
// verification, or the connection closed early.
bool IsDownstreamHTTPError(const Error& err);

// The status an error stands for: 504 time-out, 401 permission, 502
// connection refused, else 500 (first non-500 guess from the outside in).
Status StatusFromError(const Error& err);

// The request's error-source holder, shared by everything holding the
// request context; starts as "plugin". Thread-safe: Set and Get may be
// called concurrently.
class ErrorSourceHolder {
 public:
  void Set(Source s) {
    std::lock_guard lock(mu_);
    source_ = std::move(s);
  }
  Source Get() const {
    std::lock_guard lock(mu_);
    return source_;
  }

 private:
  mutable std::mutex mu_;  // guards source_
  Source source_{kSourcePlugin};
};

Context WithErrorSourceHolder(const Context& ctx);
// Fails with "the provided context does not have a status source".
Error WithSource(const Context& ctx, Source source);
// The holder's value, or "plugin".
Source ErrorSourceFromContext(const Context& ctx);

}  // namespace vbq::model
