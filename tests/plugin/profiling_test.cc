/*
 * Tests the profiling support: reading its settings through an environment lookup, setting up the
 * listener and its log lines, the HTTP endpoints of ProfilingServer, and CPU sampling while other
 * threads throw. Config and setup tests feed a map-backed EnvLookup and match fragments against
 * captured log lines. Server tests bind a fresh loopback port for each test and reach it through
 * an HTTP client, or through a raw socket for malformed or abandoned requests. Profile bodies are
 * gunzipped, parsed as pprof protos and reduced by function name, so checks name frames such as
 * SampledAllocation or BurnCpu rather than addresses.
 */
#include "plugin/profiling.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/profile_labels.h"
#include "plugin/profiling_cpu.h"
#include "plugin/profiling_heap.h"
#include "pprof/profile.pb.h"
#include "support/capture_sink.h"
#include "support/tsan_httplib.h"

namespace vbq::plugin {
namespace {

using test_support::CaptureSink;

// Passed as the plugin id; the older switch enables profiling only when its value equals this id.
constexpr std::string_view kId = "vantora-bigquery-datasource";
const std::string kOldSwitchWarning =
    "Use of VX_PLUGINS_PROFILER environment variable is deprecated and won't be supported in the future. Please use "
    "VX_PLUGIN_PROFILING_ENABLED instead.";
const std::string kOldPortWarning =
    "Use of VX_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported in the future. Please "
    "use VX_PLUGIN_PROFILING_PORT instead.";

// Names absent from the map yield nullopt, as an unset variable would.
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProfilingConfigTest, Decisions) {
  struct Case {
    std::map<std::string, std::string> env;
    bool enabled;
    std::string port;
    int64_t block, mutex;
    std::vector<std::string> logged;  // fragments of the lines expected, in order
  };
  // kOn turns profiling on in the cases that test the port and the rates.
  const std::pair<std::string, std::string> kOn{"VX_PLUGIN_PROFILING_ENABLED", "true"};
  // Only the exact value true enables profiling. A sign, as in +3, is accepted, but +-1, 1.5 and a
  // leading space are not; each of those is logged at error level and leaves the rate at 0.
  const std::vector<Case> cases = {
      {{}, false, "6060", 0, 0, {}},
      {{{"VX_PLUGIN_PROFILING_ENABLED", "true"}}, true, "6060", 0, 0, {}},
      {{{"VX_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, "6060", 0, 0, {}},
      {{{"VX_PLUGIN_PROFILING_ENABLED", "1"}}, false, "6060", 0, 0, {}},
      {{{"VX_PLUGINS_PROFILER", std::string(kId)}}, true, "6060", 0, 0, {kOldSwitchWarning}},
      // The older switch, once set, decides alone.
      {{{"VX_PLUGINS_PROFILER", "other-plugin"}, {"VX_PLUGIN_PROFILING_ENABLED", "true"}}, false, "6060", 0, 0, {}},
      {{{"VX_PLUGINS_PROFILER", ""}, {"VX_PLUGIN_PROFILING_ENABLED", "true"}}, false, "6060", 0, 0, {}},
      {{{"VX_PLUGIN_PROFILING_PORT", "7070"}, kOn}, true, "7070", 0, 0, {}},
      {{{"VX_PLUGINS_PROFILER_PORT", "7071"}, {"VX_PLUGIN_PROFILING_PORT", "7070"}, kOn},
       true,
       "7071",
       0,
       0,
       {kOldPortWarning}},
      // With profiling off the port and rates are neither read nor warned about.
      {{{"VX_PLUGINS_PROFILER_PORT", "7071"}, {"VX_PLUGIN_PROFILING_BLOCK_RATE", "abc"}}, false, "6060", 0, 0, {}},
      {{{"VX_PLUGIN_PROFILING_BLOCK_RATE", "5"}, {"VX_PLUGIN_PROFILING_MUTEX_RATE", "-1"}, kOn}, true, "6060", 5, -1, {}},
      {{{"VX_PLUGIN_PROFILING_BLOCK_RATE", "+3"}, {"VX_PLUGIN_PROFILING_MUTEX_RATE", ""}, kOn}, true, "6060", 3, 0, {}},
      {{{"VX_PLUGIN_PROFILING_BLOCK_RATE", "abc"}, kOn},
       true,
       "6060",
       0,
       0,
       {R"("@level":"error","@message":"Failed to parse environment variable as integer")",
        R"("envVar":"VX_PLUGIN_PROFILING_BLOCK_RATE","error":"parsing \"abc\": invalid syntax")"}},
      {{{"VX_PLUGIN_PROFILING_MUTEX_RATE", "99999999999999999999"}, kOn},
       true,
       "6060",
       0,
       0,
       {R"("envVar":"VX_PLUGIN_PROFILING_MUTEX_RATE","error":"parsing \"99999999999999999999\": value out of range")"}},
      {{{"VX_PLUGIN_PROFILING_BLOCK_RATE", "1.5"}, {"VX_PLUGIN_PROFILING_MUTEX_RATE", " 2"}, kOn},
       true,
       "6060",
       0,
       0,
       {R"("envVar":"VX_PLUGIN_PROFILING_BLOCK_RATE")", R"("envVar":"VX_PLUGIN_PROFILING_MUTEX_RATE")"}},
      {{{"VX_PLUGIN_PROFILING_BLOCK_RATE", "+-1"}, kOn}, true, "6060", 0, 0, {"invalid syntax"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto sink = std::make_shared<CaptureSink>();
    log::Logger logger(sink, log::Level::kDebug);
    // Each case gets a fresh sink, so log lines never carry over from an earlier case.
    ProfilingConfig cfg = ReadProfilingConfig(kId, MapEnv(c.env), logger);
    EXPECT_EQ(cfg.enabled, c.enabled) << "case " << i;
    EXPECT_EQ(cfg.port, c.port) << "case " << i;
    EXPECT_EQ(cfg.block_rate, c.block) << "case " << i;
    EXPECT_EQ(cfg.mutex_rate, c.mutex) << "case " << i;
    auto lines = sink->Lines();
    // Fragments must appear in order; at stays on a matched line, so the next fragment may match
    // that same line.
    size_t at = 0;
    for (const auto& fragment : c.logged) {
      while (at < lines.size() && lines[at].find(fragment) == std::string::npos) ++at;
      EXPECT_LT(at, lines.size()) << "case " << i << " misses " << fragment;
    }
    if (c.logged.empty()) {
      // A case with no fragments expects no lines at all, even at debug level; the streamed
      // front() is evaluated only when the check fails, so lines is not empty then.
      EXPECT_TRUE(lines.empty()) << "case " << i << ": " << lines.front();
    }
  }
}

// A listening socket on all interfaces and some free port.
int TakePort(int& port) {
  // Port 0 lets the kernel choose, and getsockname reads the chosen port back. While fd listens on
  // all interfaces, a later bind to loopback on that port fails.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 1) != 0) return -1;
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(ProfilingSetupTest, TakenPortIsLoggedAndNotShared) {
  int port = 0;
  int fd = TakePort(port);
  ASSERT_GE(fd, 0);
  auto sink = std::make_shared<CaptureSink>();
  log::Logger logger(sink, log::Level::kDebug);
  // Setup with the held port logs the default loopback addresses in the info line, then fails to
  // bind and logs an error; the rate of -3 is passed through unchanged.
  SetupProfiling(kId,
                 MapEnv({{"VX_PLUGIN_PROFILING_ENABLED", "true"},
                         {"VX_PLUGIN_PROFILING_PORT", std::to_string(port)},
                         {"VX_PLUGIN_PROFILING_MUTEX_RATE", "-3"}}),
                 logger);
  // Loopback only, on both address families, unless told otherwise.
  EXPECT_EQ(sink->Matching({R"("@level":"info","@message":"Profiling enabled")",
                            fmt::format(R"("port":"{0}","blockProfileRate":0,"mutexProfileRate":-3,)"
                                        R"("addresses":["127.0.0.1:{0}","[::1]:{0}"])",
                                        port)})
                .size(),
            1U);
  EXPECT_EQ(sink->Matching({R"("@level":"error","@message":"Error Running profiler")",
                            fmt::format(R"("error":"listen tcp 127.0.0.1:{}: bind: Address already in use")", port)})
                .size(),
            1U)
      << sink->Lines().back();
  EXPECT_TRUE(sink->Matching({"The profiling endpoint is reachable from other machines"}).empty());
  close(fd);

  // The same for a second server of ours: the port is never shared.
  ProfilingServer first;
  ASSERT_TRUE(first.Bind("127.0.0.1", "").ok());
  first.Start(nullptr);
  ProfilingServer second;
  EXPECT_EQ(second.Bind("127.0.0.1", std::to_string(first.port())).str(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", first.port()));
  // Ports are not looked up by service name, and 70000 is above 65535; IPv6 hosts are printed in
  // brackets.
  EXPECT_EQ(second.Bind("127.0.0.1", "http").str(), "listen tcp 127.0.0.1:http: unknown port");
  EXPECT_EQ(second.Bind("::1", "70000").str(), "listen tcp [::1]:70000: unknown port");
}

TEST(ProfilingSetupTest, AnotherAddressIsLoggedWithAWarning) {
  // Only the two wildcard forms are expected to warn; another loopback address and a host name are
  // not.
  const struct {
    std::string address;
    bool warned;
  } cases[] = {{"0.0.0.0", true}, {"::", true}, {"127.0.0.2", false}, {"localhost", false}};
  for (const auto& c : cases) {
    auto sink = std::make_shared<CaptureSink>();
    log::Logger logger(sink, log::Level::kDebug);
    ProfilingConfig cfg = ReadProfilingConfig(
        kId, MapEnv({{"VX_PLUGIN_PROFILING_ENABLED", "true"}, {"VBQ_PROFILING_ADDRESS", c.address}}), logger);
    // The address variable replaces the default host list with its single entry.
    EXPECT_EQ(cfg.hosts, std::vector<std::string>{c.address});
    // Port "http" fails to bind at once: only the log lines matter here.
    SetupProfiling(kId,
                   MapEnv({{"VX_PLUGIN_PROFILING_ENABLED", "true"},
                           {"VX_PLUGIN_PROFILING_PORT", "http"},
                           {"VBQ_PROFILING_ADDRESS", c.address}}),
                   logger);
    EXPECT_EQ(sink->Matching({"The profiling endpoint is reachable from other machines"}).size(), c.warned ? 1U : 0U)
        << c.address;
    EXPECT_EQ(sink->Matching({R"("@message":"Profiling enabled")", R"("addresses":[")"}).size(), 1U) << c.address;
  }
  // Without that variable, both loopback addresses are used.
  EXPECT_EQ(ReadProfilingConfig(kId, MapEnv({{"VX_PLUGIN_PROFILING_ENABLED", "true"}}), log::Default()).hosts,
            (std::vector<std::string>{"127.0.0.1", "::1"}));
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to 15 asks zlib for a 32 KiB window and a gzip wrapper only, so a raw or
  // zlib-wrapped body fails.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each pass appends whatever inflate wrote into buf; the loop ends on Z_STREAM_END or on any
  // error, and only Z_STREAM_END counts as success.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Turns a response body into a Profile; failures are recorded as expectations, not assertions, so
// later checks still run on what was parsed.
perftools::profiles::Profile Decode(const std::string& body) {
  perftools::profiles::Profile p;
  EXPECT_TRUE(p.ParseFromString(Gunzip(body)));
  EXPECT_FALSE(p.string_table().empty());
  if (!p.string_table().empty()) {
    EXPECT_EQ(p.string_table(0), "");
  }
  return p;
}

std::vector<std::string> SampleTypes(const perftools::profiles::Profile& p) {
  std::vector<std::string> out;
  // Each sample type becomes type/unit, for example contentions/count.
  for (const auto& t : p.sample_type()) out.push_back(p.string_table(t.type()) + "/" + p.string_table(t.unit()));
  return out;
}

// Sum of value index for samples whose stack holds a function whose name
// contains fragment.
int64_t ValueOf(const perftools::profiles::Profile& p, std::string_view fragment, int index) {
  // Ids missing from fn or hit read as an empty name or false through operator[]. A sample counts
  // once even if several of its frames match: with locations 5 and 9, only 9 matching and value[3]
  // of 64 MiB, 64 MiB is added.
  std::map<uint64_t, std::string> fn;
  for (const auto& f : p.function()) fn[f.id()] = p.string_table(f.name());
  std::map<uint64_t, bool> hit;
  for (const auto& l : p.location()) {
    for (const auto& line : l.line())
      hit[l.id()] = hit[l.id()] || fn[line.function_id()].find(fragment) != std::string::npos;
  }
  int64_t sum = 0;
  for (const auto& s : p.sample()) {
    bool any = false;
    for (auto id : s.location_id()) any = any || hit[id];
    if (any) sum += s.value(index);
  }
  return sum;
}

class ProfilingServerTest : public ::testing::Test {
 protected:
  // Each test gets its own server on a free loopback port, started before any request.
  void SetUp() override {
    ASSERT_TRUE(server_.Bind("127.0.0.1", "").ok());
    server_.Start(nullptr);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
    // 30 seconds covers requests that profile for a few seconds before they answer.
    client_->set_read_timeout(30, 0);
  }
  ProfilingServer server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ProfilingServerTest, TextPaths) {
  auto index = client_->Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  for (auto path : {"profile?seconds=30", "heap", "delta_heap", "trace?seconds=1", "delta_block", "delta_mutex",
                    "cmdline", "symbol"}) {
    // The index must link each listed profile together with its query.
    EXPECT_NE(index->body.find(fmt::format("href=\"{}\"", path)), std::string::npos) << path;
  }

  auto cmdline = client_->Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->body.find("profiling_test"), std::string::npos);
  EXPECT_NE(cmdline->body.back(), '\0');

  // A function of this program, one unknown address and words that are not
  // addresses.
  auto addr = reinterpret_cast<uintptr_t>(&Gunzip);
  struct Case {
    std::string method, query;
    std::vector<std::string> want_lines;
  };
  // A GET without a query gives only the header line. Addresses are joined by +, and the unknown
  // 0x1, the words zz and nonsense, and empty items add no line, so each case gives the header
  // plus one line per resolved address.
  const std::vector<Case> cases = {
      {"GET", "", {"num_symbols: 1"}},
      {"POST",
       fmt::format("{:#x}", addr),
       {"num_symbols: 1", fmt::format("{:#x} vbq::plugin::(anonymous namespace)::Gunzip", addr)}},
      {"GET",
       fmt::format("{:#x}+0x1+zz+", addr),
       {"num_symbols: 1", fmt::format("{:#x} vbq::plugin::(anonymous namespace)::Gunzip", addr)}},
      {"POST", "++nonsense", {"num_symbols: 1"}},
  };
  for (const auto& c : cases) {
    // POST sends the addresses in the body; GET puts them after a question mark.
    auto res = c.method == "POST" ? client_->Post("/debug/pprof/symbol", c.query, "text/plain")
                                  : client_->Get("/debug/pprof/symbol" + (c.query.empty() ? "" : "?" + c.query));
    ASSERT_TRUE(res);
    // Parameter lists follow the names; the lines must start as expected.
    std::vector<std::string> lines;
    // Splits on newlines; a trailing newline adds no empty line, so a body of a, newline, b,
    // newline gives two lines.
    for (std::string_view rest = res->body; !rest.empty();) {
      auto nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    ASSERT_EQ(lines.size(), c.want_lines.size()) << res->body;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.want_lines[i])) << lines[i];
    }
  }

  // Profiles without a counterpart here are unknown; the bare prefix leads
  // to the index.
  auto unknown = client_->Get("/debug/pprof/goroutine");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  auto bare = client_->Get("/debug/pprof");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->get_header_value("Location"), "/debug/pprof/");
}

TEST_F(ProfilingServerTest, EmptyContentionProfiles) {
  // Block and mutex profiles, plain and delta, share two sample types and are expected to come
  // back empty here.
  for (auto path : {"delta_block", "delta_mutex", "block", "mutex"}) {
    auto res = client_->Get(std::string("/debug/pprof/") + path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto p = Decode(res->body);
    EXPECT_EQ(SampleTypes(p), (std::vector<std::string>{"contentions/count", "delay/nanoseconds"})) << path;
    EXPECT_EQ(p.sample_size(), 0) << path;
  }
}

// noinline and the empty asm keep this frame on the recorded stack, where ValueOf finds it by
// name.
__attribute__((noinline)) void SampledAllocation(void* fake, size_t size) {
  profiling::OnAlloc(fake, size, 1);
  asm volatile("" ::: "memory");  // keeps this frame out of tail calls
}

TEST_F(ProfilingServerTest, HeapProfiles) {
  // Sampling has to be on before the allocations are reported.
  profiling::EnableHeapSampling();
  // Addresses nobody allocated: the accounting never touches the memory.
  // Allocations of 64 MiB are sampled nearly always.
  constexpr size_t kSize = size_t{64} << 20;
  std::vector<void*> fakes;
  for (uintptr_t i = 1; i <= 8; ++i) fakes.push_back(reinterpret_cast<void*>(i << 40));
  // Eight reports of 64 MiB, 512 MiB in all; the bounds below allow up to two of them to go
  // unsampled.
  for (void* f : fakes) SampledAllocation(f, kSize);

  auto heap = client_->Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  auto p = Decode(heap->body);
  EXPECT_EQ(SampleTypes(p), (std::vector<std::string>{"alloc_objects/count", "alloc_space/bytes", "inuse_objects/count",
                                                      "inuse_space/bytes"}));
  EXPECT_EQ(p.string_table(p.default_sample_type()), "inuse_space");
  // Index 3 is inuse_space and index 1 is alloc_space, following the sample type order above.
  int64_t inuse = ValueOf(p, "SampledAllocation", 3);
  // The first allocation of a thread only starts its countdown.
  EXPECT_GE(inuse, static_cast<int64_t>(6 * kSize));
  EXPECT_LE(inuse, static_cast<int64_t>(8 * kSize));

  auto delta1 = Decode(client_->Get("/debug/pprof/delta_heap")->body);
  for (void* f : fakes) profiling::OnFree(f);
  auto delta2 = Decode(client_->Get("/debug/pprof/delta_heap")->body);
  // This first delta request has no earlier one to subtract, so it matches the full profile's
  // allocations.
  EXPECT_EQ(ValueOf(delta1, "SampledAllocation", 1), ValueOf(p, "SampledAllocation", 1));
  // Nothing allocated since the previous delta, and nothing in use now.
  EXPECT_EQ(ValueOf(delta2, "SampledAllocation", 1), 0);
  EXPECT_EQ(ValueOf(delta2, "SampledAllocation", 3), 0);

  // allocs reads the same data with alloc_space as the default, and after the frees none of it is
  // in use.
  auto allocs = Decode(client_->Get("/debug/pprof/allocs")->body);
  EXPECT_EQ(allocs.string_table(allocs.default_sample_type()), "alloc_space");
  EXPECT_EQ(ValueOf(allocs, "SampledAllocation", 1), ValueOf(p, "SampledAllocation", 1));
  EXPECT_EQ(ValueOf(allocs, "SampledAllocation", 3), 0);
}

// noinline keeps this frame visible to ValueOf; stop is checked only every 100000 steps, and x is
// returned into a volatile so the work has a visible result.
__attribute__((noinline)) uint64_t BurnCpu(const std::atomic<bool>& stop) {
  uint64_t x = 1;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  return x;
}

TEST_F(ProfilingServerTest, CpuProfileWithLabelsOneAtATime) {
  std::atomic<bool> stop{false};
  std::thread burner([&] {
    // Samples from this thread should carry span_name and span_id labels.
    ProfileLabelScope labels("QueryData", "00f067aa0ba902b7");
    volatile uint64_t sink = BurnCpu(stop);
    (void)sink;
  });

  int second_status = 0;
  std::string second_body;
  std::thread other([&] {
    // The second request starts 300 ms into the 1.5-second profile, while CPU profiling is still
    // held, and must be refused with 500.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // It uses its own client because client_ is busy with the profile.
    httplib::Client c("127.0.0.1", server_.port());
    if (auto r = c.Get("/debug/pprof/trace?seconds=1")) {
      second_status = r->status;
      second_body = r->body;
    }
  });
  // seconds accepts a fraction.
  auto res = client_->Get("/debug/pprof/profile?seconds=1.5");
  other.join();
  // stop is set only after both requests end, so the burner runs through the whole profile.
  stop = true;
  burner.join();

  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(second_status, 500);
  EXPECT_EQ(second_body, "Could not enable CPU profiling: CPU profiling already in use\n");

  auto p = Decode(res->body);
  EXPECT_EQ(SampleTypes(p), (std::vector<std::string>{"samples/count", "cpu/nanoseconds"}));
  // A period of 10000000 ns means 100 samples a second, so 1.5 seconds of burning gives about 150;
  // the threshold of 20 leaves room for a loaded machine.
  EXPECT_EQ(p.period(), 10000000);
  EXPECT_GE(p.duration_nanos(), 1500000000);
#if !defined(__SANITIZE_THREAD__)  // the sanitizer holds signals back from busy loops
  int64_t burned = ValueOf(p, "BurnCpu", 0);
  EXPECT_GT(burned, 20);  // about 150 expected
  std::set<std::string> labels;
  for (const auto& s : p.sample()) {
    for (const auto& l : s.label()) labels.insert(p.string_table(l.key()) + "=" + p.string_table(l.str()));
  }
  EXPECT_TRUE(labels.contains("span_name=QueryData"));
  EXPECT_TRUE(labels.contains("span_id=00f067aa0ba902b7"));
#endif

  // A 3600-second profile is accepted in a later test; one second more, and an overflowing value,
  // must be rejected with 400.
  for (auto query : {"seconds=3601", "seconds=1e300"}) {
    auto bad = client_->Get(std::string("/debug/pprof/profile?") + query);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << query;
  }
}

// A raw connection to the server: what a hostile client sends.
class RawClient {
 public:
  // The 10-second time-outs bound both Send and ReadAll when the server neither reads nor closes.
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { Close(); }
  bool connected() const { return connected_; }
  // False once the server stopped reading (it answered and closed).
  bool Send(std::string_view text) { return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
  // What the server sent until it closed or the time-out passed.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(ProfilingServerTest, BodiesAreCappedWhateverTheirEncoding) {
  struct Case {
    std::string head;
    std::string status;
  } cases[] = {
      {"POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "413"},
      {"PUT /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "405"},
      {"POST /debug/pprof/heap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "405"},
      {"PRI /debug/pprof/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "405"},
      {"POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n", "413"},
  };
  // One 64 KiB chunk: its size in hex, 10000, then the data.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, '+'));
  // Chunked bodies to symbol and a declared 4 MiB length must get 413; other methods, and POST to
  // other paths, must get 405 whatever the body.
  for (const Case& c : cases) {
    RawClient raw(server_.port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.Send(c.head));
    // 2 MiB, or until the server has stopped reading and closed.
    bool chunked = c.head.find("chunked") != std::string::npos;
    for (int i = 0; i < 32 && raw.Send(chunked ? chunk : std::string(64 * 1024, '+')); ++i) {
    }
    std::string answer = raw.ReadAll();
    // An oversized body may outrun its answer: then the connection is cut.
    const bool cut = c.status == "413" && answer.empty();
    EXPECT_TRUE(cut || answer.starts_with("HTTP/1.1 " + c.status)) << c.head << answer.substr(0, 200);
  }
  // A small chunked lookup is still read whole.
  RawClient raw(server_.port());
  // Connection: close asks the server to close after answering, so ReadAll returns as soon as the
  // answer is complete.
  ASSERT_TRUE(
      raw.Send("POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               "Transfer-Encoding: chunked\r\n\r\n3\r\n0x1\r\n0\r\n\r\n"));
  std::string answer = raw.ReadAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("num_symbols: 1"), std::string::npos);
}

TEST_F(ProfilingServerTest, ACpuProfileEndsWhenItsClientGoesAway) {
  {
    RawClient raw(server_.port());
    // Waits 300 ms so the hour-long profile has started, then leaves the scope, which closes the
    // connection.
    ASSERT_TRUE(raw.Send("GET /debug/pprof/profile?seconds=3600 HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The timer is free again at once, not after the hour.
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  std::string body;
  // Retries a 0.2-second profile every 50 ms until one succeeds; all of it must fit in 3 seconds,
  // far less than the hour that was asked for.
  for (int i = 0; i < 40 && status != 200; ++i) {
    if (auto res = client_->Get("/debug/pprof/profile?seconds=0.2")) {
      status = res->status;
      body = res->body;
    }
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200) << body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ProfilingServerTest, IdleConnectionsAreClosedAndOthersStillServed) {
  std::vector<std::unique_ptr<RawClient>> idle;
  // Twelve connections that never send a byte.
  for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<RawClient>(server_.port()));
  // More idle connections than workers: the ones served are closed after
  // the idle time-out, and a request behind them is answered.
  auto start = std::chrono::steady_clock::now();
  auto res = client_->Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(idle.front()->ReadAll(), "");  // closed without a word
}

TEST(CpuProfileTest, ThreadsThrowingWhileSampled) {
  // The handler must not walk a stack that is being unwound; a profile
  // taken while threads throw completes and keeps sampling them.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> caught{0};
  std::vector<std::thread> throwers;
  // Four threads throw and catch without pause, so samples keep landing while stacks are being
  // unwound.
  for (int t = 0; t < 4; ++t) {
    throwers.emplace_back([&] {
      while (!stop.load()) {
        try {
          throw std::runtime_error("x");
        } catch (const std::exception&) {
          caught.fetch_add(1);
        }
      }
    });
  }
  // Collects for one second while the throwers run; an error status fails the check below.
  auto samples = profiling::CollectCpuProfile(std::chrono::seconds(1));
  stop = true;
  for (auto& t : throwers) t.join();
  ASSERT_TRUE(samples.ok()) << samples.error().str();
  // A nonzero count shows the throwers were running.
  EXPECT_GT(caught.load(), 0U);
#if !defined(__SANITIZE_THREAD__)
  // Under the thread sanitizer a busy thread may get no samples, so this check is left out there.
  EXPECT_FALSE(samples->empty());
#endif
}

}  // namespace
}  // namespace vbq::plugin
