/*
 * Tests how a plugin run by hand finds itself and its environment. This covers the name of its
 * gRPC address variable, the search for its plugin directory by manifest ID, the executable's
 * directory and name, the listen address, and the plain log line format. It also covers finding
 * and killing stale copies of the executable through a /proc-like process table. TempTree gives
 * each fixture test a fresh directory under /tmp and removes it afterwards, and its Write helper
 * creates parent directories so each manifest or fake process file takes one call. FindCopies is
 * driven both by fake tables built in that directory and, in the last test, by the real /proc with
 * a forked child.
 */
#include "plugin/standalone.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "plugin/plain_log.h"
#include "plugin/stale_copies.h"

namespace vbq::plugin {
namespace {

namespace fs = std::filesystem;

// The ID used by every manifest lookup here.
constexpr const char* kId = "vantora-bigquery-datasource";

// A fresh directory tree, removed afterwards.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable array rather than a string
    // literal.
    char tmpl[] = "/tmp/vbq-standalone-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The path is taken relative to root_, and an existing file is overwritten.
  fs::path Write(const fs::path& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Write returns.
    std::ofstream(p) << text;
    return p;
  }
  // The smallest manifest naming both an id and an executable.
  static std::string Manifest(const std::string& id) { return R"({"id":")" + id + R"(","executable":"exe"})"; }

  fs::path root_;
};

TEST(StandaloneTest, AddressVariable) {
  // The name is the prefix VX_PLUGIN_GRPC_ADDRESS_ followed by the ID upper-cased, with dashes
  // turned into underscores.
  EXPECT_EQ(StandaloneAddressVariable(kId), "VX_PLUGIN_GRPC_ADDRESS_VANTORA_BIGQUERY_DATASOURCE");
}

using FindPluginDirTest = TempTree;

TEST_F(FindPluginDirTest, PkgParentAndDist) {
  Write("proj/dist/plugin.json", Manifest(kId));
  Write("proj/plugin.json", Manifest(kId));  // beside dist: not looked at
  fs::create_directories(root_ / "proj/pkg");
  // Starting in the project, in pkg, or in pkg with a trailing slash all resolve to the same dist
  // directory.
  for (const char* cwd : {"proj", "proj/pkg", "proj/pkg/"}) {
    auto dir = FindPluginDir((root_ / cwd).string(), kId);
    ASSERT_TRUE(dir) << cwd << ": " << dir.error().str();
    EXPECT_EQ(*dir, (root_ / "proj/dist").string()) << cwd;
  }
}

TEST_F(FindPluginDirTest, FirstMatchInWalkOrder) {
  // "a" comes first in walk order, but its manifests carry another ID or an empty one, and a
  // directory named plugin.json.d is not a manifest.
  Write("a/plugin.json", Manifest("other-plugin"));
  Write("a/z/plugin.json", R"({"id":""})");
  Write("b/deep/plugin.json", Manifest(kId));  // b/deep before c, depth first
  Write("c/plugin.json", Manifest(kId));
  Write("b0/plugin.json", Manifest(kId));  // "b0" sorts after "b"
  fs::create_directories(root_ / "a/plugin.json.d");
  auto dir = FindPluginDir(root_.string(), kId);
  ASSERT_TRUE(dir) << dir.error().str();
  // Depth-first order reaches b/deep before both c and b0, and the first match wins.
  EXPECT_EQ(*dir, (root_ / "b/deep").string());
}

TEST_F(FindPluginDirTest, NotFound) {
  // An ID that is not a string, a file that is not JSON, and a directory called plugin.json are
  // skipped rather than failing the search.
  Write("tree/x/plugin.json", R"({"id":7})");
  Write("tree/y/plugin.json", "not json");
  Write("tree/z/plugin.json/plugin.json", Manifest("other"));  // a directory named plugin.json
  // A link to a directory is not followed.
  Write("outside/plugin.json", Manifest(kId));
  fs::create_directory_symlink(root_ / "outside", root_ / "tree/w");
  auto dir = FindPluginDir((root_ / "tree").string(), kId);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().str(), "plugin directory not found for plugin ID: vantora-bigquery-datasource");
  // An empty ID finds nothing, even though root_ holds a manifest with kId.
  EXPECT_FALSE(FindPluginDir(root_.string(), ""));
}

TEST(StandaloneTest, ExecutableDir) {
  struct Case {
    // program is what the process was started as, cwd is where a relative program is resolved, and
    // want is the expected directory.
    std::string program, cwd, want;
  } cases[] = {
      {"/opt/p/dist/exe", "/home", "/opt/p/dist"},
      {"./exe", "/opt/p/dist", "/opt/p/dist"},
      {"dist/exe", "/opt/p", "/opt/p/dist"},
      {"../p/dist/./exe", "/opt/q", "/opt/p/dist"},
  };
  // An absolute program ignores cwd, and a relative one is joined to cwd and normalised, dropping
  // "." and "..".
  for (const Case& c : cases) {
    auto dir = ExecutableDir(c.program, c.cwd);
    ASSERT_TRUE(dir) << c.program;
    EXPECT_EQ(*dir, c.want) << c.program;
  }
  // An empty program name is an error.
  EXPECT_EQ(ExecutableDir("", "/x").error().str(), "cannot find executable path");
  // A bare name came through PATH: the running file's directory.
  auto bare = ExecutableDir("exe", "/nowhere");
  ASSERT_TRUE(bare);
  // The bare name is not joined with cwd, so the answer comes from /proc/self/exe, which here is
  // the test binary.
  EXPECT_EQ(*bare, fs::read_symlink("/proc/self/exe").parent_path().string());
}

TEST(StandaloneTest, ListenAddressKeepsAnEmptyHostOnLoopback) {
  // Only an empty host is replaced, with localhost; explicit IPv4 and bracketed IPv6 hosts pass
  // unchanged.
  EXPECT_EQ(ListenAddress(":5000"), "localhost:5000");
  EXPECT_EQ(ListenAddress("127.0.0.1:5000"), "127.0.0.1:5000");
  EXPECT_EQ(ListenAddress("[::1]:5000"), "[::1]:5000");
}

TEST(StandaloneTest, PlainLineHasTheLocalDateAndTime) {
  // The regex checks only the shape, year/month/day then hours:minutes:seconds, the message and a
  // newline, since the local time varies.
  std::string line = PlainLine("Killing process: 42", std::time(nullptr));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Killing process: 42\n)"))) << line;
}

using ExecutableNameTest = TempTree;

TEST_F(ExecutableNameTest, FromManifestOrDatasourceManifest) {
  struct Case {
    const char* name;
    std::string root, datasource;  // empty: no file
    // An empty error means success is expected, and an empty want then means no executable name
    // was found.
    std::string want, error;
  } cases[] = {
      {"root", R"({"id":"x","executable":"gpx"})", "", "gpx", ""},
      {"root wins", R"({"executable":"gpx"})", R"({"executable":"../other"})", "gpx", ""},
      {"datasource", R"({"id":"x"})", R"({"executable":"../gpx"})", "gpx", ""},
      {"datasource when empty", R"({"executable":""})", R"({"executable":"../gpx"})", "gpx", ""},
      {"not at root", R"({"id":"x"})", R"({"executable":"gpx"})", "",
       "datasource should reference executable in root folder"},
      {"none", R"({"id":"x"})", "", "", ""},
      {"no files", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty d, so files from the previous case cannot leak in.
    fs::remove_all(root_ / "d");
    fs::create_directories(root_ / "d");
    if (!c.root.empty()) Write("d/plugin.json", c.root);
    // A datasource manifest must name its executable with a "../" prefix pointing back at the
    // root, and that prefix is stripped, so "../gpx" gives "gpx" and plain "gpx" is an error.
    if (!c.datasource.empty()) Write("d/datasource/plugin.json", c.datasource);
    auto got = PluginExecutableName((root_ / "d").string());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().str();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().str(), c.error) << c.name;
    }
  }
}

TEST_F(ExecutableNameTest, OnlyAnExecutableInsideThePluginDirectoryIsATarget) {
  // The layout has a regular file, a file in a subdirectory, a decoy outside d, a link from d to
  // the decoy and a relative link inside d.
  Write("d/exe", "");
  Write("d/bin/tool", "");
  Write("outside/decoy", "");
  fs::create_symlink(root_ / "outside/decoy", root_ / "d/link-out");
  fs::create_symlink("bin/tool", root_ / "d/link-in");
  const std::string dir = (root_ / "d").string();
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  } cases[] = {
      {"exe", "d/exe"},
      {"bin/../exe", "d/exe"},
      {"link-in", "d/bin/tool"},
      {(root_ / "outside/decoy").string(), ""},
      {(root_ / "d/exe").string(), ""},  // absolute names are refused even inside
      {"../outside/decoy", ""},
      {"link-out", ""},
      {".", ""},
      {"missing", ""},
  };
  // A name is resolved against dir with links and ".." followed, and must end inside dir; "."
  // resolves to dir itself and "missing" cannot be resolved, so both are refused.
  for (const Case& c : cases) {
    auto got = ExecutableInside(dir, c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name << " -> " << (got ? *got : "");
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().str();
      // The expected path is canonical as well, so links within /tmp itself still compare equal.
      EXPECT_EQ(*got, fs::canonical(root_ / c.want).string()) << c.name;
    }
  }
  // The error quotes the name as given, not where the link leads.
  EXPECT_EQ(ExecutableInside(dir, "link-out").error().str(), "executable \"link-out\" is outside the plugin directory");
}

TEST(StaleCopiesTest, RunsOneOf) {
  // Matching is against these full executable paths.
  std::vector<std::string> targets = {"/opt/p/dist/exe", "/build/exe"};
  EXPECT_TRUE(RunsOneOf("/opt/p/dist/exe", targets));
  EXPECT_TRUE(RunsOneOf("/build/exe", targets));
  EXPECT_TRUE(RunsOneOf("/opt/p/dist/exe (deleted)", targets));  // rebuilt since it started
  EXPECT_FALSE(RunsOneOf("/opt/p/dist/exe2", targets));
  EXPECT_FALSE(RunsOneOf("/usr/bin/sleep", targets));
  // A relative name or an empty string never matches a full path.
  EXPECT_FALSE(RunsOneOf("exe", targets));
  EXPECT_FALSE(RunsOneOf("", targets));
}

using FindCopiesTest = TempTree;

// A process table laid out like /proc: the executable link and the status
// file with its user ids are what decide.
TEST_F(FindCopiesTest, MatchesTheExecutableOfOurUserOnly) {
  const std::string target = "/opt/p/dist/exe";
  // Each entry gets an exe symlink to the given path and a status file whose Uid line holds the
  // real uid, then the effective one.
  auto proc = [&](const std::string& pid, const std::string& exe, int real, int effective) {
    fs::create_directories(root_ / pid);
    // The link target need not exist, since only the link's text is read.
    fs::create_symlink(exe, root_ / pid / "exe");
    Write(pid + "/status", "Name:\texe\nUmask:\t0022\nUid:\t" + std::to_string(real) + "\t" +
                               std::to_string(effective) + "\t0\t0\nGid:\t0\t0\t0\t0\n");
  };
  proc("100", target, 1000, 1000);                 // a copy
  proc("101", "/usr/bin/sleep", 1000, 1000);       // "exe" only in its command line
  proc("102", target, 1001, 1001);                 // another user's copy
  proc("103", target, 1000, 1000);                 // ourselves
  proc("104", target + " (deleted)", 1000, 1000);  // a copy of a replaced build
  proc("105", target, 1001, 1000);                 // set-uid from another user
  proc("106", "/opt/p/dist/exe-helper", 1000, 1000);
  fs::create_directories(root_ / "107");  // gone while listing: no files
  // self has no numeric name, and no pid for it appears in the results.
  Write("self/status", "Uid:\t1000\t1000\t0\t0\n");
  // Our pid 103 is left out, and for uid 1000 only 100 and 104 qualify: 102 is another user's
  // copy, 105 has a foreign real uid, 101 and 106 run other files, and 107 has no files.
  auto found = FindCopies(root_.string(), {target}, 103, 1000);
  ASSERT_TRUE(found) << found.error().str();
  EXPECT_EQ(*found, (std::vector<pid_t>{100, 104}));
  // Run as root, the copies of every user go, set-uid ones included.
  auto privileged = FindCopies(root_.string(), {target}, 103, 0);
  ASSERT_TRUE(privileged) << privileged.error().str();
  // With uid 0 the owner check is dropped, so 102 and 105 join the list, which is compared in
  // ascending pid order.
  EXPECT_EQ(*privileged, (std::vector<pid_t>{100, 102, 104, 105}));

  // A missing table root is an error, not an empty list.
  EXPECT_FALSE(FindCopies((root_ / "missing").string(), {target}, 1, 1000));
}

// A process table that cannot be read is reported with the text developers
// know, naming the executable, and nothing is killed.
TEST_F(FindCopiesTest, ListingFailureIsReported) {
  // The executable named in the manifest ends the error line in parentheses.
  Write("p/plugin.json", R"({"id":"x","executable":"gpx_exe"})");
  Write("p/gpx_exe", "");
  testing::internal::CaptureStdout();
  // The second argument replaces /proc as the table root, here a path that does not exist.
  KillStaleCopies((root_ / "p").string(), (root_ / "no-proc").string());
  std::string out = testing::internal::GetCapturedStdout();
  // The message uses pgrep's wording with the open error's system text.
  EXPECT_EQ(out,
            "error running pgrep: open " + (root_ / "no-proc").string() + ": No such file or directory (gpx_exe)\n");
}

TEST(StaleCopiesTest, RealProcessTable) {
  // A forked child runs the same file; other copies of this test may run
  // beside us, so only membership is checked.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::string self = fs::read_symlink("/proc/self/exe").string();
  auto found = FindCopies("/proc", {self}, ::getpid(), ::geteuid());
  // A uid one above our own owns none of our processes, so this list must come back empty.
  auto other_user = FindCopies("/proc", {self}, ::getpid(), ::geteuid() + 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(found) << found.error().str();
  EXPECT_NE(std::find(found->begin(), found->end(), child), found->end());
  // Our own pid is excluded even though it runs the same file.
  EXPECT_EQ(std::find(found->begin(), found->end(), ::getpid()), found->end());
  ASSERT_TRUE(other_user);
  EXPECT_TRUE(other_user->empty());
}

}  // namespace
}  // namespace vbq::plugin
