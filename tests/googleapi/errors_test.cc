/*
 * Checks that ErrorFromResponse turns an HTTP status and a body into a GoogleAPIError that As can
 * still find after the error is wrapped. Each table row gives the code, message text, count of
 * errors items, raw details JSON and unchanged body it expects. A last check reads the fields of
 * the single item in the first row.
 */
#include "googleapi/errors.h"

#include <gtest/gtest.h>

namespace vbq::googleapi {
namespace {

TEST(GoogleAPIErrorTest, ReadFromAnswers) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    int code;
    const char* text;
    size_t items;
    const char* details;
  };
  // The envelope's code beats the HTTP status, so 400 becomes 403, but only when it fits an int:
  // 4294967700 and -4294966896 fall back to the status, 500 and 502. A body with no object under
  // error keeps the status and quotes the whole body in the message.
  const Case cases[] = {
      {"envelope", 404,
       R"({"error":{"code":404,"message":"Not found: Dataset p:d","errors":[{"reason":"notFound","message":"m",)"
       R"("domain":"global","location":"q","locationType":"parameter"}],"details":[{"@type":"t"}]}})",
       404, "googleapi: Error 404: Not found: Dataset p:d, notFound", 1, R"([{"@type":"t"}])"},
      {"code from the envelope", 400, R"({"error":{"code":403,"message":"denied"}})", 403,
       "googleapi: Error 403: denied", 0, ""},
      {"null details", 500, R"({"error":{"code":500,"message":"boom","details":null}})", 500,
       "googleapi: Error 500: boom", 0, ""},
      {"no envelope", 502, "<html>bad gateway</html>", 502,
       "googleapi: got HTTP response code 502 with body: <html>bad gateway</html>", 0, ""},
      {"code out of range", 500, R"({"error":{"code":4294967700,"message":"boom"}})", 500, "googleapi: Error 500: boom",
       0, ""},
      {"negative code out of range", 502, R"({"error":{"code":-4294966896,"message":"boom"}})", 502,
       "googleapi: Error 502: boom", 0, ""},
      {"error not an object", 503, R"({"error":"unavailable"})", 503,
       R"(googleapi: got HTTP response code 503 with body: {"error":"unavailable"})", 0, ""},
  };
  for (const Case& c : cases) {
    Error err = ErrorFromResponse(c.status, c.body);
    // Wrapping with Errorf shows that As finds the API error through a wrapper, not just at the
    // top level.
    const auto* api = As<GoogleAPIError>(Errorf("wrapped: {}", err));
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->code(), c.code) << c.name;
    EXPECT_EQ(api->message(), c.text) << c.name;
    EXPECT_EQ(api->errors().size(), c.items) << c.name;
    // A null or absent details array gives an empty string, not the text null.
    EXPECT_EQ(api->details_json(), c.details) << c.name;
    EXPECT_EQ(api->body(), c.body) << c.name;
  }
  const Error first = ErrorFromResponse(404, cases[0].body);
  const auto* api = As<GoogleAPIError>(first);
  ASSERT_EQ(api->errors().size(), 1u);
  EXPECT_EQ(api->errors()[0].location_type, "parameter");
  EXPECT_EQ(api->errors()[0].domain, "global");
}

}  // namespace
}  // namespace vbq::googleapi
