/*
 * Defines the leaf node behind sentinels and Error::New, the shared sentinel errors, and the
 * functions that combine or search chains. Wrap and Join build WrappedError nodes whose causes
 * stay walkable; Is and IsTimeout search them depth first through Walk.
 */
#include "base/error.h"

#include <cstring>

namespace vbq {

namespace {
class LeafError final : public ErrorNode {
 public:
  explicit LeafError(std::string message, bool timeout = false) : message_(std::move(message)), timeout_(timeout) {}
  std::string_view message() const override { return message_; }
  bool timeout() const override { return timeout_; }

 private:
  std::string message_;
  bool timeout_;
};
}  // namespace

// Sentinels match by node identity, so Is finds these objects only, not a new error with the same
// text.
const Error kCanceled = Error(std::make_shared<LeafError>("context canceled"));
const Error kDeadlineExceeded = Error(std::make_shared<LeafError>("context deadline exceeded", true));
const Error kEOF = Error(std::make_shared<LeafError>("EOF"));
const Error kUnexpectedEOF = Error(std::make_shared<LeafError>("unexpected EOF"));

Error Error::New(std::string message) { return Error(std::make_shared<LeafError>(std::move(message))); }

std::string_view Error::message() const { return node_ ? node_->message() : std::string_view(); }

Error Wrap(const Error& cause, std::string_view prefix) {
  if (cause.ok()) return cause;
  return Errorf("{}: {}", prefix, cause);
}

// Example: {ok, A, B} gives message "A\nB" with causes A and B; an empty or all-success list gives
// success.
Error Join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  std::string msg;
  for (const Error& e : errors) {
    if (e.ok()) continue;
    if (!kept.empty()) msg += '\n';
    msg += e.message();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Error(std::make_shared<detail::WrappedError>(std::move(msg), std::move(kept)));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only a successful err, since Walk never visits a successful handle.
  if (target.ok()) return err.ok();
  return Walk(err, [&](const Error& e) { return e == target; });
}

bool IsTimeout(const Error& err) {
  return Walk(err, [](const Error& e) { return e.node()->timeout(); });
}

SourceError::SourceError(std::string source, Error cause) : source_(std::move(source)), cause_{std::move(cause)} {}

NetOpError::NetOpError(std::string op, std::string address, int errno_value, std::string message)
    : op_(std::move(op)), address_(std::move(address)), errno_(errno_value), message_(std::move(message)) {
  if (message_.empty()) {
    message_ = op_;
    if (!address_.empty()) message_ += " " + address_;
    message_ += ": ";
    message_ += std::strerror(errno_);
  }
}

bool NetOpError::timeout() const { return errno_ == ETIMEDOUT; }

// message_ is declared after cause_, so cause_ is already built when the message formats it; a
// successful cause prints as "<nil>".
URLError::URLError(std::string op, std::string url, Error cause)
    : op_(std::move(op)),
      url_(std::move(url)),
      cause_{std::move(cause)},
      message_(fmt::format("{} \"{}\": {}", op_, url_, cause_[0])) {}

}  // namespace vbq
