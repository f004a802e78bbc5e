/*
 * Checks the error values. Sentinels made with Error::New are matched by identity through Errorf
 * formatting, Wrap prefixes and Join. Typed kinds are found anywhere in a chain with As, and
 * Result carries either a value or an Error. A default-constructed Error means success and stays
 * success through Wrap and Join. The second namespace block tests the macros that return early on
 * the first failure.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace vbq {
namespace {

const Error kQuerying = Error::New("error querying the database");

TEST(ErrorTest, SentinelFoundThroughWrapsAndJoins) {
  // Passing an Error to Errorf keeps it in the chain, so Is still finds kQuerying beneath the
  // added text.
  Error inner = Errorf("job failed: {}", kQuerying);
  Error joined = Join({Error::New("first"), inner});
  Error outer = Wrap(Errorf("task {}: {}", 3, joined), "query A");

  EXPECT_TRUE(Is(outer, kQuerying));
  EXPECT_FALSE(Is(outer, kCanceled));
  // Wrap puts "query A: " in front, Errorf adds "task 3: ", and Join separates "first" from the
  // inner message with a newline.
  EXPECT_EQ(outer.message(), "query A: task 3: first\njob failed: error querying the database");
  // A new error with the same text is not the sentinel.
  EXPECT_FALSE(Is(outer, Error::New("error querying the database")));
}

TEST(ErrorTest, EmptyMeansSuccess) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(Wrap(ok, "prefix").ok());
  EXPECT_TRUE(Join({Error(), Error()}).ok());
  // Join drops empty members, so joining success with kEOF reads as plain "EOF".
  EXPECT_EQ(Join({Error(), kEOF}).message(), "EOF");
  EXPECT_EQ(fmt::format("{}", ok), "<nil>");
}

TEST(ErrorTest, KindsFoundWithAs) {
  Error api = MakeError<DNSNotFoundError>("bigquery.example", "lookup bigquery.example: no such host");
  Error net = MakeError<NetOpError>("dial", "127.0.0.1:1", ECONNREFUSED, "");
  // api sits two Errorf layers deep and net one. As searches both arguments of the outer Errorf.
  Error wrapped = Errorf("outer: {} / {}", Errorf("x: {}", api), net);

  const auto* g = As<DNSNotFoundError>(wrapped);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->host(), "bigquery.example");
  const auto* n = As<NetOpError>(wrapped);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->errno_value(), ECONNREFUSED);
  EXPECT_EQ(As<TLSVerificationError>(wrapped), nullptr);

  Error src = MakeError<SourceError>("downstream", wrapped);
  // SourceError adds a source tag without changing the message. As still finds it after another
  // Wrap and still reaches the DNS error inside it.
  EXPECT_EQ(src.message(), wrapped.message());
  ASSERT_NE(As<SourceError>(Wrap(src, "again")), nullptr);
  EXPECT_EQ(As<SourceError>(src)->source(), "downstream");
  EXPECT_NE(As<DNSNotFoundError>(src), nullptr);
}

TEST(ErrorTest, TimeoutsAreRecognised) {
  // kDeadlineExceeded, a TimeoutError and a NetOpError with ETIMEDOUT all count as timeouts.
  // Wrapped cancellation does not.
  EXPECT_TRUE(IsTimeout(Wrap(kDeadlineExceeded, "wait")));
  EXPECT_TRUE(IsTimeout(MakeError<TimeoutError>("i/o timeout")));
  EXPECT_TRUE(IsTimeout(MakeError<NetOpError>("read", "", ETIMEDOUT, "")));
  EXPECT_FALSE(IsTimeout(Wrap(kCanceled, "wait")));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Failf("odd value {}", v);
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odd value 3");
}

}  // namespace
}  // namespace vbq

namespace vbq {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Failf("{} is odd", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // Each macro unpacks the value or returns the error at once. Quarter(6): the first Half gives 3,
  // then Half(3) fails with "3 is odd" and the function returns that error.
  VBQ_ASSIGN_OR_RETURN(int h, Half(v));
  VBQ_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

Error CheckQuarter(int v) {
  VBQ_RETURN_IF_ERROR(Quarter(v));
  // When v is 100 or less the ternary yields an empty Error, which the macro lets through.
  VBQ_RETURN_IF_ERROR(v > 100 ? Errorf("{} is too large", v) : Error());
  return {};
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(*Quarter(12), 3);
  EXPECT_EQ(Quarter(6).error().message(), "3 is odd");
  EXPECT_TRUE(CheckQuarter(8).ok());
  // Half(10) is 5 and Half(5) fails. For 104 the halving passes (52, then 26), so the size check
  // gives the error.
  EXPECT_EQ(CheckQuarter(10).message(), "5 is odd");
  EXPECT_EQ(CheckQuarter(104).message(), "104 is too large");
  // Fail keeps the given sentinel in the chain, so Is still matches kEOF.
  Error failed = Fail(kEOF);
  EXPECT_TRUE(Is(failed, kEOF));
}

}  // namespace
}  // namespace vbq
