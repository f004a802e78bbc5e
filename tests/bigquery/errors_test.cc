/*
 * Checks the BigQuery error helpers. A connection failure is given a category, first by
 * cancellation, then by Google API or token status, then by typed TLS and network errors, and last
 * by its text. The category then becomes a message prefix and a warning log line. Query failures
 * are tagged downstream or plugin. API and OAuth build typed errors with a chosen status, so the
 * status rules can be tested without a server.
 */
#include "bigquery/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "googleapi/errors.h"
#include "model/error_source.h"
#include "sql/db_query.h"
#include "support/capture_sink.h"

namespace vbq::bigquery {
namespace {

// A Google API error with the given code, no error items and empty extra fields; the message
// defaults to "boom".
Error API(int code, std::string message = "boom") {
  return MakeError<googleapi::GoogleAPIError>(code, std::move(message), std::vector<googleapi::GoogleErrorItem>{}, "",
                                              "");
}
// A token fetch failure with the given HTTP status. The case named "oauth without response" passes
// 0.
Error OAuth(int status) { return MakeError<googleapi::OAuth2RetrieveError>(status, "", "oauth2: cannot fetch token"); }

// The cases follow the order of precedence. A canceled context wins over certificate text, and an
// API status wins over its message. Statuses outside the listed ones fall to set categories: API
// 418 gives auth and 302 gives unknown.
TEST(CategorizeConnectionError, RulesInOrder) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // Token failures split by status: 400 and 404 are auth, 503 is server, 504 is timeout, and a
  // missing response is auth.
  const Case cases[] = {
      {"absent", Error(), ""},
      {"canceled", Wrap(kCanceled, "post"), "timeout"},
      {"deadline", Wrap(kDeadlineExceeded, "query"), "timeout"},
      // The context rule wins over a certificate text.
      {"canceled with certificate text", Errorf("x509: certificate expired: {}", kCanceled), "timeout"},
      {"api 401", API(401), "auth"},
      {"api 403", Wrap(API(403), "connect"), "auth"},
      {"api 404", API(404), "config"},
      {"api 400", API(400), "config"},
      {"api 409", API(409), "config"},
      {"api 408", API(408), "timeout"},
      {"api 504", API(504), "timeout"},
      {"api 429", API(429), "server"},
      {"api 502", API(502), "server"},
      {"api 503", API(503), "server"},
      {"api 500", API(500), "server"},
      {"api 418", API(418), "auth"},
      {"api 302", API(302), "unknown"},
      // The API status decides even when the message mentions a private key.
      {"api 503 mentioning private key", API(503, "private key"), "server"},
      {"oauth 400", OAuth(400), "auth"},
      {"oauth 404", OAuth(404), "auth"},
      {"oauth 503", Wrap(OAuth(503), "token"), "server"},
      {"oauth 504", OAuth(504), "timeout"},
      {"oauth without response", OAuth(0), "auth"},
      {"tls verification", Wrap(MakeError<TLSVerificationError>("tls: failed to verify certificate"), "Post"), "tls"},
      {"dial",
       Wrap(MakeError<NetOpError>("dial", "127.0.0.1:1", ECONNREFUSED, "dial tcp: connection refused"),
            "Post \"https://bigquery.googleapis.com\""),
       "network"},
      {"dns", MakeError<DNSNotFoundError>("nohost", "dial tcp: lookup nohost: no such host"), "network"},
      // A read failure is no dial failure: the text rules decide.
      {"read reset", MakeError<NetOpError>("read", "a:1", ECONNRESET, "read: connection reset by peer"), "network"},
      {"read other", MakeError<NetOpError>("read", "a:1", EIO, "read: input/output error"), "unknown"},
      {"no token provider", Error::New("auth type \"x\" does not use a token provider middleware"), "config"},
      {"wif provider", Error::New("workloadIdentityFederation requires workloadIdentityPoolProvider to be configured"),
       "config"},
      {"missing details", Error::New("datasource is missing authentication details"), "config"},
      {"unmarshal", Error::New("could not unmarshal DataSourceInfo json: bad"), "config"},
      {"gce project", Error::New("Failed to retrieve default GCE project"), "config"},
      {"private key", Error::New("oauth2: could not parse Private Key: asn1"), "config"},
      {"tls text", Error::New("remote error: tls: bad certificate"), "tls"},
      {"x509 text", Error::New("x509: unknown authority"), "tls"},
      {"timeout text", Error::New("i/o Timeout while reading"), "timeout"},
      {"deadline text", Error::New("context deadline exceeded"), "timeout"},
      {"refused text", Error::New("connect: connection refused"), "network"},
      {"unreachable", Error::New("network is unreachable"), "network"},
      {"nothing", Error::New("something odd"), "unknown"},
  };
  // Categories are plain strings, and an absent error gives the empty string.
  for (const Case& c : cases) {
    EXPECT_EQ(CategorizeConnectionError(c.err), c.want) << c.name;
  }
}

// The category is placed before the cause's text, as in "[auth] creating client: ...". The chain
// is kept, so Is still finds the cause and As still finds the Google API error. Exactly one warn
// line is logged with the category field.
TEST(WrapCategorizedConnectionError, PrefixesCategoryKeepsCauseAndLogs) {
  auto sink = std::make_shared<test_support::CaptureSink>();
  log::Logger logger(sink, log::Level::kDebug);
  const Error cause = Wrap(API(403, "denied"), "creating client");
  Error e = WrapCategorizedConnectionError(logger, cause);
  EXPECT_EQ(e.str(), "[auth] " + cause.str());
  EXPECT_TRUE(Is(e, cause));
  ASSERT_NE(As<googleapi::GoogleAPIError>(e), nullptr);
  auto lines = sink->Matching({"BigQuery connection failed", R"("category":"auth")", R"("@level":"warn")"});
  EXPECT_EQ(lines.size(), 1u);
}

// kErrQuery anywhere in the chain, and the two reshaping failures (null time values, unsorted
// times), give downstream. Other conversion failures give plugin, and so does a shortened form of
// the reshaping text, so a matching prefix is not enough.
TEST(MutateQueryError, SourceByKindOfFailure) {
  const Error null_times = Error::New(
      "unable to process the data to wide series because input has null time values, make sure all time values "
      "are not null");
  const Error unsorted = Error::New(
      "unable to process the data because it is not sorted in ascending order by time, please updated your query to "
      "sort the data by time if possible");
  struct Case {
    const char* name;
    Error err;
    std::string_view want;
  };
  const Case cases[] = {
      {"query error", Errorf("{}: {}", sql::kErrQuery, API(400, "Syntax error")), model::kSourceDownstream},
      {"deeply wrapped query error", Wrap(Wrap(sql::kErrQuery, "a"), "b"), model::kSourceDownstream},
      {"null times", Wrap(null_times, "convert"), model::kSourceDownstream},
      {"unsorted", unsorted, model::kSourceDownstream},
      {"conversion error", Error::New("failed to convert long to wide series when converting from dataframe"),
       model::kSourcePlugin},
      // Same words but not the reshaping error itself.
      {"look-alike", Error::New("unable to process the data"), model::kSourcePlugin},
  };
  // Every result carries a SourceError, keeps the cause's message unchanged, and still matches the
  // cause through Is.
  for (const Case& c : cases) {
    Error e = MutateQueryError(c.err);
    const auto* src = As<SourceError>(e);
    ASSERT_NE(src, nullptr) << c.name;
    EXPECT_EQ(src->source(), c.want) << c.name;
    EXPECT_EQ(e.message(), c.err.message()) << c.name;
    EXPECT_TRUE(Is(e, c.err)) << c.name;
  }
}

}  // namespace
}  // namespace vbq::bigquery
