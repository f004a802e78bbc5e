// A BigQuery Storage Read API client: reads a whole table (a query's
// destination table) as Arrow over gRPC into the column storage the REST
// result pages fill.
//
//   auto storage = storage::Client::New(tokens);   // TLS to Google
//   bool delivered = false;
//   auto parts = (*storage)->ReadTableParts(ctx, "billing-proj", dest, schema, {}, &delivered);
//
// A read session's streams are read in parallel (up to the core count),
// each into its own table, handed over in stream order. The service keeps
// a table's row order only within one stream: a read whose order matters
// asks for a single stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "bigquery/rest/client.h"
#include "bigquery/rest/result_table.h"
#include "bigquery/rest/schema.h"

namespace grpc {
class Channel;
}
namespace vbq::httpclient {
class ProxyDialer;
struct Options;
}  // namespace vbq::httpclient

namespace vbq::bigquery::storage {

// The value of the authorization metadata of a call ("Bearer <token>").
using TokenSource = std::function<Result<std::string>(const Context& ctx)>;

struct ClientOptions {
  // https://host[:port] (TLS) or http://host:port (plaintext, loopback
  // hosts only). Empty: the Storage Read endpoint in force (Google's, or
  // the environment's override).
  std::string endpoint;
  // Streams asked for and read at once; 0: the core count.
  int max_streams = 0;
  // TLS to the endpoint, as the data source's HTTP client has it: PEM
  // roots (empty: the system's), a client certificate and key, and the
  // name the server's certificate must carry (empty: the endpoint's host).
  std::string root_cas_pem;
  std::string client_cert_pem;
  std::string client_key_pem;  // secret
  std::string server_name;
  // When set, every connection is opened through it (the secure SOCKS
  // proxy), by way of a local relay the client owns.
  std::shared_ptr<httpclient::ProxyDialer> dialer;
};

// The network settings of a data source's HTTP client (its secure SOCKS
// proxy and TLS) as Storage Read options. An error names a setting the
// gRPC channel cannot honour; such a data source reads result pages.
Result<ClientOptions> NetworkOptions(const httpclient::Options& http);

// The gRPC target and whether it needs TLS, from an endpoint URL; a
// plaintext endpoint must be a loopback address.
struct Target {
  std::string address;  // host:port
  bool tls = true;
  std::string host;  // without brackets
  int port = 0;
};
Result<Target> ParseEndpoint(std::string_view endpoint);

// The value of the x-goog-request-params routing header: key=value with
// the value percent-encoded (every '/' too).
std::string RoutingParam(std::string_view key, std::string_view value);

// Thread-safe: ReadTable may run concurrently.
class ProxyRelay;

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(TokenSource tokens, ClientOptions options = {});
  Client(std::shared_ptr<grpc::Channel> channel, TokenSource tokens, int max_streams);

  struct ReadOptions {
    // The rows must come in the table's order (the query sorts them): one
    // stream.
    bool ordered = false;
    // The job's row count: a stream that brings more is refused at once,
    // and the read ends once this many have come. Absent: not bounded.
    std::optional<uint64_t> total_rows;
    // When set, counts the Arrow bytes received.
    std::atomic<uint64_t>* bytes_read = nullptr;
  };

  // Reads every row of table through one read session billed to
  // billing_project, decoded against schema (the job's result schema):
  // one table per stream, in stream order, each holding the rows that
  // follow the previous one's. delivered becomes true once any row has
  // been received, or once the service's answers broke the read's bounds
  // (more streams or rows than the job has, a batch larger than its rows
  // can be): a failure before that may be answered otherwise (the rows are
  // still to be had), a failure after it may not. No exception leaves it:
  // an allocation that fails is an error of this read. Cancelling ctx
  // cancels every call.
  Result<std::vector<rest::ResultTable>> ReadTableParts(const Context& ctx, const std::string& billing_project,
                                                        const rest::TableReference& table, const rest::Schema& schema,
                                                        ReadOptions options, bool* delivered) const;
  // The same, joined into one table.
  Result<rest::ResultTable> ReadTable(const Context& ctx, const std::string& billing_project,
                                      const rest::TableReference& table, const rest::Schema& schema,
                                      bool* delivered) const;

 private:
  Result<std::vector<rest::ResultTable>> Read(const Context& ctx, const std::string& billing_project,
                                              const rest::TableReference& table, const rest::Schema& schema,
                                              ReadOptions options, bool* delivered, bool* broken) const;

  // Outlives the channel: its connections run through it.
  std::shared_ptr<ProxyRelay> relay_;
  std::shared_ptr<grpc::Channel> channel_;
  TokenSource tokens_;
  int max_streams_;
};

}  // namespace vbq::bigquery::storage
