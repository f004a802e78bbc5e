/*
 * Exercises the model package's public helpers with literal inputs and checks the exact values
 * they return. It covers user-agent parsing and its fallback, HTTP status validity and text, and
 * how wrapped errors are classified and mapped to a status. It also covers the error source held
 * in a context, the header helpers over the two header map shapes, and JSON validation in the
 * stream sender.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "model/context_values.h"
#include "model/error_source.h"
#include "model/headers.h"

namespace vbq::model {
namespace {

TEST(UserAgentTest, ParseAndDefaults) {
  // The version keeps both its pre-release and build suffixes, and String rebuilds the exact input
  // text from the parsed parts.
  auto ua = ParseUserAgent("Vantora/10.1.0-pre+abc (linux; amd64)");
  ASSERT_TRUE(ua);
  EXPECT_EQ(ua->version, "10.1.0-pre+abc");
  EXPECT_EQ(ua->os, "linux");
  EXPECT_EQ(ua->arch, "amd64");
  EXPECT_FALSE(ua->unknown);
  EXPECT_EQ(ua->String(), "Vantora/10.1.0-pre+abc (linux; amd64)");
  // All four inputs fail with the same message: an empty string, a two-part version, another
  // product name, and an OS with a space in it.
  for (const char* bad :
       {"", "Vantora/10.1 (linux; amd64)", "Other/1.2.3 (linux; amd64)", "Vantora/1.2.3 (lin ux; x)"}) {
    EXPECT_EQ(ParseUserAgent(bad).error().str(), "invalid user agent format") << bad;
  }
  // A background context carries no user agent, so the result is flagged unknown and prints a zero
  // version with "unknown" for OS and arch.
  UserAgent none = UserAgentFromContext(Context::Background());
  EXPECT_TRUE(none.unknown);
  EXPECT_EQ(none.String(), "Vantora/0.0.0 (unknown; unknown)");
}

TEST(StatusTest, ValidityAndText) {
  EXPECT_FALSE(Status{0}.Valid());
  EXPECT_TRUE(Status{100}.Valid());
  EXPECT_FALSE(Status{600}.Valid());
  EXPECT_EQ(Status{504}.Text(), "Gateway Timeout");
  EXPECT_EQ(Status{599}.Text(), "Internal Server Error");
  // A health status outside the named values prints as its number.
  EXPECT_EQ(HealthStatusText(static_cast<HealthStatus>(7)), "7");
}

TEST(ErrorSourceTest, Classification) {
  Error plain = Error::New("boom");
  Error down = DownstreamErrorf("query failed: {}", plain);
  Error timeout = Errorf("read: {}", MakeError<NetOpError>("read", "127.0.0.1:1", ETIMEDOUT, ""));
  Error refused = Errorf("dial: {}", MakeError<NetOpError>("dial", "127.0.0.1:1", ECONNREFUSED, ""));
  Error grpc_cancel = Wrap(MakeError<GrpcStatusError>(grpc::StatusCode::CANCELLED, "gone"), "call");

  // One row per error, with the expected answer of each of the four classifiers. Per the table,
  // timeouts and deadlines map to 504, a refused connection to 502, permission denied to 401, and
  // everything else to 500.
  struct Case {
    const char* name;
    Error err;
    bool downstream, cancelled, downstream_http;
    int status;
  } cases[] = {
      {"plain", plain, false, false, false, 500},
      {"downstream", Wrap(down, "outer"), true, false, true, 500},
      {"plugin", PluginError(plain), false, false, false, 500},
      {"timeout", timeout, true, false, true, 504},
      {"deadline", Wrap(kDeadlineExceeded, "wait"), true, false, true, 504},
      {"cancelled", Wrap(kCanceled, "wait"), true, true, true, 500},
      {"grpc cancelled", grpc_cancel, true, true, true, 500},
      {"refused", refused, false, false, true, 502},
      {"dns", MakeError<DNSNotFoundError>("nohost", "lookup nohost: no such host"), false, false, true, 500},
      {"tls", Wrap(MakeError<TLSVerificationError>("x509: unknown authority"), "get"), false, false, true, 500},
      // End of file counts only under a request or network operation.
      {"bare eof", Wrap(kEOF, "read body"), false, false, false, 500},
      {"bare unexpected eof", Wrap(kUnexpectedEOF, "decode"), false, false, false, 500},
      {"request eof", Wrap(MakeError<URLError>("GET", "http://h/x", kEOF), "list"), false, false, true, 500},
      {"request unexpected eof", MakeError<URLError>("POST", "http://h/x", Wrap(kUnexpectedEOF, "read")), false, false,
       true, 500},
      {"request other", MakeError<URLError>("GET", "http://h/x", Error::New("bad")), false, false, false, 500},
      {"permission", Wrap(kPermissionDenied, "open"), false, false, false, 401},
      {"downstream timeout", DownstreamError(timeout), true, false, true, 504},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDownstreamError(c.err), c.downstream);
    EXPECT_EQ(IsCancelledError(c.err), c.cancelled);
    EXPECT_EQ(IsDownstreamHTTPError(c.err), c.downstream_http);
    EXPECT_EQ(StatusFromError(c.err).code, c.status);
  }
  // The downstream source survives a further Wrap, while an error never marked as plugin does not
  // report that source.
  EXPECT_TRUE(HasSource(Wrap(down, "x"), "downstream"));
  EXPECT_FALSE(HasSource(down, "plugin"));
  // DownstreamErrorf formats the wrapped error's message into its own text.
  EXPECT_EQ(down.message(), "query failed: boom");
}

TEST(ErrorSourceTest, Holder) {
  // Without a holder, WithSource fails and ErrorSourceFromContext falls back to "plugin".
  EXPECT_EQ(WithSource(Context::Background(), "downstream").str(),
            "the provided context does not have a status source");
  EXPECT_EQ(ErrorSourceFromContext(Context::Background()), "plugin");
  // The holder is shared by contexts derived from ctx, so a source set through child is what ctx
  // then reports.
  Context ctx = WithErrorSourceHolder(Context::Background());
  Context child = WithEndpoint(ctx, "queryData");
  EXPECT_EQ(ErrorSourceFromContext(child), "plugin");
  ASSERT_TRUE(WithSource(child, "downstream").ok());
  // Everybody holding the request context sees the change.
  EXPECT_EQ(ErrorSourceFromContext(ctx), "downstream");
}

TEST(HeadersTest, RequestHeaderMaps) {
  // Only bare "authorization" and "http_"-prefixed keys are listed as HTTP headers. Unprefixed
  // "x-other" is left out, while the others come back canonicalized.
  RequestHeaders h{{"x-other", "1"}, {"authorization", "Bearer t"}, {"http_Cookie", "c=1"}};
  // SetHTTPHeader stores the value under "http_" plus the canonical key, and GetHTTPHeader finds
  // it whatever the case of the name.
  SetHTTPHeader(h, "X-Foo", "1");
  EXPECT_EQ(h.at("http_X-Foo"), "1");
  EXPECT_EQ(GetHTTPHeader(h, "x-foo"), "1");
  HTTPHeader all = GetHTTPHeaders(h);
  EXPECT_EQ(all.count("X-Other"), 0u);
  EXPECT_EQ(all.at("Authorization"), std::vector<std::string>{"Bearer t"});
  EXPECT_EQ(all.at("Cookie"), std::vector<std::string>{"c=1"});
  DeleteHTTPHeader(h, "x-foo");
  EXPECT_EQ(h.count("http_X-Foo"), 0u);
  // Deleting matches the bare authorization key regardless of case, which leaves x-other and
  // http_Cookie.
  DeleteHTTPHeader(h, "AUTHORIZATION");
  EXPECT_EQ(h.count("authorization"), 0u);
  EXPECT_EQ(h.size(), 2u);

  // Keys that differ only in case merge. "Accept" values come first, so GetHTTPHeader returns "c".
  ResourceHeaders r{{"accept", {"a", "b"}}, {"Accept", {"c"}}};
  EXPECT_EQ(GetHTTPHeaders(r).at("Accept"), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(GetHTTPHeader(r, "ACCEPT"), "c");
  SetHTTPHeader(r, "X-Y", "z");
  DeleteHTTPHeader(r, "accept");
  // Three entries (two case variants plus X-Y) drop to two, so the delete removed one key.
  EXPECT_EQ(r.size(), 2u);

  EXPECT_EQ(CanonicalHeaderKey("x-id-token"), "X-Id-Token");
  // A key containing a space is returned unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

TEST(StreamSenderTest, JSONIsValidated) {
  // Records each payload handed to SendBytes instead of transmitting it.
  struct Capture : StreamSender {
    Error SendBytes(const std::string& data) override {
      sent.push_back(data);
      return {};
    }
    std::vector<std::string> sent;
  } s;
  EXPECT_TRUE(s.SendJSON(R"({"a":1})").ok());
  // Invalid JSON is refused before SendBytes, so only the valid JSON and the frame are recorded.
  EXPECT_EQ(s.SendJSON("{bad").str(), "invalid JSON data");
  EXPECT_TRUE((s.SendFrame(*frame::NewFrame("f", frame::NewField<int64_t>("x", std::nullopt, {1})))).ok());
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(s.sent[1], R"({"schema":{"name":"f","fields":[{"name":"x","type":"number","typeInfo":{"frame":"int64"}}]},)"
                       R"("data":{"values":[[1]]}})");
}

}  // namespace
}  // namespace vbq::model
