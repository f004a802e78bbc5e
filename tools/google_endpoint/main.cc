// vantora-google-endpoint: the local Google-compatible endpoint as a
// process, for the demo and the end-to-end tests. Serves on loopback until
// SIGINT or SIGTERM. Besides Google's routes it answers
// GET /_endpoint/requests?route=NAME ({"count": n}; with &details=1 also
// "requests": [{"path", "params", "headers"}]), POST /_endpoint/faults
// ({"route", "status", "body", "times", "delayMs", "drop", "match", "after", "mode"})
// and POST /_endpoint/faults/clear; GET /_endpoint/jobs (every BigQuery
// job with its configuration, and "maxRunning", the most jobs that ran at
// one time), POST /_endpoint/jobfaults ({"match", "code", "reason",
// "message", "times"}: jobs of matching queries fail with that error
// result) and POST /_endpoint/jobfaults/clear. The Storage Read API (gRPC) listens on
// its own port, printed as "storage on http://127.0.0.1:<port>".
//
//   vantora-google-endpoint --port 8086 --public-key sa.pub
//       --service-account loader@demo-proj.iam.gserviceaccount.com --project demo-proj
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/json.h"
#include "google_endpoint/bigquery_routes.h"
#include "google_endpoint/server.h"
#include "google_endpoint/storage_service.h"
#include "googleauth/private_key.h"

namespace {

// Writes to stderr; every caller then exits with status 2.
void Usage() {
  std::fprintf(stderr,
               "usage: vantora-google-endpoint [--host 127.0.0.1] [--port N] --public-key FILE\n"
               "         [--service-account EMAIL] [--token-lifetime SECONDS] [--project-id ID]\n"
               "         [--project ID]... [--page-size N] [--threads N]\n"
               "         [--no-bigquery-sample-data] [--bigquery-job-delay-ms N] [--bigquery-max-wait-ms N]\n"
               "         [--bigquery-page-bytes N]\n"
               "         [--bigquery-location LOC] [--storage-port N] [--storage-streams N]\n"
               "         [--storage-rows-per-batch N]\n");
}

// Lets a test or the demo in another process read the request record and
// script faults, as in-process tests do through the Server object.
void RegisterJobControlRoutes(vbq::google_endpoint::Server& server,
                              std::shared_ptr<vbq::google_endpoint::BigQueryService> bq) {
  using vbq::google_endpoint::BigQueryService;
  using vbq::google_endpoint::Server;
  // maxRunning is computed from the same snapshot as the job list, so the two always agree.
  server.Handle("control.jobs", "GET", "/_endpoint/jobs", [bq](const httplib::Request&, httplib::Response& res) {
    auto jobs = bq->Jobs();
    vbq::json::Json list = vbq::json::Json::array();
    for (const auto& j : jobs) {
      list.push_back({{"jobId", j.job_id},
                      {"query", j.query},
                      {"labels", j.labels},
                      {"configuration", j.configuration},
                      {"cancelled", j.cancelled},
                      {"done", j.done}});
    }
    vbq::json::Json reply = {{"jobs", std::move(list)}, {"maxRunning", BigQueryService::MaxRunning(jobs)}};
    res.set_content(reply.dump(), "application/json");
  });
  server.Handle("control.jobfaults", "POST", "/_endpoint/jobfaults",
                [bq](const httplib::Request& req, httplib::Response& res) {
                  // A body that fails to parse, or is not an object, gets a 400 in Google's error
                  // envelope.
                  auto body = vbq::json::Parse(req.body);
                  if (!body || !body->is_object()) {
                    return Server::WriteGoogleError(res, 400, "a job fault is a JSON object", "invalid");
                  }
                  // Missing fields fall back to these defaults: empty match, code 500, reason
                  // backendError.
                  vbq::google_endpoint::JobFault f;
                  f.match = body->value("match", "");
                  f.code = body->value("code", 500);
                  f.reason = body->value("reason", "backendError");
                  f.message = body->value("message", "Backend error");
                  f.times = body->value("times", 0);
                  bq->AddJobFault(std::move(f));
                  // Success returns 204 with no body, as do the other control POSTs.
                  res.status = 204;
                });
  server.Handle("control.jobfaults.clear", "POST", "/_endpoint/jobfaults/clear",
                [bq](const httplib::Request&, httplib::Response& res) {
                  bq->ClearJobFaults();
                  res.status = 204;
                });
}

void RegisterControlRoutes(vbq::google_endpoint::Server& server) {
  using vbq::google_endpoint::Fault;
  using vbq::google_endpoint::Server;
  // The handlers hold a plain pointer to this Server; they run only on that Server's own listener
  // threads, and the destructor joins those threads.
  Server* s = &server;
  server.Handle("control.requests", "GET", "/_endpoint/requests",
                [s](const httplib::Request& req, httplib::Response& res) {
                  const std::string route = req.get_param_value("route");
                  vbq::json::Json reply = {{"count", s->Count(route)}};
                  if (req.get_param_value("details") == "1") {
                    vbq::json::Json list = vbq::json::Json::array();
                    for (const auto& r : s->Requests(route)) {
                      vbq::json::Json params = vbq::json::Json::object(), headers = vbq::json::Json::object();
                      for (const auto& [k, v] : r.params) params[k] = v;
                      for (const auto& [k, v] : r.headers) headers[k] = v;
                      // Headers arrive lower-cased from Record. Params come from the multimap, so
                      // for a repeated key the JSON object keeps only the last value written.
                      list.push_back({{"path", r.path}, {"params", params}, {"headers", headers}, {"body", r.body}});
                    }
                    reply["requests"] = std::move(list);
                  }
                  res.set_content(reply.dump(), "application/json");
                });
  server.Handle("control.faults", "POST", "/_endpoint/faults",
                [s](const httplib::Request& req, httplib::Response& res) {
                  auto body = vbq::json::Parse(req.body);
                  // Only "route" is required; a missing or non-string route is rejected before any
                  // fault is built.
                  if (!body || !body->is_object() || !(*body)["route"].is_string()) {
                    return Server::WriteGoogleError(res, 400, "a fault needs a route", "invalid");
                  }
                  const vbq::json::Json& b = *body;
                  Fault f;
                  // With status 0 and drop false, Handle applies only the delay and then runs the
                  // real handler, which gives pure latency injection.
                  f.status = b.value("status", 0);
                  f.body = b.value("body", "");
                  f.delay = std::chrono::milliseconds(b.value("delayMs", 0));
                  f.drop = b.value("drop", false);
                  f.times = b.value("times", 0);
                  f.match = b.value("match", "");
                  f.after = b.value("after", 0);
                  f.mode = b.value("mode", "");
                  // On that route, a fault with the same match string replaces the earlier one,
                  // times included.
                  s->SetFault(b["route"].get<std::string>(), f);
                  res.status = 204;
                });
  server.Handle("control.faults.clear", "POST", "/_endpoint/faults/clear",
                [s](const httplib::Request&, httplib::Response& res) {
                  s->ClearFaults();
                  res.status = 204;
                });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vbq;
  google_endpoint::Config cfg;
  google_endpoint::BigQueryConfig bq_cfg;
  std::string host = "127.0.0.1";
  // A port of 0 lets Server::Start bind any free port; the bound port is printed once listening.
  int port = 0;
  int storage_port = 0;
  google_endpoint::StorageConfig storage_cfg;
  std::string key_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag that is missing its value prints usage and exits with 2 straight from inside the
    // parsing loop.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    // std::stoi and std::stoll throw on non-numeric or out-of-range text; the catch below turns
    // that into usage and exit 2.
    try {
      if (a == "--host") {
        host = next();
      } else if (a == "--port") {
        port = std::stoi(next());
      } else if (a == "--public-key") {
        key_file = next();
      } else if (a == "--service-account") {
        cfg.service_account_email = next();
      } else if (a == "--token-lifetime") {
        cfg.token_lifetime = std::chrono::seconds(std::stoll(next()));
      } else if (a == "--project-id") {
        cfg.project_id = next();
      } else if (a == "--project") {
        std::string id = next();
        // Each --project gets a number from a fixed base plus its position: the first gets
        // 415104041262, the second 415104041263.
        cfg.projects.push_back(
            {.project_id = id, .display_name = id, .number = std::to_string(415104041262 + cfg.projects.size())});
      } else if (a == "--threads") {
        cfg.threads = std::stoi(next());
      } else if (a == "--page-size") {
        cfg.default_page_size = std::stoi(next());
      } else if (a == "--no-bigquery-sample-data") {
        bq_cfg.sample_data = false;
      } else if (a == "--bigquery-job-delay-ms") {
        bq_cfg.job_delay = std::chrono::milliseconds(std::stoll(next()));
      } else if (a == "--bigquery-max-wait-ms") {
        bq_cfg.max_wait = std::chrono::milliseconds(std::stoll(next()));
      } else if (a == "--bigquery-page-bytes") {
        bq_cfg.page_bytes = static_cast<size_t>(std::stoull(next()));
      } else if (a == "--bigquery-location") {
        bq_cfg.default_location = next();
      } else if (a == "--storage-port") {
        storage_port = std::stoi(next());
      } else if (a == "--storage-streams") {
        storage_cfg.max_streams = std::stoi(next());
      } else if (a == "--storage-rows-per-batch") {
        storage_cfg.rows_per_batch = static_cast<size_t>(std::stoull(next()));
      } else {
        Usage();
        return 2;
      }
    } catch (const std::exception&) {
      Usage();
      return 2;
    }
  }
  // The public key file is the only required flag.
  if (key_file.empty()) {
    Usage();
    return 2;
  }
  auto key = googleauth::internal::ReadSmallFile(key_file);
  if (!key) {
    std::fprintf(stderr, "vantora-google-endpoint: %s\n", key.error().str().c_str());
    return 1;
  }
  cfg.public_key_pem = *key;

  // Signals are taken synchronously below, never by the server threads.
  sigset_t set;
  // Blocked before any thread is created, so every server thread inherits the mask and
  // SIGINT/SIGTERM reach only the sigwait below instead of killing the process.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  google_endpoint::Server server(cfg);
  // Fails when the BigQuery engine cannot be set up; the returned service is shared with the job
  // control routes and the storage service.
  auto bigquery = google_endpoint::RegisterBigQueryRoutes(server, bq_cfg);
  if (!bigquery) {
    std::fprintf(stderr, "vantora-google-endpoint: %s\n", bigquery.error().str().c_str());
    return 1;
  }
  RegisterControlRoutes(server);
  RegisterJobControlRoutes(server, *bigquery);
  // Built before either Start, so the storage service is in place when the server begins taking
  // requests.
  google_endpoint::StorageService storage(server, *bigquery, storage_cfg);
  auto bound = server.Start(host, port);
  if (!bound) {
    std::fprintf(stderr, "vantora-google-endpoint: %s\n", bound.error().str().c_str());
    return 1;
  }
  // On failure main returns, and Server's destructor stops the HTTP server that is already
  // running.
  if (auto sb = storage.Start(host, storage_port); !sb) {
    std::fprintf(stderr, "vantora-google-endpoint: %s\n", sb.error().str().c_str());
    return 1;
  }
  // Printed only after both ports are bound; the flush makes both lines visible to a process
  // reading the pipe before this one blocks in sigwait.
  std::printf("storage on %s\n", storage.Endpoint().c_str());
  std::printf("listening on %s\n", server.BaseUrl().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  // The storage service stops first, then the HTTP server.
  storage.Stop();
  server.Stop();
  return 0;
}
