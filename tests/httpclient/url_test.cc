#include "httpclient/url.h"

#include <gtest/gtest.h>

namespace vbq::httpclient {
namespace {

TEST(URLTest, ParsedWithSchemeAndHostInLowerCase) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* port;
    const char* effective_port;
    const char* path;
    bool userinfo;
  };
  const Case cases[] = {
      {"https://bigquery.googleapis.com/bigquery/v2?x=1", "https", "bigquery.googleapis.com", "", "443", "/bigquery/v2",
       false},
      {"HTTP://LocalHost:8086", "http", "localhost", "8086", "8086", "/", false},
      {"http://u:pw@[::1]:9/p", "http", "[::1]", "9", "9", "/p", true},
      {"socks5://proxy.example:1080", "socks5", "proxy.example", "1080", "1080", "/", false},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.ok()) << c.raw << ": " << u.error().str();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->port, c.port) << c.raw;
    EXPECT_EQ(u->EffectivePort(), c.effective_port) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->has_userinfo(), c.userinfo) << c.raw;
  }
  for (const char* bad : {"", "not a url", "bigquery.googleapis.com/x", "http://exa mple.com/"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
}

TEST(URLTest, RedactionNeverKeepsAPassword) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"https://bigquery.googleapis.com/x?y=1", "https://bigquery.googleapis.com/x?y=1"},  // as written
      {"https://u:secret-pw@bigquery.googleapis.com/x", "https://bigquery.googleapis.com/x"},
      {"http://:secret-pw@127.0.0.1:8086", "http://127.0.0.1:8086/"},
      {"http://u:secret pw@bad host/x", "http://bad host/x"},  // does not parse
      {"no scheme u:pw@host", "no scheme u:pw@host"},
      {"https://host/path@with-at", "https://host/path@with-at"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactedURL(c.raw), c.want) << c.raw;
  EXPECT_EQ(NormalizeScheme("HTTPS://BigQuery.GoogleAPIs.com/V2"), "https://BigQuery.GoogleAPIs.com/V2");
  EXPECT_EQ(NormalizeScheme("no-scheme"), "no-scheme");
}

}  // namespace
}  // namespace vbq::httpclient
