// The BigQuery Storage Read API side of the local endpoint: BigQueryRead
// over gRPC (plaintext or TLS, loopback only) for finished jobs' destination
// tables and the sample tables.
//
// A table is rendered to Arrow messages once and then served as bytes, so
// that a reader's benchmark measures the reader. A session splits the
// table's batches over several streams in row order. Calls are recorded
// on the HTTP server as routes "storage.CreateReadSession" and
// "storage.ReadRows" (metadata as headers, with the call's connection as
// ":peer" and its ":authority"; the stream and offset as params), and take that server's faults for those routes: status (an
// HTTP code, answered as the matching gRPC code) after `after` responses,
// delay before every response of a stream. A fault's mode makes the
// service hostile instead: on "storage.CreateReadSession", "streams=N"
// names N streams (those past the table's batches are empty) and
// "estimate=N" states N rows; on "storage.ReadRows", "endless" repeats
// the stream's batches until the reader goes, "rows=N" sends one batch
// of N INT64 values in a few megabytes, and "rows=N,buffer=B" one whose
// buffer states and expands to B bytes (both for a one INT64 column
// result).
//
//   StorageService storage(server, bq);
//   auto port = storage.Start();          // 127.0.0.1, ephemeral
//   storage.Endpoint();                   // http://127.0.0.1:<port>
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "google_endpoint/bigquery_routes.h"
#include "google_endpoint/server.h"

namespace vbq::google_endpoint {

struct StorageConfig {
  // Streams of one session at most (the caller may ask for fewer).
  int max_streams = 4;
  // Rows per record batch (one ReadRows response each).
  size_t rows_per_batch = 32768;
  // PEM certificate chain and key: served over TLS (an https endpoint).
  std::string tls_cert_pem;
  std::string tls_key_pem;
};

class StorageService {
 public:
  StorageService(Server& server, std::shared_ptr<BigQueryService> bigquery, StorageConfig cfg = {});
  ~StorageService();
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  // Serves on host:port (0: ephemeral); loopback hosts only.
  Result<int> Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  int port() const;
  std::string Endpoint() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vbq::google_endpoint
