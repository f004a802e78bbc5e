// Outgoing HTTP clients: construction, the transport and its TLS
// configuration.
//
//   auto client = httpclient::New(opts);        // default middleware chain
//   Request req{.ctx = ctx, .url = "https://bigquery.googleapis.com/..."};
//   auto resp = (*client)->Do(req);
//
// One client is meant to be shared by all tasks of a data source instance:
// Do is safe from many threads and connections are reused between them.
#pragma once

#include <memory>
#include <vector>

#include "httpclient/options.h"

namespace vbq::httpclient {

class Client {
 public:
  explicit Client(RequestSender sender, Seconds timeout) : sender_(std::move(sender)), timeout_(timeout) {}
  // Sends req through the middleware chain and the transport. The body of
  // a successful response is fully received (within any response limit).
  Result<Response> Do(Request& req) const { return sender_(req); }
  Result<Response> Get(const Context& ctx, std::string url) const;

  Seconds timeout() const { return timeout_; }
  // Lets ConfigureClient put a middleware (or anything else) in front.
  void Wrap(const std::function<RequestSender(RequestSender)>& fn) { sender_ = fn(std::move(sender_)); }

 private:
  RequestSender sender_;
  Seconds timeout_;
};

// More than one options value fails with
// "only an empty or one Options is valid as argument".
Result<std::shared_ptr<Client>> New(const std::vector<Options>& opts = {});
Result<std::shared_ptr<Client>> New(const Options& opts);

// The transport wrapped in the options' middleware chain.
Result<RequestSender> GetTransport(const Options& opts);
Result<RequestSender> GetTransport();
Result<TLSConfig> GetTLSConfig(const Options& opts);

// The transport alone (no middleware) from a finished configuration.
Result<RequestSender> NewTransport(TransportConfig cfg);

// Absent timeouts become the defaults; an empty list the default list.
Options CompleteOptions(Options opts);

}  // namespace vbq::httpclient
