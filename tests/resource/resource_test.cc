/*
 * Exercises the resource-call bridge end to end: each test builds a model::CallResourceRequest,
 * runs it through ResourceHandler with a plain handler or a Router, and then inspects either the
 * HttpRequest the handler saw or the messages Collector caught. The request tests check how path,
 * URL query, method, headers, body and context values are carried into the handler. They also
 * check which URLs or methods make the call fail before any handler runs. The recorder tests check
 * the status, header and content-type rules and how Flush splits output into messages; the
 * remaining tests cover sniffing, routing with redirects and 404s, route registration errors and
 * path cleaning.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/strings.h"
#include "model/context_values.h"
#include "resource/recorder.h"
#include "resource/resource_handler.h"
#include "resource/router.h"
#include "resource/sniff.h"

namespace vbq::resource {
namespace {

using Headers = std::map<std::string, std::vector<std::string>>;

// Test sender that keeps every message passed to Send, in order. When fail is set it still records
// the message but reports an error, so tests can see both what was attempted and how a failed send
// is handled.
class Collector final : public model::CallResourceResponseSender {
 public:
  Error Send(const model::CallResourceResponse& resp) override {
    sent.push_back(resp);
    return fail ? Error::New("stream closed") : Error();
  }
  std::vector<model::CallResourceResponse> sent;
  // Set before a call to make every Send return an error.
  bool fail = false;
};

// Builds a request with only path, url and method filled in. The method defaults to GET, and every
// other field, such as body and headers, stays at its default.
model::CallResourceRequest Req(std::string path, std::string url, std::string method = "GET") {
  model::CallResourceRequest req;
  req.path = std::move(path);
  req.url = std::move(url);
  req.method = std::move(method);
  return req;
}

// Runs one call through a handler and returns the messages it sent.
std::vector<model::CallResourceResponse> RunCall(const HttpHandler& handler, const model::CallResourceRequest& req) {
  Collector out;
  // A fresh ResourceHandler wraps the handler for each call. A non-ok error counts as a test
  // failure, but the messages collected so far are still returned.
  Error err = ResourceHandler(handler).CallResource(Context::Background(), req, out);
  EXPECT_TRUE(err.ok()) << err.str();
  return out.sent;
}

// The request a handler saw for a call.
HttpRequest Seen(const model::CallResourceRequest& req) {
  HttpRequest seen;
  // The handler copies the request it receives into seen. If the call fails before the handler
  // runs, seen stays default-constructed.
  RunCall([&](ResponseWriter&, const HttpRequest& r) { seen = r; }, req);
  return seen;
}

// The handler's path comes from req.path, with a leading slash added and empty becoming "/". The
// query comes only from the url, whose own path and fragment are ignored, e.g. "q=1#frag" yields
// raw_query "q=1".
TEST(ResourceCallTest, TargetComesFromPathAndUrlQuery) {
  struct Case {
    std::string path, url;
    std::string want_path, want_raw_query;
    QueryValues want_query;
  } cases[] = {
      {"tables", "/api/ds/uid/resources/tables?project=p", "/tables", "project=p", {{"project", {"p"}}}},
      {"/tables", "/api/ds/uid/resources/other", "/tables", "", {}},
      {"", "", "/", "", {}},
      // Values decoded, repeated keys kept in order, malformed pairs skipped.
      {"/t",
       "x?a=my%20p&b=1&b=2&c+d=e+f&bad=%zz&s=1;t=2&&=&k",
       "/t",
       "a=my%20p&b=1&b=2&c+d=e+f&bad=%zz&s=1;t=2&&=&k",
       {{"a", {"my p"}}, {"b", {"1", "2"}}, {"c d", {"e f"}}, {"", {""}}, {"k", {""}}}},
      {"/dataset/table/schema",
       "http://127.0.0.1:3000/ignored/path?q=1#frag",
       "/dataset/table/schema",
       "q=1",
       {{"q", {"1"}}}},
  };
  for (const Case& c : cases) {
    HttpRequest r = Seen(Req(c.path, c.url));
    EXPECT_EQ(r.path, c.want_path) << c.url;
    EXPECT_EQ(r.raw_query, c.want_raw_query) << c.url;
    // raw_query keeps the url's query text undecoded. In the fourth case, query drops bad=%zz and
    // s=1;t=2, skips the empty pair between "&&", maps "=" to an empty key with an empty value,
    // and maps "k" to an empty value.
    EXPECT_EQ(r.query, c.want_query) << c.url;
  }
}

// Checks what else the handler's request carries: the method, the call's org id and user placed
// into the context over any outer values, the headers exactly as sent, and the body with its
// length.
TEST(ResourceCallTest, RequestCarriesContextHeadersAndBody) {
  model::CallResourceRequest req = Req("/tables", "/tables", "POST");
  req.plugin_context.org_id = 7;
  req.plugin_context.user = model::User{.login = "ann"};
  // Keys mix lower, canonical and title case so the lookups below can tell stored keys from
  // looked-up keys.
  req.headers = {{"x-custom", {"v"}}, {"X-Canonical", {"w"}}, {"Multi", {"a", "b"}}};

  // A context that already holds other values: the call's values win.
  Context outer = model::WithUser(model::WithPluginContext(Context::Background(), model::PluginContext{.org_id = 1}),
                                  model::User{.login = "old"});
  HttpRequest seen;
  Collector out;
  // CallResource is called directly here, not through Seen, so that the prepared outer context can
  // be passed in.
  ASSERT_TRUE(
      ResourceHandler([&](ResponseWriter&, const HttpRequest& r) { seen = r; }).CallResource(outer, req, out).ok());

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(model::PluginConfigFromContext(seen.ctx).org_id, 7);
  ASSERT_NE(model::UserFromContext(seen.ctx), nullptr);
  EXPECT_EQ(model::UserFromContext(seen.ctx)->login, "ann");
  // entries() equals the request's map unchanged, so key case is not rewritten on the way in.
  EXPECT_EQ(seen.header.entries(), req.headers);
  EXPECT_EQ(seen.header.Get("X-Custom"), "") << "only canonically sent keys are found";
  // A lower-case lookup finds the canonically stored "X-Canonical", and Values("multi") finds
  // "Multi" with both values in order, so the asked key is canonicalized and then matched exactly.
  EXPECT_EQ(seen.header.Get("x-canonical"), "w");
  EXPECT_EQ(*seen.header.Values("multi"), (std::vector<std::string>{"a", "b"}));
  // With no body the optional stays empty and content_length is 0.
  EXPECT_FALSE(seen.body.has_value());
  EXPECT_EQ(seen.content_length, 0);

  req.body = "{\"a\":1}";
  // An empty method reaches the handler as GET, and content_length 7 is the byte count of {"a":1}.
  req.method = "";
  seen = Seen(req);
  EXPECT_EQ(seen.body, req.body);
  EXPECT_EQ(seen.content_length, 7);
  EXPECT_EQ(seen.method, "GET");
}

// Each case must fail with the exact error text, without calling the handler and without sending
// any message. The last case shows that req.path is parsed too, so a bad escape there fails just
// like one in the url.
TEST(ResourceCallTest, UnusableUrlOrMethodFailsWithoutResponse) {
  struct Case {
    std::string path, url, method, want;
  } cases[] = {
      {"/t", "/t%zz", "GET", "parse \"/t%zz\": invalid URL escape \"%zz\""},
      {"/t", "/t?a=1#%g1", "GET", "parse \"/t?a=1#%g1\": invalid URL escape \"%g1\""},
      {"/t", "/t\n", "GET", "parse \"/t\\n\": invalid control character in URL"},
      {"/t", "/t\x7f", "GET", "parse \"/t\\x7f\": invalid control character in URL"},
      {"/t", ":x", "GET", "parse \":x\": missing protocol scheme"},
      {"/t", "1a:b/c", "GET", "parse \"1a:b/c\": first path segment in URL cannot contain colon"},
      {"/t", "http://h:8x/t", "GET", "parse \"http://h:8x/t\": invalid port \":8x\" after host"},
      {"/t", "http://[::1/t", "GET", "parse \"http://[::1/t\": missing ']' in host"},
      {"/t", "http://h{o}st/t", "GET", "parse \"http://h{o}st/t\": invalid character \"{\" in host name"},
      {"/t", "http://a b@h/t", "GET", "parse \"http://a b@h/t\": invalid userinfo"},
      {"/t", "/t", "GE T", "invalid method \"GE T\""},
      {"/t", "/t", "GET\n", "invalid method \"GET\\n\""},
      {"/a%zz", "/t", "GET", "parse \"/a%zz\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    Collector out;
    bool called = false;
    Error err = ResourceHandler([&](ResponseWriter&, const HttpRequest&) {
                  called = true;
                }).CallResource(Context::Background(), Req(c.path, c.url, c.method), out);
    EXPECT_EQ(err.str(), c.want) << c.url;
    EXPECT_FALSE(called) << c.url;
    EXPECT_TRUE(out.sent.empty()) << c.url;
  }
  // Lenient forms are accepted: a bad escape in the query is only checked
  // when the query is split, and "a:b" is an opaque URL.
  for (const char* url : {"/t?a=%zz", "a:b", "http://[::1%25eth0]:80/t", "//h/t?x", "*", "/t?"}) {
    // Each lenient form yields exactly one message: the final response from a handler that wrote
    // nothing.
    EXPECT_EQ(RunCall([](ResponseWriter&, const HttpRequest&) {}, Req("/t", url)).size(), 1u) << url;
  }
}

// Each case compares the single message's status, full header map and body. The status is fixed by
// the first WriteHeader or Write. A sniffed Content-Type is added only when a Write comes first
// and the handler left no Content-Type entry and no Transfer-Encoding.
TEST(ResponseRecorderTest, StatusHeadersAndContentType) {
  struct Case {
    const char* name;
    HttpHandler handler;
    int want_status;
    Headers want_headers;
    std::string want_body;
  } cases[] = {
      {"status first: no type detected",
       [](ResponseWriter& w, const HttpRequest&) {
         // WriteHeader before any Write commits the headers as they are, so the later Write gets
         // no sniffed type.
         w.WriteHeader(500);
         w.Write("{\"error\":\"x\"}");
       },
       500,
       {},
       "{\"error\":\"x\"}"},
      {"JSON without type reads as text",
       [](ResponseWriter& w, const HttpRequest&) { EXPECT_EQ(w.Write("{}"), 2u); },
       200,
       {{"Content-Type", {"text/plain; charset=utf-8"}}},
       "{}"},
      {"type from the first write only",
       [](ResponseWriter& w, const HttpRequest&) {
         // The type is chosen from this first chunk alone. The binary bytes written next do not
         // change it, and the body is both chunks joined, 12 + 2 = 14 bytes.
         w.Write("<html><body>");
         w.Write(std::string("\x00\x01", 2));
       },
       200,
       {{"Content-Type", {"text/html; charset=utf-8"}}},
       std::string("<html><body>\x00\x01", 14)},
      {"handler's type kept",
       [](ResponseWriter& w, const HttpRequest&) {
         // The key is set in lower case but arrives as Content-Type, so Set canonicalizes it
         // before storing.
         w.Header().Set("content-type", "application/json");
         w.Write("{}");
       },
       200,
       {{"Content-Type", {"application/json"}}},
       "{}"},
      {"a present but empty type entry stops detection",
       [](ResponseWriter& w, const HttpRequest&) {
         // operator[] creates the key with an empty value list, and that alone counts as a set
         // type.
         w.Header().entries()["Content-Type"];
         w.Write("{}");
       },
       200,
       {{"Content-Type", {}}},
       "{}"},
      {"transfer encoding stops detection",
       [](ResponseWriter& w, const HttpRequest&) {
         w.Header().Set("Transfer-Encoding", "chunked");
         w.Write("{}");
       },
       200,
       {{"Transfer-Encoding", {"chunked"}}},
       "{}"},
      {"nothing written",
       [](ResponseWriter& w, const HttpRequest&) { w.Header().Add("X-A", "1"); },
       200,
       {{"X-A", {"1"}}},
       ""},
      {"first status wins",
       [](ResponseWriter& w, const HttpRequest&) {
         w.WriteHeader(201);
         w.WriteHeader(500);
       },
       201,
       {},
       ""},
      {"a write fixes 200",
       [](ResponseWriter& w, const HttpRequest&) {
         // Even an empty Write commits status 200 and sniffs a type from empty data, so the 404
         // after it is ignored.
         w.Write("");
         w.WriteHeader(404);
       },
       200,
       {{"Content-Type", {"text/plain; charset=utf-8"}}},
       ""},
  };
  // Every case must produce exactly one message, since none of these handlers flushes.
  for (const Case& c : cases) {
    auto sent = RunCall(c.handler, Req("/t", "/t"));
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].status, c.want_status) << c.name;
    EXPECT_EQ(sent[0].headers, c.want_headers) << c.name;
    EXPECT_EQ(sent[0].body, c.want_body) << c.name;
  }
}

// The first message carries the status and headers. Every later message carries only body bytes,
// with status 0 and no headers.
TEST(ResponseRecorderTest, FlushSendsFirstMessageThenBodyOnly) {
  struct Case {
    const char* name;
    HttpHandler handler;
    std::vector<std::string> want_bodies;
  } cases[] = {
      {"write flush write",
       [](ResponseWriter& w, const HttpRequest&) {
         w.Write("a");
         w.Flush();
         w.Header().Set("X-Late", "lost");  // too late: headers went with the first message
         w.Write("b");
       },
       {"a", "b"}},
      {"empty flushes send nothing after the first",
       [](ResponseWriter& w, const HttpRequest&) {
         w.Flush();
         w.Flush();
       },
       {""}},
      {"flush after every write",
       [](ResponseWriter& w, const HttpRequest&) {
         w.Write("a");
         w.Flush();
         // The repeated Flush has no new bytes, so no empty message appears between "a" and "b".
         // After the last Flush, the end of the call adds no further message.
         w.Flush();
         w.Write("b");
         w.Flush();
       },
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    auto sent = RunCall(c.handler, Req("/t", "/t"));
    ASSERT_EQ(sent.size(), c.want_bodies.size()) << c.name;
    EXPECT_EQ(sent[0].status, 200) << c.name;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].body, c.want_bodies[i]) << c.name << " #" << i;
      if (i > 0) {
        EXPECT_EQ(sent[i].status, 0) << c.name;
        EXPECT_TRUE(sent[i].headers.empty()) << c.name;
      }
    }
  }
}

// Redirects the default logger's output into a file for one test.
class CapturedLog {
 public:
  // Creates an anonymous temp file, keeps a duplicate of the descriptor returned by
  // log::CapturedStderr, then points that descriptor at the file. Members initialise in
  // declaration order, so fd_ is set before saved_ duplicates it.
  CapturedLog() : file_(std::tmpfile()), fd_(log::CapturedStderr()), saved_(dup(fd_)) { dup2(fileno(file_), fd_); }
  // Restores the saved descriptor before closing the file, so later output goes back to its
  // earlier target.
  ~CapturedLog() {
    dup2(saved_, fd_);
    close(saved_);
    std::fclose(file_);
  }
  std::string Text() {
    // Flushes and rereads from the start, so each call returns all text logged so far.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    // Reads in 4096-byte chunks until fread returns 0.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  int fd_;
  int saved_;
};

// With a sender that fails every time, the call still returns ok, both messages are attempted, and
// each failure is written as a JSON log entry at error level.
TEST(ResponseRecorderTest, SendFailureIsLoggedNotReturned) {
  CapturedLog log;
  Collector out;
  out.fail = true;
  Error err = ResourceHandler([](ResponseWriter& w, const HttpRequest&) {
                w.Write("a");
                w.Flush();
                w.Write("b");
              }).CallResource(Context::Background(), Req("/t", "/t"), out);
  EXPECT_TRUE(err.ok());
  // Two sends: the flush of "a" and the final message with "b". The first failed send does not
  // stop the second.
  EXPECT_EQ(out.sent.size(), 2u);
  std::string text = log.Text();
  EXPECT_NE(text.find("\"@level\":\"error\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"@message\":\"Failed to send resource response\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"error\":\"stream closed\""), std::string::npos) << text;
}

// Each input must map to the exact type string. The cases cover whitespace before markup, tags
// that need a closing character, signature bytes, byte-order marks, and the end of the sniffed
// prefix.
TEST(SniffTest, DetectContentType) {
  // Used in the last case to put a control byte at offset 600.
  std::string text600(600, 'a');
  struct Case {
    std::string data;
    std::string_view want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {" \n\t<P>x</p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no tag end yet
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\1\0", 4), "image/x-icon"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("OggS\0", 5), "application/ogg"},
      {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "audio/wave"},
      {std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0isommp42",
                   24),
       "video/mp4"},
      {std::string("\0\0\0\x18"
                   "ftypiso5\0\0\0\0"
                   "avc1iso5",
                   24),
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOF2", "font/woff2"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {std::string("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {std::string("\xFF\xFE"
                   "a\0",
                   4),
       "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"
       "abc",
       "text/plain; charset=utf-8"},
      {"\x01\x02\x03", "application/octet-stream"},
      {"line\x1B[0m", "text/plain; charset=utf-8"},                     // ESC is allowed in text
      {text600 + std::string("\x01", 1), "text/plain; charset=utf-8"},  // past the sniffed prefix
  };
  // Quote keeps binary inputs readable in failure output.
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << Quote(c.data);
}

// Status, headers and body of the single message a routed call sends.
struct RouteResult {
  int status;
  Headers headers;
  std::string body;
};

// Fixture with a Router holding two exact routes. The /tables handler echoes the method, so tests
// can see which method reached it.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = std::make_shared<Router>();
    ASSERT_TRUE(
        router_->Handle("/tables", [](ResponseWriter& w, const HttpRequest& r) { w.Write("tables " + r.method); })
            .ok());
    ASSERT_TRUE(router_->Handle("/a/b", [](ResponseWriter& w, const HttpRequest&) { w.Write("ab"); }).ok());
  }

  RouteResult Serve(std::string path, std::string url, std::string method = "GET") {
    Collector out;
    // Each call builds a new ResourceHandler over the same router, so the routes registered in
    // SetUp serve every call.
    Error err = ResourceHandler(std::shared_ptr<const Router>(router_))
                    .CallResource(Context::Background(), Req(std::move(path), std::move(url), std::move(method)), out);
    EXPECT_TRUE(err.ok());
    // Every routed outcome, including 404s and redirects, arrives as one message. at(0) throws
    // instead of reading an empty vector.
    EXPECT_EQ(out.sent.size(), 1u);
    return {out.sent.at(0).status, out.sent.at(0).headers, out.sent.at(0).body};
  }

  std::shared_ptr<Router> router_;
};

// Routes match req.path exactly after percent-decoding and for any method. The url's query plays
// no part in matching.
TEST_F(RouterTest, ExactPathsAnyMethod) {
  EXPECT_EQ(Serve("/tables", "/", "POST").body, "tables POST");
  EXPECT_EQ(Serve("tables", "/?project=p").body, "tables GET");
  EXPECT_EQ(Serve("/tab%6Ces", "/").body, "tables GET");  // escapes decode before matching

  // A miss gets status 404, a plain-text type, a nosniff header and a fixed body.
  RouteResult not_found{404,
                        {{"Content-Type", {"text/plain; charset=utf-8"}}, {"X-Content-Type-Options", {"nosniff"}}},
                        "404 page not found\n"};
  // A trailing slash, a route prefix, an encoded slash and a case change all miss. Matching is
  // exact and case-sensitive, and %2F does not act as a separator.
  for (const char* path : {"/columns", "/tables/", "/a", "/a%2Fb", "/TABLES"}) {
    RouteResult got = Serve(path, "/");
    EXPECT_EQ(got.status, not_found.status) << path;
    EXPECT_EQ(got.headers, not_found.headers) << path;
    EXPECT_EQ(got.body, not_found.body) << path;
  }
}

// Paths that cleaning would change get a 301 to the cleaned path with the url's query appended,
// even when no route exists there. Which headers and body come with it depends on the method.
TEST_F(RouterTest, UncleanPathsRedirect) {
  struct Case {
    std::string path, url, method, want_location;
    std::string want_href = want_location;  // HTML-escaped in the body
  } cases[] = {
      {"//tables", "/", "GET", "/tables"},
      {"/a/../tables", "/x?project=p&q=1", "GET", "/tables?project=p&q=1", "/tables?project=p&amp;q=1"},
      {"/./a//b/.", "/", "GET", "/a/b"},
      {"/../../tables", "/", "GET", "/tables"},
      {"/x/./", "/", "GET", "/x/"},  // the trailing slash stays
      {"//nowhere", "/", "POST", "/nowhere"},
      {"//t\xC3\xA9", "/?q=\xC3\xA9", "HEAD", "/t%C3%A9?q=%c3%a9"},
  };
  for (const Case& c : cases) {
    RouteResult got = Serve(c.path, c.url, c.method);
    EXPECT_EQ(got.status, 301) << c.path;
    // In the last case, the path's UTF-8 bytes appear in Location as %C3%A9, while the same bytes
    // in the query appear as %c3%a9.
    Headers want = {{"Location", {c.want_location}}};
    std::string want_body;
    // POST gets neither a Content-Type nor a body. HEAD gets the HTML type but no body. Only GET
    // gets the link body.
    if (c.method != "POST") want["Content-Type"] = {"text/html; charset=utf-8"};
    if (c.method == "GET") want_body = "<a href=\"" + c.want_href + "\">Moved Permanently</a>.\n\n";
    EXPECT_EQ(got.headers, want) << c.path;
    EXPECT_EQ(got.body, want_body) << c.path;
  }
}

// Registration rejects a duplicate path with a kRouteExists error naming the path. It also rejects
// a path without a leading slash, an empty path and a null handler, while "/tables/" counts as
// distinct from "/tables".
TEST(RouterRegistrationTest, Errors) {
  Router router;
  HttpHandler h = [](ResponseWriter&, const HttpRequest&) {};
  ASSERT_TRUE(router.Handle("/tables", h).ok());
  Error dup = router.Handle("/tables", h);
  EXPECT_TRUE(Is(dup, kRouteExists)) << dup.str();
  EXPECT_NE(dup.str().find("/tables"), std::string::npos);
  EXPECT_FALSE(router.Handle("tables", h).ok());
  EXPECT_FALSE(router.Handle("", h).ok());
  EXPECT_FALSE(router.Handle("/other", nullptr).ok());
  EXPECT_TRUE(router.Handle("/tables/", h).ok()) << "a different path";
}

// CleanPath roots the path, collapses repeated slashes and resolves "." and ".." without climbing
// above the root. Names such as "..." and "..b" are kept. A trailing slash in the input stays, as
// in "/a//b/", but a final "." or ".." leaves none.
TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/", "/a/..b/"},
      {"/.", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vbq::resource
