/*
 * Serves the BigQueryRead gRPC service for the local endpoint. CreateReadSession resolves the
 * table path through BigQueryService, renders its Arrow messages (or reuses the cached ones),
 * splits the batches into contiguous streams and stores the split under a random session name.
 * ReadRows finds that session from the stream name and writes the stream's prebuilt batches,
 * resuming at a batch boundary. Both calls are recorded on Server and take its faults before doing
 * real work. The mutex guards only the render cache and the session map; rendered tables are
 * shared const pointers, so streams read them without the lock.
 */
#include "google_endpoint/storage_service.h"

#include <grpcpp/grpcpp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "google/cloud/bigquery/storage/v1/storage.grpc.pb.h"
#include "google_endpoint/storage_arrow.h"

namespace vbq::google_endpoint {
namespace {

namespace pb = google::cloud::bigquery::storage::v1;

// Prefix of the recorded path; Record appends the method name that follows the dot in the route.
constexpr const char* kService = "/google.cloud.bigquery.storage.v1.BigQueryRead/";

// Eight random bytes as two hex digits each, giving a 16-character session id.
std::string RandomId() {
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Maps an injected HTTP status to a gRPC code; unlisted codes fall back by class, so 502 gives
// INTERNAL and 409 gives FAILED_PRECONDITION.
grpc::StatusCode CodeOfHttp(int status) {
  switch (status) {
    case 400:
      return grpc::StatusCode::INVALID_ARGUMENT;
    case 401:
      return grpc::StatusCode::UNAUTHENTICATED;
    case 403:
      return grpc::StatusCode::PERMISSION_DENIED;
    case 404:
      return grpc::StatusCode::NOT_FOUND;
    case 429:
      return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case 503:
      return grpc::StatusCode::UNAVAILABLE;
    case 504:
      return grpc::StatusCode::DEADLINE_EXCEEDED;
    default:
      return status >= 500 ? grpc::StatusCode::INTERNAL : grpc::StatusCode::FAILED_PRECONDITION;
  }
}

// projects/{p}/datasets/{d}/tables/{t}
std::optional<bq::TableRef> ParseTablePath(std::string_view path) {
  // Splits on every slash and keeps empty segments, so "projects/p/datasets/d/tables/t" gives six
  // parts, while a trailing slash gives a seventh, empty part and is rejected.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // When no slash is left the length is npos, which substr reads as "the rest of the string".
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 6 || parts[0] != "projects" || parts[2] != "datasets" || parts[4] != "tables") {
    return std::nullopt;
  }
  for (const auto& p : parts) {
    if (p.empty()) return std::nullopt;
  }
  return bq::TableRef{parts[1], parts[3], parts[5]};
}

// Immutable once stored; ReadRows keeps its own shared_ptr, so a session outlives a concurrent
// replacement in the map.
struct Session {
  std::shared_ptr<const StorageArrowTable> table;
  // Per stream: its batches [first, last).
  std::vector<std::pair<size_t, size_t>> streams;
  // Streams named (a hostile session names more than it has).
  size_t named = 0;
};

// A fault's mode: "word" or "word=N" items, comma-separated.
std::map<std::string, int64_t> ModeWords(const std::optional<Fault>& fault) {
  // Example: "streams=8,endless" gives {streams: 8, endless: 0}; a missing or unparsable number
  // stays 0, and a repeated word keeps its last value.
  std::map<std::string, int64_t> out;
  if (!fault) return out;
  std::string_view m = fault->mode;
  while (!m.empty()) {
    const size_t comma = m.find(',');
    std::string_view item = m.substr(0, comma);
    m = comma == std::string_view::npos ? std::string_view() : m.substr(comma + 1);
    const size_t eq = item.find('=');
    int64_t v = 0;
    if (eq != std::string_view::npos) std::from_chars(item.data() + eq + 1, item.data() + item.size(), v);
    out[std::string(item.substr(0, eq))] = v;
  }
  return out;
}

}  // namespace

struct StorageService::Impl final : pb::BigQueryRead::Service {
  Server& server;
  std::shared_ptr<BigQueryService> bigquery;
  StorageConfig cfg;
  std::unique_ptr<grpc::Server> grpc_server;
  int port = 0;
  std::string host = "127.0.0.1";

  std::mutex mu;
  // Render cache keyed by (table cache key, lz4), because compressed and plain renderings differ.
  std::map<std::pair<std::string, bool>, std::shared_ptr<const StorageArrowTable>> rendered;
  std::map<std::string, std::shared_ptr<const Session>> sessions;

  // The Server must outlive this object, since only a reference is held.
  Impl(Server& s, std::shared_ptr<BigQueryService> bq, StorageConfig c) : server(s), bigquery(std::move(bq)), cfg(c) {}

  void Record(const std::string& route, grpc::ServerContext* ctx, std::multimap<std::string, std::string> params,
              std::string body) {
    RecordedRequest r;
    r.route = route;
    r.method = "POST";
    // "storage.ReadRows" becomes kService + "ReadRows".
    r.path = std::string(kService) + route.substr(route.find('.') + 1);
    r.params = std::move(params);
    for (const auto& [k, v] : ctx->client_metadata()) {
      r.headers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    // Which connection the call came on ("ipv4:127.0.0.1:port"); no
    // metadata name starts with a colon.
    r.headers.emplace(":peer", ctx->peer());
    // The authority is recorded so tests can see which host name the client dialed.
    const grpc::string_ref authority = ctx->ExperimentalGetAuthority();
    r.headers.emplace(":authority", std::string(authority.data(), authority.size()));
    r.body = std::move(body);
    server.RecordCall(std::move(r));
  }

  // The caller's bearer token must be one the endpoint issued.
  grpc::Status Authorize(grpc::ServerContext* ctx) const {
    // Copies the gRPC authorization metadata into an HTTP request so the HTTP server's own bearer
    // check decides; a call without the metadata reaches that check with no Authorization header.
    httplib::Request req;
    auto md = ctx->client_metadata();
    if (auto it = md.find("authorization"); it != md.end()) {
      req.headers.emplace("Authorization", std::string(it->second.data(), it->second.size()));
    }
    httplib::Response res;
    if (!server.RequireBearer(req, res)) {
      return {grpc::StatusCode::UNAUTHENTICATED, "Request had invalid authentication credentials."};
    }
    return grpc::Status::OK;
  }

  // A status of zero or less means the fault only delays or changes mode; an empty body yields a
  // message such as "injected fault 503".
  static std::optional<grpc::Status> Injected(const std::optional<Fault>& fault) {
    if (!fault || fault->status <= 0) return std::nullopt;
    return grpc::Status(CodeOfHttp(fault->status),
                        fault->body.empty() ? fmt::format("injected fault {}", fault->status) : fault->body);
  }

  // The lock is not held while encoding, so two first calls for one key may both encode; the later
  // result replaces the map entry.
  Result<std::shared_ptr<const StorageArrowTable>> Render(const ReadableTable& t, bool lz4) {
    const auto key = std::make_pair(t.cache_key, lz4);
    {
      std::lock_guard lock(mu);
      if (auto it = rendered.find(key); it != rendered.end()) return it->second;
    }
    VBQ_ASSIGN_OR_RETURN(auto table, EncodeArrow(t.schema, t.num_rows, t.row_at, cfg.rows_per_batch, lz4));
    auto shared = std::make_shared<const StorageArrowTable>(std::move(table));
    std::lock_guard lock(mu);
    // Synthetic results of other sizes are not asked for again.
    if (t.cache_key.starts_with("synthetic:")) {
      // Keeps at most one synthetic table cached by dropping every other synthetic key before
      // inserting this one.
      std::erase_if(rendered, [&](const auto& kv) {
        return kv.first.first.starts_with("synthetic:") && kv.first.first != t.cache_key;
      });
    }
    rendered[key] = shared;
    return shared;
  }

  grpc::Status CreateReadSession(grpc::ServerContext* ctx, const pb::CreateReadSessionRequest* req,
                                 pb::ReadSession* out) override {
    const std::string& path = req->read_session().table();
    // Recorded before faults and authorization, so rejected calls still show up on the server.
    Record("storage.CreateReadSession", ctx,
           {{"parent", req->parent()}, {"table", path}, {"max_stream_count", std::to_string(req->max_stream_count())}},
           req->ShortDebugString());
    // Delay and status faults apply before authorization, so an injected error is returned even to
    // an unauthenticated caller.
    const std::optional<Fault> fault = server.TakeFault("storage.CreateReadSession", path);
    if (fault) {
      if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
      if (auto s = Injected(fault)) return *s;
    }
    const auto mode = ModeWords(fault);
    if (grpc::Status s = Authorize(ctx); !s.ok()) return s;
    // "projects/" is nine characters, so this rejects a parent with an empty project; the project
    // id is later taken as substr(9).
    if (!req->parent().starts_with("projects/") || req->parent().size() <= 9) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "parent must be projects/{project}"};
    }
    if (req->read_session().data_format() != pb::ARROW) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "only the ARROW data format is served"};
    }
    auto ref = ParseTablePath(path);
    if (!ref) return {grpc::StatusCode::INVALID_ARGUMENT, "table must be projects/{p}/datasets/{d}/tables/{t}"};
    auto readable = bigquery->FindReadableTable(*ref);
    if (!readable) return {grpc::StatusCode::NOT_FOUND, fmt::format("Not found: Table {}", path)};
    const auto& ro = req->read_session().read_options();
    const bool lz4 = ro.has_arrow_serialization_options() &&
                     ro.arrow_serialization_options().buffer_compression() == pb::ArrowSerializationOptions::LZ4_FRAME;
    auto table = Render(*readable, lz4);
    if (!table) return {grpc::StatusCode::INTERNAL, table.error().str()};

    auto session = std::make_shared<Session>();
    session->table = *table;
    const size_t batches = (*table)->batches.size();
    // The request's count is honoured only below the configured maximum; zero or a negative count
    // means the maximum.
    int want = req->max_stream_count() > 0 ? std::min(req->max_stream_count(), cfg.max_streams) : cfg.max_streams;
    // Never more streams than batches: 10 batches with want 4 give [0,2), [2,5), [5,7), [7,10); an
    // empty table gives no streams at all.
    const size_t n = std::min(static_cast<size_t>(std::max(want, 1)), batches);
    // Contiguous runs of batches, so that stream order is row order.
    for (size_t i = 0; i < n; ++i) session->streams.emplace_back(batches * i / n, batches * (i + 1) / n);

    const std::string name = fmt::format("projects/{}/locations/us/sessions/{}", req->parent().substr(9), RandomId());
    out->set_name(name);
    out->set_data_format(pb::ARROW);
    out->set_table(path);
    // Expires six hours from now.
    out->mutable_expire_time()->set_seconds(std::time(nullptr) + 6 * 3600);
    out->mutable_arrow_schema()->set_serialized_schema((*table)->schema);
    out->set_estimated_row_count((*table)->total_rows);
    // A streams=N mode changes only how many names are handed out: names past the real streams
    // read as empty, and with N below n the higher real streams get no name and ReadRows answers
    // NOT_FOUND for them.
    session->named = n;
    if (auto it = mode.find("streams"); it != mode.end() && it->second > 0) {
      session->named = static_cast<size_t>(it->second);
    }
    // A stated estimate may disagree with the rows the streams actually hold.
    if (auto it = mode.find("estimate"); it != mode.end()) out->set_estimated_row_count(it->second);
    out->mutable_streams()->Reserve(static_cast<int>(session->named));
    for (size_t i = 0; i < session->named; ++i) out->add_streams()->set_name(fmt::format("{}/streams/{}", name, i));
    std::lock_guard lock(mu);
    sessions[name] = std::move(session);
    return grpc::Status::OK;
  }

  grpc::Status ReadRows(grpc::ServerContext* ctx, const pb::ReadRowsRequest* req,
                        grpc::ServerWriter<pb::ReadRowsResponse>* writer) override {
    const std::string& stream = req->read_stream();
    Record("storage.ReadRows", ctx, {{"read_stream", stream}, {"offset", std::to_string(req->offset())}},
           req->ShortDebugString());
    std::optional<Fault> fault = server.TakeFault("storage.ReadRows", stream);
    // Only faults that fire before the first response act here; a delay without a status is
    // instead applied before every batch in the loop below.
    if (fault && fault->after <= 0) {
      if (fault->delay.count() > 0 && fault->status > 0) std::this_thread::sleep_for(fault->delay);
      if (auto s = Injected(fault)) return *s;
    }
    if (grpc::Status s = Authorize(ctx); !s.ok()) return s;
    // The session name is everything before the last "/streams/"; the index follows those nine
    // characters.
    const size_t cut = stream.rfind("/streams/");
    if (cut == std::string::npos) return {grpc::StatusCode::INVALID_ARGUMENT, "not a read stream name"};
    std::shared_ptr<const Session> session;
    {
      std::lock_guard lock(mu);
      if (auto it = sessions.find(stream.substr(0, cut)); it != sessions.end()) session = it->second;
    }
    if (!session) return {grpc::StatusCode::NOT_FOUND, "read session not found"};
    size_t index = 0;
    auto [p, ec] = std::from_chars(stream.data() + cut + 9, stream.data() + stream.size(), index);
    // Any trailing text, an unparsable index or an index past the named count is treated as an
    // unknown stream.
    if (ec != std::errc() || p != stream.data() + stream.size() || index >= session->named) {
      return {grpc::StatusCode::NOT_FOUND, "read stream not found"};
    }
    // Named but holding no batches.
    if (index >= session->streams.size()) return grpc::Status::OK;
    const auto mode = ModeWords(fault);
    // Hostile mode: one batch of rows INT64 values stands in for the stream's data; the stated
    // buffer defaults to 8 bytes per row.
    if (auto it = mode.find("rows"); it != mode.end()) {
      const int64_t rows = it->second;
      auto b = mode.find("buffer");
      auto message = HostileInt64Batch(rows, b != mode.end() ? static_cast<uint64_t>(b->second)
                                                               : static_cast<uint64_t>(rows) * 8);
      if (!message) return {grpc::StatusCode::INTERNAL, message.error().str()};
      pb::ReadRowsResponse resp;
      resp.mutable_arrow_record_batch()->set_serialized_record_batch(std::move(*message));
      resp.set_row_count(rows);
      if (!writer->Write(resp)) return {grpc::StatusCode::CANCELLED, "the reader went away"};
      return grpc::Status::OK;
    }
    const bool endless = mode.contains("endless");
    auto [first, last] = session->streams[index];
    const auto& batches = session->table->batches;
    // Resuming: whole batches already read are skipped; an offset inside a
    // batch is not served.
    int64_t skip = req->offset();
    if (skip < 0) return {grpc::StatusCode::OUT_OF_RANGE, "negative offset"};
    while (first < last && skip >= batches[first].rows && skip > 0) skip -= batches[first++].rows;
    if (skip != 0) return {grpc::StatusCode::OUT_OF_RANGE, "offset is not at a response boundary"};

    int sent = 0;
    for (size_t b = first; b < last; ++b) {
      if (ctx->IsCancelled()) return {grpc::StatusCode::CANCELLED, "cancelled"};
      if (fault && fault->delay.count() > 0 && fault->status <= 0) std::this_thread::sleep_for(fault->delay);
      // Status is positive here, so Injected always returns a value; `after` counts the responses
      // already written on this call.
      if (fault && fault->status > 0 && sent >= fault->after) return *Injected(fault);
      pb::ReadRowsResponse resp;
      // The schema rides on the first response of every call, including a resumed one.
      if (sent == 0) resp.mutable_arrow_schema()->set_serialized_schema(session->table->schema);
      resp.mutable_arrow_record_batch()->set_serialized_record_batch(batches[b].message);
      resp.set_row_count(batches[b].rows);
      if (!writer->Write(resp)) return {grpc::StatusCode::CANCELLED, "the reader went away"};
      ++sent;
      // An endless stream ends only on cancellation, a failed write or an injected status.
      if (endless && b + 1 == last) b = first - 1;  // once more from the start, for ever (wraps to first)
    }
    return grpc::Status::OK;
  }
};

StorageService::StorageService(Server& server, std::shared_ptr<BigQueryService> bigquery, StorageConfig cfg)
    : impl_(std::make_unique<Impl>(server, std::move(bigquery), cfg)) {}

StorageService::~StorageService() { Stop(); }

Result<int> StorageService::Start(const std::string& host, int port) {
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    return Failf("the local endpoint serves loopback addresses only, not {}", host);
  }
  impl_->host = host == "localhost" ? "127.0.0.1" : host;
  const std::string addr = (impl_->host == "::1" ? "[::1]" : impl_->host) + ":" + std::to_string(port);
  grpc::ServerBuilder builder;
  int bound = 0;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  // TLS is chosen by the certificate alone; the key is taken as given.
  if (!impl_->cfg.tls_cert_pem.empty()) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({impl_->cfg.tls_key_pem, impl_->cfg.tls_cert_pem});
    creds = grpc::SslServerCredentials(ssl);
  }
  // With port 0, gRPC writes the ephemeral port it picked into bound, and a failed bind leaves it
  // at zero.
  builder.AddListeningPort(addr, creds, &bound);
  builder.RegisterService(impl_.get());
  // Raised so large record batches, including hostile ones, are not refused by gRPC's send limit.
  builder.SetMaxSendMessageSize(256 * 1024 * 1024);
  impl_->grpc_server = builder.BuildAndStart();
  if (!impl_->grpc_server || bound <= 0) return Failf("could not bind the Storage Read service on {}", addr);
  impl_->port = bound;
  return bound;
}

void StorageService::Stop() {
  if (impl_->grpc_server) {
    // Gives in-flight streams one second to finish before cancelling them; resetting the server
    // makes later calls, including the destructor's, do nothing.
    impl_->grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    impl_->grpc_server->Wait();
    impl_->grpc_server.reset();
  }
}

int StorageService::port() const { return impl_->port; }

std::string StorageService::Endpoint() const {
  // The scheme follows the same test as Start, so it matches how the port was actually served.
  const char* scheme = impl_->cfg.tls_cert_pem.empty() ? "http" : "https";
  return impl_->host == "::1" ? fmt::format("{}://[::1]:{}", scheme, impl_->port)
                              : fmt::format("{}://{}:{}", scheme, impl_->host, impl_->port);
}

}  // namespace vbq::google_endpoint
