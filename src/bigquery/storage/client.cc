/*
 * Reads a BigQuery table over the Storage Read API with gRPC. It checks the endpoint, builds a TLS
 * or loopback-only plaintext channel (optionally through a proxy relay), and asks for a read
 * session that returns LZ4-compressed Arrow batches. Worker threads then read each session stream
 * into its own ResultTable through one shared ArrowReader. The workers share a next-stream index,
 * a failure flag, a running row count and a CallSet, so that cancelling the context or one failing
 * stream cancels every call in flight. ReadTableParts turns exceptions into errors, and ReadTable
 * joins the parts into one table.
 */
#include "bigquery/storage/client.h"

#include <grpcpp/grpcpp.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <system_error>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "bigquery/storage/arrow_reader.h"
#include "google/cloud/bigquery/storage/v1/storage.grpc.pb.h"
#include "googleauth/endpoints.h"
#include "bigquery/storage/proxy_relay.h"
#include "httpclient/client.h"
#include "httpclient/secure_socks.h"
#include "httpclient/url.h"

namespace vbq::bigquery::storage {
namespace {

namespace pb = google::cloud::bigquery::storage::v1;

// A ReadRowsResponse may carry up to 128 MB; leave room for its framing.
constexpr int kMaxReceiveBytes = 256 * 1024 * 1024;
// A read session is a schema and a few stream names: an answer past this
// is not one (it would cost many times its size once parsed).
constexpr int kMaxSessionBytes = 16 * 1024 * 1024;

bool LoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Statuses after which a stream is asked again from the rows it has.
bool Resumable(grpc::StatusCode code) {
  // A stream is resumed at most once, because Read only resumes when attempt is 0.
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::INTERNAL ||
         code == grpc::StatusCode::ABORTED || code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

// The code is the numeric gRPC status; for example, UNAVAILABLE gives "bigquery storage: ReadRows:
// <message> (14)".
Error StatusError(std::string_view call, const grpc::Status& s) {
  return Errorf("bigquery storage: {}: {} ({})", call, s.error_message(), static_cast<int>(s.error_code()));
}

// Every call of one ReadTable, so that cancelling the caller's context
// cancels them all, those not yet started included.
class CallSet {
 public:
  // Add checks cancelled_ under the same mutex that CancelAll sets it under. A call registered
  // after CancelAll is therefore cancelled at once and cannot slip through unnoticed.
  void Add(grpc::ClientContext* c) {
    std::lock_guard lock(mu_);
    if (cancelled_) c->TryCancel();
    calls_.push_back(c);
  }
  // Remove must run before the ClientContext is destroyed, because CancelAll calls TryCancel
  // through every stored pointer.
  void Remove(grpc::ClientContext* c) {
    std::lock_guard lock(mu_);
    std::erase(calls_, c);
  }
  void CancelAll() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    for (auto* c : calls_) c->TryCancel();
  }

 private:
  std::mutex mu_;
  bool cancelled_ = false;
  std::vector<grpc::ClientContext*> calls_;
};

// Registers a ClientContext for the lifetime of this object. Each use declares it after its
// ClientContext, so it is destroyed first and the pointer leaves the set before the context dies.
class TrackedCall {
 public:
  TrackedCall(CallSet& set, grpc::ClientContext& c) : set_(set), c_(c) { set_.Add(&c_); }
  ~TrackedCall() { set_.Remove(&c_); }
  TrackedCall(const TrackedCall&) = delete;
  TrackedCall& operator=(const TrackedCall&) = delete;

 private:
  CallSet& set_;
  grpc::ClientContext& c_;
};

}  // namespace

// Produces a dialable address, a bare host and a numeric port. For example, a parsed host "::1"
// has no leading bracket, so address becomes "[::1]:" plus the port, while a host "[::1]" gives
// host "::1" with the brackets stripped.
Result<Target> ParseEndpoint(std::string_view endpoint) {
  auto u = httpclient::ParseURL(endpoint);
  if (!u || u->host.empty() || u->has_userinfo() || (u->scheme != "https" && u->scheme != "http")) {
    return Fail(Errorf("bigquery storage: endpoint {:?} is not an http(s) origin", httpclient::RedactedURL(endpoint)));
  }
  Target t;
  t.tls = u->scheme == "https";
  if (!t.tls && !LoopbackHost(u->host)) {
    // Access tokens travel in the call's metadata.
    return Fail(Errorf("bigquery storage: plaintext endpoint {:?} is not a loopback address", u->host));
  }
  const bool v6 = u->host.find(':') != std::string::npos && !u->host.starts_with("[");
  t.address = (v6 ? "[" + u->host + "]" : u->host) + ":" + u->EffectivePort();
  t.host = u->host.starts_with("[") ? u->host.substr(1, u->host.size() - 2) : u->host;
  // atoi yields 0 if the port text is not numeric.
  t.port = std::atoi(u->EffectivePort().c_str());
  return t;
}

std::string RoutingParam(std::string_view key, std::string_view value) {
  return std::string(key) + '=' + PercentEncode(value);
}

// Rejects TLS settings that the gRPC channel cannot honour, rather than ignoring them. A
// max_version of 0 means no maximum and is accepted.
Result<ClientOptions> NetworkOptions(const httpclient::Options& http) {
  ClientOptions out;
  VBQ_ASSIGN_OR_RETURN(auto tls, httpclient::GetTLSConfig(http));
  // gRPC's channel credentials always verify the server and always offer
  // TLS 1.2 and 1.3.
  if (tls.insecure_skip_verify) {
    return Fail(Error::New("skipping TLS certificate verification (tlsSkipVerify) cannot apply to the gRPC channel"));
  }
  if (tls.min_version > httpclient::kTLS12) {
    return Fail(Error::New("a minimum TLS version above 1.2 cannot apply to the gRPC channel"));
  }
  if (tls.max_version != 0 && tls.max_version < httpclient::kTLS13) {
    return Fail(Error::New("a maximum TLS version below 1.3 cannot apply to the gRPC channel"));
  }
  out.root_cas_pem = std::move(tls.root_cas_pem);
  out.client_cert_pem = std::move(tls.client_cert_pem);
  out.client_key_pem = std::move(tls.client_key_pem);
  out.server_name = std::move(tls.server_name);
  // A dialer is set only for a secure SOCKS proxy; Client::New then starts a ProxyRelay through
  // it.
  if (httpclient::SecureSocksProxyEnabled(http.proxy_options)) {
    VBQ_ASSIGN_OR_RETURN(out.dialer, httpclient::NewSecureSocksProxyContextDialer(*http.proxy_options));
  }
  return out;
}

Result<std::shared_ptr<Client>> Client::New(TokenSource tokens, ClientOptions options) {
  if (!tokens) return Fail(Error::New("bigquery storage: no token source"));
  const std::string endpoint =
      options.endpoint.empty() ? googleauth::Endpoints().bigquery_storage : std::move(options.endpoint);
  VBQ_ASSIGN_OR_RETURN(auto target, ParseEndpoint(endpoint));
  grpc::ChannelArguments args;
  // Any message may be up to 256 MB, but the service config caps CreateReadSession answers at 16
  // MB. Read recognises that cap by its RESOURCE_EXHAUSTED "larger than max" message.
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  args.SetServiceConfigJSON(fmt::format(
      R"({{"methodConfig":[{{"name":[{{"service":"google.cloud.bigquery.storage.v1.BigQueryRead",)"
      R"("method":"CreateReadSession"}}],"maxResponseMessageBytes":{}}}]}})",
      kMaxSessionBytes));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  // Plaintext credentials remain only for loopback targets, because ParseEndpoint rejects
  // plaintext anywhere else.
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (target.tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = options.root_cas_pem;
    ssl.pem_cert_chain = options.client_cert_pem;
    ssl.pem_private_key = options.client_key_pem;
    creds = grpc::SslCredentials(ssl);
    // Also the SNI; the certificate is checked against it, not against
    // the relay's socket when there is one.
    args.SetSslTargetNameOverride(options.server_name.empty() ? target.host : options.server_name);
  }
  // The relay is stored on the client so that it lives as long as the channel that dials it.
  std::shared_ptr<ProxyRelay> relay;
  std::string dial = target.address;
  if (options.dialer) {
    VBQ_ASSIGN_OR_RETURN(relay, ProxyRelay::Start(options.dialer, target.host, target.port));
    dial = relay->Target();
    // The calls still name the endpoint, not the relay.
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target.address);
  }
  auto channel = grpc::CreateCustomChannel(dial, creds, args);
  if (!channel) return Fail(Errorf("bigquery storage: cannot create a channel to {}", target.address));
  // hardware_concurrency may report 0, so the count is raised to at least 1 below.
  int streams = options.max_streams > 0 ? options.max_streams : static_cast<int>(std::thread::hardware_concurrency());
  auto client = std::make_shared<Client>(std::move(channel), std::move(tokens), std::max(streams, 1));
  client->relay_ = std::move(relay);
  return client;
}

Client::Client(std::shared_ptr<grpc::Channel> channel, TokenSource tokens, int max_streams)
    : channel_(std::move(channel)), tokens_(std::move(tokens)), max_streams_(max_streams) {}

// A session without streams yields no parts, and the result is then an empty table that still
// carries the schema.
Result<rest::ResultTable> Client::ReadTable(const Context& ctx, const std::string& billing_project,
                                            const rest::TableReference& table, const rest::Schema& schema,
                                            bool* delivered) const {
  VBQ_ASSIGN_OR_RETURN(auto parts, ReadTableParts(ctx, billing_project, table, schema, {}, delivered));
  if (parts.empty()) {
    rest::ResultTable empty;
    empty.SetSchema(schema);
    return empty;
  }
  auto joined = JoinTables(std::move(parts));
  if (!joined) return Fail(Wrap(joined.error(), "bigquery storage"));
  return joined;
}

Result<std::vector<rest::ResultTable>> Client::ReadTableParts(const Context& ctx, const std::string& billing_project,
                                                              const rest::TableReference& table,
                                                              const rest::Schema& schema, ReadOptions options,
                                                              bool* delivered) const {
  // Read sets broken when the service broke the read's bounds or memory ran out. Delivered is then
  // forced true even if no rows arrived.
  bool broken = false;
  auto out = [&]() -> Result<std::vector<rest::ResultTable>> {
    try {
      return Read(ctx, billing_project, table, schema, options, delivered, &broken);
    } catch (const std::bad_alloc&) {
      broken = true;  // the pages would not fit either
      return Fail(Error::New("bigquery storage: out of memory reading the result"));
    } catch (const std::exception& e) {
      return Failf("bigquery storage: {}", e.what());
    }
  }();
  if (broken && delivered != nullptr) *delivered = true;
  return out;
}

Result<std::vector<rest::ResultTable>> Client::Read(const Context& ctx, const std::string& billing_project,
                                                    const rest::TableReference& table, const rest::Schema& schema,
                                                    ReadOptions options, bool* delivered, bool* broken) const {
  // Atomic because every worker may set it; report copies it into delivered only after the threads
  // have joined.
  std::atomic<bool> any_rows{false};
  auto report = [&] {
    if (delivered != nullptr) *delivered = any_rows.load();
  };
  // The service broke the read's bounds: its answer is not tried again
  // another way, and the rows read so far are not kept.
  auto breach = [&](Error e) {
    *broken = true;
    return e;
  };
  VBQ_RETURN_IF_ERROR(ctx.Err());
  // One token is fetched per read and attached to every call, the session and each stream attempt
  // alike.
  VBQ_ASSIGN_OR_RETURN(std::string auth, tokens_(ctx));

  auto stub = pb::BigQueryRead::NewStub(channel_);
  CallSet calls;
  // Declared after calls, so this registration is destroyed before the CallSet it captures.
  Context::Registration on_done = ctx.OnDone([&calls] { calls.CancelAll(); });
  auto prepare = [&](grpc::ClientContext& c, const std::string& routing) {
    c.AddMetadata("authorization", auth);
    c.AddMetadata("x-goog-request-params", routing);
    // The remaining time (deadline minus Clock::now()) is moved onto the system clock. A deadline
    // that has already passed gives a past time, so the call fails at once.
    if (auto deadline = ctx.Deadline()) {
      // gRPC takes wall-clock deadlines.
      c.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Clock::now()));
    }
  };

  const std::string table_path =
      "projects/" + table.project_id + "/datasets/" + table.dataset_id + "/tables/" + table.table_id;
  pb::CreateReadSessionRequest req;
  req.set_parent("projects/" + billing_project);
  // An ordered read asks for a single stream, so at most one part comes back.
  const int max_streams = options.ordered ? 1 : max_streams_;
  req.set_max_stream_count(max_streams);
  pb::ReadSession* want = req.mutable_read_session();
  want->set_table(table_path);
  want->set_data_format(pb::ARROW);
  want->mutable_read_options()->mutable_arrow_serialization_options()->set_buffer_compression(
      pb::ArrowSerializationOptions::LZ4_FRAME);

  pb::ReadSession session;
  {
    grpc::ClientContext c;
    prepare(c, RoutingParam("read_session.table", table_path));
    TrackedCall tracked(calls, c);
    grpc::Status s = stub->CreateReadSession(&c, req, &session);
    if (!s.ok()) {
      VBQ_RETURN_IF_ERROR(ctx.Err());
      if (s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
          s.error_message().find("larger than max") != std::string::npos) {
        return Fail(breach(Errorf("bigquery storage: the read session's answer exceeds {} bytes", kMaxSessionBytes)));
      }
      return Fail(StatusError("CreateReadSession", s));
    }
  }

  // With zero streams, nothing is checked further: no Arrow schema and no reader are needed.
  const int n = session.streams_size();
  // An empty table may come back without streams.
  if (n == 0) return std::vector<rest::ResultTable>();
  if (n > max_streams) {
    return Fail(breach(Errorf("bigquery storage: the read session has {} streams, {} were asked for", n, max_streams)));
  }
  if (!session.has_arrow_schema()) return Fail(Error::New("bigquery storage: the read session has no Arrow schema"));
  auto reader = ArrowReader::Create(schema, session.arrow_schema().serialized_schema());
  if (!reader) return Fail(Wrap(reader.error(), "bigquery storage"));

  // Each stream's share of the rows, to size its buffers once; the estimate
  // is the service's word, so it pre-sizes a bounded amount only.
  constexpr int64_t kMaxPresizeRows = 1'000'000;
  // Example: an estimate of 10,000,000 rows, total_rows 3,000,000 and 4 streams give a share of
  // 750,000 each. An estimate of 40,000,000 rows with 4 streams clamps to 1,000,000. A negative
  // estimate gives 0, and then nothing is pre-sized.
  int64_t estimate = session.estimated_row_count();
  if (options.total_rows) estimate = std::min<int64_t>(estimate, static_cast<int64_t>(*options.total_rows));
  const auto share = static_cast<uint64_t>(std::clamp<int64_t>(estimate / n, 0, kMaxPresizeRows));
  std::vector<rest::ResultTable> parts(n);
  std::vector<Error> errors(n);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  // Rows taken by every stream, counted before a batch is decoded: a
  // stream that goes on past the job's rows (an endless one too) fails at
  // once.
  const uint64_t total = options.total_rows.value_or(std::numeric_limits<uint64_t>::max());
  std::atomic<uint64_t> received{0};

  auto read_stream = [&](int i) -> Error {
    const std::string& name = session.streams(i).name();
    rest::ResultTable& part = parts[i];
    part.SetSchema(schema);
    if (share > 0) ArrowReader::Reserve(part, share);
    // Counts the rows decoded in this stream. A resumed ReadRows starts after them, so the rows
    // already in part are neither lost nor repeated.
    int64_t offset = 0;
    // One scratch per stream, reused across its batches and across the retry.
    ArrowReader::Scratch scratch;
    for (int attempt = 0;; ++attempt) {
      grpc::ClientContext c;
      prepare(c, RoutingParam("read_stream", name));
      TrackedCall tracked(calls, c);
      pb::ReadRowsRequest rr;
      rr.set_read_stream(name);
      rr.set_offset(offset);
      auto stream = stub->ReadRows(&c, rr);
      pb::ReadRowsResponse resp;
      while (stream->Read(&resp)) {
        // Another stream has failed: this call is cancelled and its Finish status is ignored by
        // the failed check below.
        if (failed.load()) {
          c.TryCancel();
          break;
        }
        // Responses that carry no record batch bring no rows to count or decode.
        if (!resp.has_arrow_record_batch()) continue;
        // Counts the compressed serialized bytes, before any check on them.
        if (options.bytes_read != nullptr) {
          options.bytes_read->fetch_add(resp.arrow_record_batch().serialized_record_batch().size());
        }
        const int64_t stated = resp.row_count();
        // The stated <= total test comes first, so total - stated cannot wrap. Example: total 100,
        // 90 rows already received and 20 stated; 90 > 80, so the stream fails. The count is added
        // even then, which is harmless because the read ends.
        if (stated < 0 || static_cast<uint64_t>(stated) > total ||
            received.fetch_add(static_cast<uint64_t>(stated)) > total - static_cast<uint64_t>(stated)) {
          c.TryCancel();
          (void)stream->Finish();
          return breach(Errorf("bigquery storage: stream {} brings more rows than the job's {}", i, total));
        }
        auto rows =
            reader->ReadBatch(resp.arrow_record_batch().serialized_record_batch(), stated, part, &scratch);
        if (!rows) {
          c.TryCancel();
          (void)stream->Finish();
          return breach(Wrap(rows.error(), "bigquery storage: stream " + std::to_string(i)));
        }
        resp.Clear();
        // Text and nested buffers are sized from the first batch's rows.
        if (offset == 0 && share > *rows) ArrowReader::Reserve(part, share);
        offset += static_cast<int64_t>(*rows);
        if (*rows > 0) any_rows.store(true);
      }
      grpc::Status s = stream->Finish();
      if (s.ok()) return {};
      // A cancelled or expired context wins over resuming, and it is reported as the context's own
      // error.
      if (Error e = ctx.Err(); !e.ok()) return e;
      // Cut short because another stream failed: that one reports.
      if (failed.load()) return {};
      // Rows already decoded are kept: asking again from offset loses none.
      if (attempt == 0 && Resumable(s.error_code())) continue;
      return StatusError("ReadRows", s);
    }
  };

  // Each thread pulls stream indices from the shared counter until all n are taken, so each stream
  // is read by exactly one thread. Once any stream fails, no further stream is started.
  auto worker = [&] {
    for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      if (failed.load()) return;
      try {
        errors[i] = read_stream(i);
      } catch (const std::bad_alloc&) {
        // The pages would not fit either.
        errors[i] = breach(Errorf("bigquery storage: stream {}: out of memory", i));
      } catch (const std::exception& e) {
        errors[i] = Errorf("bigquery storage: stream {}: {}", i, e.what());
      }
      if (!errors[i].ok()) {
        // The failed part's rows are dropped at once, freeing memory while the other streams wind
        // down.
        parts[i] = rest::ResultTable();
        failed.store(true);
        calls.CancelAll();
      }
    }
  };
  // n is at most max_streams by this point, and the calling thread is one of the workers, so only
  // threads - 1 are spawned.
  const int threads = std::min(n, max_streams);
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (int t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(worker);
      } catch (const std::system_error&) {
        // If a thread cannot be created, the streams still get read, since the remaining workers
        // (the caller included) keep pulling indices.
        break;  // no thread to spare: fewer streams at once
      }
    }
    // The pool's jthreads join when the block ends, so every worker has finished before report
    // runs.
    worker();
  }
  report();
  if (Error e = ctx.Err(); !e.ok()) return Fail(e);
  // A context error comes first; otherwise the error of the lowest-numbered failed stream is
  // returned.
  for (const Error& e : errors) {
    if (!e.ok()) return Fail(e);
  }
  return parts;
}

}  // namespace vbq::bigquery::storage
