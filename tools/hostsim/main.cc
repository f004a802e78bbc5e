// vantora-hostsim: starts the plugin the way the host does and runs a list of
// actions against it, printing readable answers. Loopback only: the plugin
// is a child process reached over a Unix socket.

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "base/strings.h"
#include "editor.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "host_cert.h"
#include "output.h"
#include "plugin/controller.grpc.pb.h"
#include "plugin/stdio.grpc.pb.h"
#include "plugin_process.h"
#include "printers.h"
#include "requests.h"

namespace hostsim {
namespace {

// Printed after any argument error and for -h or --help. The options shown without brackets for
// editor actions are required; ParseArgs checks them after reading all arguments.
constexpr std::string_view kUsage = R"(usage: vantora-hostsim --plugin PATH [--mtls] [--stdio] [--env NAME=VALUE]...
                       [--timeout SECONDS] ACTION [OPTIONS] [ACTION [OPTIONS]]...

Starts the plugin as the host does (cookie, protocol version 2, a fresh socket
directory, the handshake line), runs the actions in order and always ends
with Shutdown, killing the plugin if it does not exit in time.

actions:
  health                        grpc.health.v1.Health/Check for "plugin"
  checkhealth                   pluginv2.Diagnostics/CheckHealth
  metrics                       pluginv2.Diagnostics/CollectMetrics
  query --query FILE            pluginv2.Data/QueryData (one JSON object or an array)
  resource --path PATH [--method METHOD] [--body FILE]
                                pluginv2.Resource/CallResource; PATH may carry a query string
  shutdown                      plugin.GRPCController/Shutdown

query editor actions (resource calls; answers printed readably, non-2xx fails):
  projects                      the projects of the data source (POST /projects)
  datasets --project P [--location L]
                                dataset ids of a project (POST /datasets)
  tables --project P --dataset D [--location L]
                                table ids of a dataset (POST /tables)
  columns --project P --dataset D --table T [--location L] [--orderable]
                                column names, only the orderable ones with --orderable (POST /columns)
  schema --project P --dataset D --table T [--location L]
                                the table's schema tree and partitioning (POST /dataset/table/schema)
  validate --project P --sql FILE [--location L]
                                dry-run validation of the SQL in FILE over --from..--to: validity,
                                expanded query, bytes it would process, statement type, tables

options that stay in force for the action they follow and later ones:
  --settings FILE               instance settings JSON (with "jsonData"), or jsonData alone
  --secure FILE                 JSON object of secret settings (never printed)
  --from TIME --to TIME         epoch ms, now, now-6h, or RFC 3339 (default now-1h .. now)
  --format arrow|json           frame format asked for (default arrow)
  --org N --plugin-id ID        plugin context (default 1, vantora-bigquery-datasource)

other options:
  --mtls                        pass a generated host certificate in PLUGIN_CLIENT_CERT
  --stdio                       stream the plugin's redirected stdout/stderr (StreamStdio)
  --env NAME=VALUE              extra environment for the plugin (repeatable)
  --timeout SECONDS             deadline of each call (default 60)
)";

// Every query editor action shares kEditor, and Action::editor tells them apart.
enum class Kind { kHealth, kCheckHealth, kMetrics, kQuery, kResource, kEditor, kShutdown };

// One command-line action with everything it needs. request holds the sticky plugin-context and
// time options copied when the action was named. The remaining fields are filled only by options
// valid for the action's kind.
struct Action {
  Kind kind;
  std::string name;
  HostRequestOptions request;
  std::string query_file;
  std::string path;
  // Resource calls use GET when --method is not given.
  std::string method = "GET";
  std::optional<std::string> body_file;
  EditorKind editor = EditorKind::kProjects;
  EditorArgs editor_args;
  // The validate action reads the SQL from this file only when it runs, so a missing file fails
  // that action, not the parse.
  std::string sql_file;
};

// Settings for the whole run; actions run in their command-line order.
struct Config {
  LaunchOptions launch;
  bool mtls = false;
  bool stdio = false;
  // Deadline in seconds for each call. Health caps it at 10 seconds, and Shutdown uses its own
  // fixed 10 seconds.
  int timeout_s = 60;
  std::vector<Action> actions;
};

// Words naming the direct RPC actions; editor words are matched separately by EditorActionKind.
std::optional<Kind> ActionKind(std::string_view word) {
  if (word == "health") return Kind::kHealth;
  if (word == "checkhealth") return Kind::kCheckHealth;
  if (word == "metrics") return Kind::kMetrics;
  if (word == "query") return Kind::kQuery;
  if (word == "resource") return Kind::kResource;
  if (word == "shutdown") return Kind::kShutdown;
  return std::nullopt;
}

std::optional<EditorKind> EditorActionKind(std::string_view word) {
  if (word == "projects") return EditorKind::kProjects;
  if (word == "datasets") return EditorKind::kDatasets;
  if (word == "tables") return EditorKind::kTables;
  if (word == "columns") return EditorKind::kColumns;
  if (word == "schema") return EditorKind::kSchema;
  if (word == "validate") return EditorKind::kValidate;
  return std::nullopt;
}

// These say which editor actions accept, and then require, --dataset and --table. ParseArgs and
// MissingEditorArgs both use them, so the accepted and the required options match.
bool TakesDataset(EditorKind k) {
  return k == EditorKind::kTables || k == EditorKind::kColumns || k == EditorKind::kSchema;
}
bool TakesTable(EditorKind k) { return k == EditorKind::kColumns || k == EditorKind::kSchema; }

// The options an editor action cannot do without, when some are missing.
std::string MissingEditorArgs(const Action& a) {
  // Lists the missing options joined by spaces. A bare "tables" yields "--project P --dataset D",
  // which ParseArgs reports as "tables needs --project P --dataset D".
  const EditorArgs& e = a.editor_args;
  std::string out;
  auto need = [&](bool missing, std::string_view what) {
    if (missing) out += fmt::format("{}{}", out.empty() ? "" : " ", what);
  };
  need(a.editor != EditorKind::kProjects && e.project.empty(), "--project P");
  need(TakesDataset(a.editor) && e.dataset.empty(), "--dataset D");
  need(TakesTable(a.editor) && e.table.empty(), "--table T");
  need(a.editor == EditorKind::kValidate && a.sql_file.empty(), "--sql FILE");
  return out;
}

// Zero and negative numbers are rejected along with non-numbers.
bool ParsePositive(std::string_view s, int& out) { return vbq::TryParseInt(s, &out) && out > 0; }

// Reads the arguments left to right: an action word starts a new Action, and later options attach
// to the most recent one. Plugin-context options are sticky: they apply to the current action and
// to every action named after them, because each new action copies sticky. With "--from now-6h
// query ... metrics", both actions get now-6h. With "query ... --from X metrics", both get X as
// well.
vbq::Result<Config> ParseArgs(int argc, char** argv) {
  Config cfg;
  HostRequestOptions sticky;
  Action* current = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (auto kind = ActionKind(arg)) {
      // current is taken anew after each push_back, since growing the vector can move the earlier
      // actions.
      cfg.actions.push_back(Action{*kind, std::string(arg), sticky});
      current = &cfg.actions.back();
      continue;
    }
    if (auto editor = EditorActionKind(arg)) {
      cfg.actions.push_back(Action{Kind::kEditor, std::string(arg), sticky});
      current = &cfg.actions.back();
      current->editor = *editor;
      continue;
    }
    const bool editor = current != nullptr && current->kind == Kind::kEditor;
    // --orderable is the only flag without a value, and only columns accepts it.
    if (editor && current->editor == EditorKind::kColumns && arg == "--orderable") {
      current->editor_args.orderable = true;
      continue;
    }
    if (arg == "--mtls") {
      cfg.mtls = true;
      continue;
    }
    if (arg == "--stdio") {
      cfg.stdio = true;
      continue;
    }
    // An empty message tells Main to print the usage alone.
    if (arg == "-h" || arg == "--help") return vbq::Failf("");
    if (!arg.starts_with("--")) return vbq::Failf("unknown action {:?}", arg);
    // Every option from here on takes the next argument as its value.
    if (i + 1 >= argc) return vbq::Failf("{} needs a value", arg);
    std::string value = argv[++i];

    // Options of the data source and time range: from here on.
    auto set_sticky = [&](auto member, auto v) {
      sticky.*member = v;
      if (current != nullptr) current->request.*member = v;
    };
    if (arg == "--plugin") {
      cfg.launch.path = value;
    } else if (arg == "--env") {
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return vbq::Failf("--env wants NAME=VALUE, got {:?}", value);
      // Only the first '=' splits, so the value itself may contain '='.
      cfg.launch.env.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--timeout") {
      if (!ParsePositive(value, cfg.timeout_s)) return vbq::Failf("--timeout wants a positive number of seconds");
    } else if (arg == "--settings") {
      set_sticky(&HostRequestOptions::settings_file, std::optional<std::string>(value));
    } else if (arg == "--secure") {
      set_sticky(&HostRequestOptions::secure_file, std::optional<std::string>(value));
    } else if (arg == "--from") {
      set_sticky(&HostRequestOptions::from, value);
    } else if (arg == "--to") {
      set_sticky(&HostRequestOptions::to, value);
    } else if (arg == "--plugin-id") {
      set_sticky(&HostRequestOptions::plugin_id, value);
    } else if (arg == "--org") {
      int org = 0;
      if (!ParsePositive(value, org)) return vbq::Failf("--org wants a positive number");
      // Parsed as an int, then widened to the int64_t field.
      set_sticky(&HostRequestOptions::org_id, static_cast<int64_t>(org));
    } else if (arg == "--format") {
      if (value != "arrow" && value != "json") return vbq::Failf("--format wants arrow or json");
      set_sticky(&HostRequestOptions::format, value == "json" ? pluginv2::JSON : pluginv2::ARROW);
    } else if (current != nullptr && current->kind == Kind::kQuery && arg == "--query") {
      current->query_file = value;
    } else if (current != nullptr && current->kind == Kind::kResource && arg == "--path") {
      current->path = value;
    } else if (current != nullptr && current->kind == Kind::kResource && arg == "--method") {
      current->method = value;
    } else if (current != nullptr && current->kind == Kind::kResource && arg == "--body") {
      current->body_file = value;
    } else if (editor && current->editor != EditorKind::kProjects && arg == "--project") {
      current->editor_args.project = value;
    } else if (editor && current->editor != EditorKind::kProjects && arg == "--location") {
      current->editor_args.location = value;
    } else if (editor && TakesDataset(current->editor) && arg == "--dataset") {
      current->editor_args.dataset = value;
    } else if (editor && TakesTable(current->editor) && arg == "--table") {
      current->editor_args.table = value;
    } else if (editor && current->editor == EditorKind::kValidate && arg == "--sql") {
      current->sql_file = value;
    } else {
      // Options in the wrong place fail here, for example --table after datasets, or --query
      // before any action.
      return vbq::Failf("unknown option {} {}", arg, current ? "for " + current->name : "before any action");
    }
  }
  if (cfg.launch.path.empty()) return vbq::Failf("--plugin PATH is required");
  // Required options are checked only after all arguments are read, so they may appear in any
  // order after their action.
  for (const Action& a : cfg.actions) {
    if (a.kind == Kind::kQuery && a.query_file.empty()) return vbq::Failf("query needs --query FILE");
    if (a.kind == Kind::kResource && a.path.empty()) return vbq::Failf("resource needs --path PATH");
    if (a.kind == Kind::kEditor) {
      if (std::string missing = MissingEditorArgs(a); !missing.empty()) {
        return vbq::Failf("{} needs {}", a.name, missing);
      }
    }
  }
  return cfg;
}

// Runs actions over one gRPC channel, with one stub per service the plugin serves. It can also
// stream the plugin's stdio on a background thread. It keeps a reference to the Config, which must
// outlive it, and records whether Shutdown was already sent.
class Session {
 public:
  Session(const Config& cfg, std::shared_ptr<grpc::Channel> channel)
      : cfg_(cfg),
        health_(grpc::health::v1::Health::NewStub(channel)),
        controller_(plugin::GRPCController::NewStub(channel)),
        stdio_(plugin::GRPCStdio::NewStub(channel)),
        data_(pluginv2::Data::NewStub(channel)),
        diagnostics_(pluginv2::Diagnostics::NewStub(channel)),
        resource_(pluginv2::Resource::NewStub(channel)) {}

  // A std::thread that is still joinable terminates the program when destroyed, so the stdio
  // thread is stopped and joined first.
  ~Session() { StopStdio(); }

  // Runs one action; false when it failed.
  bool Run(const Action& a) {
    switch (a.kind) {
      case Kind::kHealth:
        return Health();
      case Kind::kCheckHealth:
        return CheckHealth(a);
      case Kind::kMetrics:
        return Metrics(a);
      case Kind::kQuery:
        return Query(a);
      case Kind::kResource:
        return Resource(a);
      case Kind::kEditor:
        return Editor(a);
      case Kind::kShutdown:
        return Shutdown();
    }
    // Reached only for a value outside Kind.
    return false;
  }

  // Uses a fixed 10-second deadline, not --timeout. shut_down_ is set even when the call fails, so
  // Main does not send a second Shutdown.
  bool Shutdown() {
    auto ctx = Context(10);
    plugin::Empty req, resp;
    grpc::Status st = controller_->Shutdown(ctx.get(), req, &resp);
    shut_down_ = true;
    if (st.ok()) {
      Say("shutdown: ok");
      return true;
    }
    // The plugin may close the connection before its answer gets out.
    if (st.error_code() == grpc::UNAVAILABLE || st.error_code() == grpc::CANCELLED) {
      Say(fmt::format("shutdown: requested (connection closed: {})", st.error_message()));
      return true;
    }
    PrintRpcError("shutdown", st);
    return false;
  }
  bool shut_down() const { return shut_down_; }

  // Main calls this at most once, before any action runs. Each message goes to the printer for its
  // channel, and both printers are flushed when the stream ends.
  void StartStdio() {
    stdio_ctx_ = std::make_unique<grpc::ClientContext>();
    stdio_thread_ = std::thread([this] {
      google::protobuf::Empty req;
      auto reader = stdio_->StreamStdio(stdio_ctx_.get(), req);
      LinePrinter out("[stdio stdout] ");
      LinePrinter err("[stdio stderr] ");
      plugin::StdioData msg;
      while (reader->Read(&msg)) {
        (msg.channel() == plugin::StdioData::STDERR ? err : out).Feed(msg.data());
      }
      out.Flush();
      err.Flush();
      grpc::Status st = reader->Finish();
      // CANCELLED follows StopStdio and UNAVAILABLE follows the plugin's exit, so only other codes
      // are reported.
      if (!st.ok() && st.error_code() != grpc::CANCELLED && st.error_code() != grpc::UNAVAILABLE) {
        Note(fmt::format("stdio stream: {}: {}", StatusCodeName(st.error_code()), st.error_message()));
      }
    });
  }

  // TryCancel ends the blocking Read in the thread, so the join returns. A second call finds the
  // thread already joined and returns at once, which lets both Main and the destructor call it.
  void StopStdio() {
    if (!stdio_thread_.joinable()) return;
    stdio_ctx_->TryCancel();
    stdio_thread_.join();
  }

 private:
  // A fresh context is made for each call, since a ClientContext serves a single RPC.
  std::unique_ptr<grpc::ClientContext> Context(int timeout_s) const {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_s));
    return ctx;
  }

  bool Health() {
    // Capped at 10 seconds even when --timeout is larger.
    auto ctx = Context(std::min(cfg_.timeout_s, 10));
    grpc::health::v1::HealthCheckRequest req;
    req.set_service("plugin");
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status st = health_->Check(ctx.get(), req, &resp);
    if (!st.ok()) return Failed("health", st);
    PrintHealth(resp);
    // The call can succeed while the action fails: only SERVING counts as success.
    return resp.status() == grpc::health::v1::HealthCheckResponse::SERVING;
  }

  // Succeeds whenever the call does; the health status in the answer is printed, not checked.
  bool CheckHealth(const Action& a) {
    auto pctx = MakePluginContext(a.request);
    if (!pctx) return Invalid("checkhealth", pctx.error());
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = std::move(*pctx);
    pluginv2::CheckHealthResponse resp;
    auto ctx = Context(cfg_.timeout_s);
    grpc::Status st = diagnostics_->CheckHealth(ctx.get(), req, &resp);
    if (!st.ok()) return Failed("checkhealth", st);
    PrintCheckHealth(resp);
    return true;
  }

  bool Metrics(const Action& a) {
    auto pctx = MakePluginContext(a.request);
    if (!pctx) return Invalid("metrics", pctx.error());
    pluginv2::CollectMetricsRequest req;
    *req.mutable_plugincontext() = std::move(*pctx);
    pluginv2::CollectMetricsResponse resp;
    auto ctx = Context(cfg_.timeout_s);
    grpc::Status st = diagnostics_->CollectMetrics(ctx.get(), req, &resp);
    if (!st.ok()) return Failed("metrics", st);
    PrintMetrics(resp);
    return true;
  }

  bool Query(const Action& a) {
    auto pctx = MakePluginContext(a.request);
    if (!pctx) return Invalid("query", pctx.error());
    // The queries are built from the file together with the same request options, and the format
    // option picks the frame encoding the plugin should return.
    auto queries = LoadQueries(a.query_file, a.request);
    if (!queries) return Invalid("query", queries.error());
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = std::move(*pctx);
    req.set_format(a.request.format);
    for (auto& q : *queries) *req.add_queries() = std::move(q);
    pluginv2::QueryDataResponse resp;
    auto ctx = Context(cfg_.timeout_s);
    grpc::Status st = data_->QueryData(ctx.get(), req, &resp);
    if (!st.ok()) return Failed("query", st);
    PrintQueryData(resp);
    return true;
  }

  bool Resource(const Action& a) {
    auto pctx = MakePluginContext(a.request);
    if (!pctx) return Invalid("resource", pctx.error());
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = std::move(*pctx);
    // The path is relative to the data source's resource root; the URL keeps
    // the query string.
    std::string_view url = a.path;
    // For "/api/x?y=1" the path becomes "api/x" and the url stays "/api/x?y=1". For "a/b" they are
    // "a/b" and "/a/b".
    std::string_view path = url.substr(0, url.find('?'));
    while (path.starts_with('/')) path.remove_prefix(1);
    req.set_path(std::string(path));
    req.set_url(url.starts_with('/') ? std::string(url) : "/" + std::string(url));
    req.set_method(a.method);
    // A Content-Type header is added only when a body file is given.
    if (a.body_file) {
      auto body = ReadFile(*a.body_file);
      if (!body) return Invalid("resource", body.error());
      req.set_body(std::move(*body));
      (*req.mutable_headers())["Content-Type"].add_values("application/json");
    }
    std::vector<pluginv2::CallResourceResponse> responses;
    grpc::Status st = CallResource(req, responses);
    if (!st.ok()) return Failed("resource", st);
    PrintResource(a.method, a.path, responses);
    return true;
  }

  // An editor action: a POST with a JSON body, as the host's query editor
  // sends it; succeeds on a 2xx answer.
  bool Editor(const Action& a) {
    auto pctx = MakePluginContext(a.request);
    if (!pctx) return Invalid(a.name, pctx.error());
    // The editor args are copied so that the uid, SQL and time range can be filled in without
    // changing the parsed action. The projects body needs the data source uid taken from the built
    // context.
    EditorArgs args = a.editor_args;
    args.datasource_uid = pctx->datasourceinstancesettings().uid();
    if (a.editor == EditorKind::kValidate) {
      auto sql = ReadFile(a.sql_file);
      if (!sql) return Invalid(a.name, sql.error());
      args.sql = std::move(*sql);
      const int64_t now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      // Both ends resolve against the same now, so "now-1h" and "now" are exactly one hour apart.
      auto from = ParseTime(a.request.from, now);
      if (!from) return Invalid(a.name, from.error());
      auto to = ParseTime(a.request.to, now);
      if (!to) return Invalid(a.name, to.error());
      args.from_ms = *from;
      args.to_ms = *to;
    }
    EditorCall call = BuildEditorCall(a.editor, args);
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = std::move(*pctx);
    // BuildEditorCall always starts the path with a slash; the request path drops it while the url
    // keeps it.
    req.set_path(call.path.substr(1));
    req.set_url(call.path);
    req.set_method("POST");
    req.set_body(std::move(call.body));
    (*req.mutable_headers())["Content-Type"].add_values("application/json");
    std::vector<pluginv2::CallResourceResponse> responses;
    grpc::Status st = CallResource(req, responses);
    if (!st.ok()) return Failed(a.name, st);
    if (responses.empty()) {
      Say(fmt::format("{}: no response", a.name));
      return false;
    }
    // The first message has the status; later ones continue the body.
    std::string body;
    for (const auto& r : responses) body += r.body();
    const int code = responses.front().code();
    Say(FormatEditorAnswer(a.editor, a.name, code, body));
    // Succeeds only on a 2xx code, the same range FormatEditorAnswer treats as success.
    return code >= 200 && code <= 299;
  }

  // Reads the whole server stream before Finish, which gives the final status. Messages read
  // before a failure stay in responses.
  grpc::Status CallResource(const pluginv2::CallResourceRequest& req,
                            std::vector<pluginv2::CallResourceResponse>& responses) {
    auto ctx = Context(cfg_.timeout_s);
    auto reader = resource_->CallResource(ctx.get(), req);
    for (pluginv2::CallResourceResponse r; reader->Read(&r);) responses.push_back(std::move(r));
    return reader->Finish();
  }

  // Both helpers print and return false, so an action can fail with a single return.
  static bool Failed(std::string_view action, const grpc::Status& st) {
    PrintRpcError(action, st);
    return false;
  }
  static bool Invalid(std::string_view action, const vbq::Error& e) {
    Say(fmt::format("{}: cannot build the request: {}", action, e));
    return false;
  }

  const Config& cfg_;
  std::unique_ptr<grpc::health::v1::Health::Stub> health_;
  std::unique_ptr<plugin::GRPCController::Stub> controller_;
  std::unique_ptr<plugin::GRPCStdio::Stub> stdio_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<pluginv2::Resource::Stub> resource_;
  std::unique_ptr<grpc::ClientContext> stdio_ctx_;
  std::thread stdio_thread_;
  bool shut_down_ = false;
};

// With a host certificate, the channel uses mutual TLS. The plugin's handshake certificate is the
// only trusted root, and the host's pair is presented as the client identity. Without a host
// certificate, the plugin must not offer one, and the channel carries no TLS. Either way it dials
// the handshake's Unix socket address and waits up to 10 seconds for the connection.
vbq::Result<std::shared_ptr<grpc::Channel>> Connect(const Handshake& handshake,
                                                    const std::optional<CertPair>& host_cert) {
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (host_cert) {
    auto server_pem = HandshakeCertToPem(handshake.cert);
    if (!server_pem) return vbq::Fail(vbq::Wrap(server_pem.error(), "plugin certificate"));
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = *server_pem;
    ssl.pem_private_key = host_cert->key_pem;
    ssl.pem_cert_chain = host_cert->cert_pem;
    creds = grpc::SslCredentials(ssl);
    // The plugin is reached by socket path, so the name checked against its certificate is set to
    // localhost.
    args.SetSslTargetNameOverride("localhost");
  } else {
    if (!handshake.cert.empty()) return vbq::Failf("plugin offers TLS although the host asked for none");
    creds = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateCustomChannel("unix:" + handshake.address, creds, args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    return vbq::Failf("cannot connect to unix:{} within 10 s", handshake.address);
  }
  return channel;
}

// Exit codes are 2 for bad arguments and 1 when the certificate, the start or the connection
// fails. Otherwise the code is 0 only when every action succeeded and the plugin exited cleanly.
int Main(int argc, char** argv) {
  auto cfg = ParseArgs(argc, argv);
  if (!cfg) {
    if (!cfg.error().message().empty()) Note(fmt::format("vantora-hostsim: {}", cfg.error()));
    Note(kUsage);
    return 2;
  }

  std::optional<CertPair> host_cert;
  if (cfg->mtls) {
    auto pair = MakeHostCertificate();
    if (!pair) {
      Note(fmt::format("vantora-hostsim: host certificate: {}", pair.error()));
      return 1;
    }
    host_cert = std::move(*pair);
    // The host certificate is passed to the plugin at launch, matching the pair Connect presents
    // as the client.
    cfg->launch.client_cert_pem = host_cert->cert_pem;
  }

  auto plugin = PluginProcess::Start(cfg->launch);
  if (!plugin) {
    Say(fmt::format("handshake: error: {}", plugin.error()));
    return 1;
  }
  PrintHandshake((*plugin)->handshake());

  bool ok = true;
  auto channel = Connect((*plugin)->handshake(), host_cert);
  if (!channel) {
    Say(fmt::format("connect: error: {}", channel.error()));
    ok = false;
  } else {
    Session session(*cfg, *channel);
    if (cfg->stdio) session.StartStdio();
    // Run comes before && so every action runs even after an earlier one failed.
    for (const Action& a : cfg->actions) ok = session.Run(a) && ok;
    // A final Shutdown is sent unless an action already sent one.
    if (!session.shut_down()) ok = session.Shutdown() && ok;
    ExitStatus st = (*plugin)->Wait(std::chrono::seconds(10));
    // Stdio is stopped only after waiting for the plugin, so output it writes while shutting down
    // can still be printed.
    session.StopStdio();
    Say(fmt::format("plugin: {}", st.Describe()));
    return ok && st.Clean() ? 0 : 1;
  }
  // Without a session no Shutdown was sent, so the plugin's status is taken with no grace period.
  ExitStatus st = (*plugin)->Wait(std::chrono::seconds(0));
  Say(fmt::format("plugin: {}", st.Describe()));
  return 1;
}

}  // namespace
}  // namespace hostsim

int main(int argc, char** argv) { return hostsim::Main(argc, argv); }
