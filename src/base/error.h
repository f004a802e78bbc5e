// Errors as values: a cheap-to-copy handle (empty means success) to an
// immutable node that has a message and zero or more wrapped causes.
//
//   Error e = Errorf("setup tracer: {}", cause);   // cause stays in the chain
//   if (!e.ok()) ...                                // empty means success
//   if (Is(e, kCanceled)) ...                       // walks every wrap and join
//   if (auto* net = As<NetOpError>(e)) ...           // typed kinds
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vbq {

class Error;

// Base of every error node. Kinds that callers must recognise derive from it.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string_view message() const = 0;
  // Wrapped causes, in order. Empty for leaf errors.
  virtual const std::vector<Error>* causes() const { return nullptr; }
  // True for errors that mean "a time limit was hit".
  virtual bool timeout() const { return false; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A leaf error with a fixed message (sentinels are made this way).
  static Error New(std::string message);

  bool ok() const { return node_ == nullptr; }
  std::string_view message() const;
  std::string str() const { return std::string(message()); }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  // Identity: two handles are the same error when they share the node.
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

namespace detail {
// A formatted message that keeps the Error arguments as causes.
class WrappedError final : public ErrorNode {
 public:
  WrappedError(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string_view message() const override { return message_; }
  const std::vector<Error>* causes() const override { return &causes_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

template <typename T>
void CollectCause(std::vector<Error>& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!arg.ok()) out.push_back(arg);
  }
}
}  // namespace detail

// Formats a message with fmt syntax; every non-empty Error argument is
// printed as its message and stays reachable in the chain (like %w).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  std::string msg = fmt::format(format, std::forward<Args>(args)...);
  return Error(std::make_shared<detail::WrappedError>(std::move(msg), std::move(causes)));
}

// "prefix: cause". Returns success when cause is success.
Error Wrap(const Error& cause, std::string_view prefix);

// Several errors as one: message lines joined by "\n"; success when all are.
Error Join(const std::vector<Error>& errors);

// An error with its own text whose chain holds the given causes (for
// example a retrieval error together with the transport error behind it).
inline Error WithCauses(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<detail::WrappedError>(std::move(message), std::move(causes)));
}

// Whether target (by identity) is in err's chain.
bool Is(const Error& err, const Error& target);

// Calls fn for every node of the chain, depth first, until fn returns true.
// Returns whether fn stopped the walk.
template <typename Fn>
bool Walk(const Error& err, Fn&& fn) {
  if (err.ok()) return false;
  if (fn(err)) return true;
  if (const auto* causes = err.node()->causes()) {
    for (const Error& c : *causes) {
      if (Walk(c, fn)) return true;
    }
  }
  return false;
}

// The first node of kind K in the chain, or nullptr.
template <typename K>
const K* As(const Error& err) {
  const K* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = dynamic_cast<const K*>(e.node());
    return found != nullptr;
  });
  return found;
}

// Whether any node in the chain reports a time-out.
bool IsTimeout(const Error& err);

// ---- Sentinels ----------------------------------------------------------

// Context cancellation and deadline expiry (the latter is also a time-out).
extern const Error kCanceled;
extern const Error kDeadlineExceeded;
// The peer closed a stream: at the end, or before a message was complete.
extern const Error kEOF;
extern const Error kUnexpectedEOF;

// ---- Kinds --------------------------------------------------------------

// Where a failure comes from: "plugin" or "downstream".
class SourceError final : public ErrorNode {
 public:
  SourceError(std::string source, Error cause);
  std::string_view message() const override { return cause_[0].message(); }
  const std::vector<Error>* causes() const override { return &cause_; }
  const std::string& source() const { return source_; }
  const Error& cause() const { return cause_[0]; }

 private:
  std::string source_;
  std::vector<Error> cause_;
};

// A generic time-out (not a context deadline), e.g. a transport time limit.
class TimeoutError final : public ErrorNode {
 public:
  explicit TimeoutError(std::string message) : message_(std::move(message)) {}
  std::string_view message() const override { return message_; }
  bool timeout() const override { return true; }

 private:
  std::string message_;
};

// A failed network operation ("dial", "read", "write") with its errno.
class NetOpError final : public ErrorNode {
 public:
  NetOpError(std::string op, std::string address, int errno_value, std::string message);
  std::string_view message() const override { return message_; }
  bool timeout() const override;
  const std::string& op() const { return op_; }
  const std::string& address() const { return address_; }
  int errno_value() const { return errno_; }

 private:
  std::string op_;
  std::string address_;
  int errno_;
  std::string message_;
};

// A failed HTTP request: method, the (redacted) URL and what went wrong.
// Its message is `METHOD "url": cause`.
class URLError final : public ErrorNode {
 public:
  URLError(std::string op, std::string url, Error cause);
  std::string_view message() const override { return message_; }
  const std::vector<Error>* causes() const override { return &cause_; }
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }

 private:
  std::string op_;
  std::string url_;
  std::vector<Error> cause_;
  std::string message_;
};

// A host name that does not resolve.
class DNSNotFoundError final : public ErrorNode {
 public:
  DNSNotFoundError(std::string host, std::string message) : host_(std::move(host)), message_(std::move(message)) {}
  std::string_view message() const override { return message_; }
  const std::string& host() const { return host_; }

 private:
  std::string host_;
  std::string message_;
};

// A peer certificate that failed verification.
class TLSVerificationError final : public ErrorNode {
 public:
  explicit TLSVerificationError(std::string message) : message_(std::move(message)) {}
  std::string_view message() const override { return message_; }

 private:
  std::string message_;
};

template <typename K, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const K>(std::forward<Args>(args)...));
}

}  // namespace vbq

template <>
struct fmt::formatter<vbq::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vbq::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(!e.ok() ? e.message() : std::string_view("<nil>"), ctx);
  }
};
