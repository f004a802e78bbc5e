#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace vbq {
namespace {

const Error kQuerying = Error::New("error querying the database");

TEST(ErrorTest, SentinelFoundThroughWrapsAndJoins) {
  Error inner = Errorf("job failed: {}", kQuerying);
  Error joined = Join({Error::New("first"), inner});
  Error outer = Wrap(Errorf("task {}: {}", 3, joined), "query A");

  EXPECT_TRUE(Is(outer, kQuerying));
  EXPECT_FALSE(Is(outer, kCanceled));
  EXPECT_EQ(outer.message(), "query A: task 3: first\njob failed: error querying the database");
  // A new error with the same text is not the sentinel.
  EXPECT_FALSE(Is(outer, Error::New("error querying the database")));
}

TEST(ErrorTest, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Wrap(ok, "prefix").ok());
  EXPECT_TRUE(Join({Error(), Error()}).ok());
  EXPECT_EQ(Join({Error(), kEOF}).message(), "EOF");
  EXPECT_EQ(fmt::format("{}", ok), "<nil>");
}

TEST(ErrorTest, KindsFoundWithAs) {
  Error api = MakeError<GoogleAPIError>(404, "Not found: Dataset p:d", std::vector<GoogleErrorItem>{{.reason = "notFound"}},
                                        "", "{}");
  Error net = MakeError<NetOpError>("dial", "127.0.0.1:1", ECONNREFUSED, "");
  Error wrapped = Errorf("outer: {} / {}", Errorf("x: {}", api), net);

  const auto* g = As<GoogleAPIError>(wrapped);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->code(), 404);
  EXPECT_EQ(g->message(), "googleapi: Error 404: Not found: Dataset p:d, notFound");
  const auto* n = As<NetOpError>(wrapped);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->errno_value(), ECONNREFUSED);
  EXPECT_EQ(As<DNSNotFoundError>(wrapped), nullptr);

  Error src = MakeError<SourceError>("downstream", wrapped);
  EXPECT_EQ(src.message(), wrapped.message());
  ASSERT_NE(As<SourceError>(Wrap(src, "again")), nullptr);
  EXPECT_EQ(As<SourceError>(src)->source(), "downstream");
  EXPECT_NE(As<GoogleAPIError>(src), nullptr);
}

TEST(ErrorTest, TimeoutsAreRecognised) {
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
