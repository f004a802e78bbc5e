#include "model/error_source.h"

#include <cerrno>

namespace vbq::model {

const Error kPermissionDenied = Error::New("permission denied");

bool HasSource(const Error& err, std::string_view source) {
  return Walk(err, [&](const Error& e) {
    const auto* s = dynamic_cast<const SourceError*>(e.node());
    return s != nullptr && s->source() == source;
  });
}

bool IsCancelledError(const Error& err) {
  if (Is(err, kCanceled)) return true;
  const auto* g = As<GrpcStatusError>(err);
  return g != nullptr && g->code() == grpc::StatusCode::CANCELLED;
}

bool IsDownstreamError(const Error& err) {
  if (err.ok()) return false;
  return HasSource(err, kSourceDownstream) || IsTimeout(err) || IsCancelledError(err);
}

bool IsDownstreamHTTPError(const Error& err) {
  if (IsDownstreamError(err)) return true;
  if (const auto* n = As<NetOpError>(err)) {
    switch (n->errno_value()) {
      case ECONNRESET:
      case ECONNREFUSED:
      case EHOSTUNREACH:
      case ENETUNREACH:
        return true;
      default:
        break;
    }
  }
  if (As<DNSNotFoundError>(err) != nullptr || As<TLSVerificationError>(err) != nullptr) return true;
  // End of file counts only as the cause of a request or network
  // operation: the peer closed the connection. Elsewhere (a decoder reading
  // a short body the plugin cut) it says nothing about the peer. Unexpected
  // end of file counts too: the transport reports a connection closed
  // mid-answer (or before any answer) that way, and that is the peer's fault
  // as much as a close between answers.
  return Walk(err, [](const Error& e) {
    const auto* node = e.node();
    if (dynamic_cast<const URLError*>(node) == nullptr && dynamic_cast<const NetOpError*>(node) == nullptr) {
      return false;
    }
    const auto* causes = node->causes();
    if (causes == nullptr) return false;
    for (const Error& c : *causes) {
      if (Is(c, kEOF) || Is(c, kUnexpectedEOF)) return true;
    }
    return false;
  });
}

namespace {
bool HasConnectionRefused(const Error& err) {
  return Walk(err, [](const Error& e) {
    const auto* n = dynamic_cast<const NetOpError*>(e.node());
    return n != nullptr && n->errno_value() == ECONNREFUSED;
  });
}

Status GuessStatus(const Error& link) {
  if (link.node()->timeout()) return kStatusTimeout;
  if (link == kPermissionDenied) return kStatusUnauthorized;
  if (HasConnectionRefused(link)) return kStatusBadGateway;
  return kStatusInternal;
}
}  // namespace

Status StatusFromError(const Error& err) {
  Error link = err;
  while (!link.ok()) {
    Status s = GuessStatus(link);
    if (s != kStatusInternal) return s;
    const auto* causes = link.node()->causes();
    // One unwrap step: a single wrapped cause; joined errors end the walk.
    link = causes != nullptr && causes->size() == 1 ? (*causes)[0] : Error();
  }
  return kStatusInternal;
}

namespace {
const ContextKey<std::shared_ptr<ErrorSourceHolder>> kHolderKey("error source holder");
}

Context WithErrorSourceHolder(const Context& ctx) {
  return ctx.WithValue(kHolderKey, std::make_shared<ErrorSourceHolder>());
}

Error WithSource(const Context& ctx, Source source) {
  const auto* holder = ctx.Value(kHolderKey);
  if (holder == nullptr) return Error::New("the provided context does not have a status source");
  (*holder)->Set(std::move(source));
  return {};
}

Source ErrorSourceFromContext(const Context& ctx) {
  const auto* holder = ctx.Value(kHolderKey);
  if (holder == nullptr) return std::string(kSourcePlugin);
  return (*holder)->Get();
}

}  // namespace vbq::model
