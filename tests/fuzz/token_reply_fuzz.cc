// Fuzz target for token endpoint answers. Input: one byte of 2xx status,
// then the answer's body.
//
// Holds: no crash and no undefined behaviour; a refused answer is an
// OAuth2RetrieveError with the status and one of the fixed texts (never the
// body, which may hold a token); an accepted one has the body's token, a
// token type, and an expiry (when given) in the future and never before
// what was asked for, so the token reads as valid now.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz_util.h"
#include "googleapi/errors.h"
#include "googleauth/credentials.h"
#include "googleauth/google_http.h"

namespace {

namespace json = vbq::json;
namespace ga = vbq::googleauth;
constexpr std::string_view kPrefix = "oauth2: cannot fetch token";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ga::internal::HttpReply reply;
  reply.status = 200 + data[0] % 100;
  reply.body = std::string(vbq::fuzz::AsText(data + 1, size - 1));

  const auto before = ga::WallClock::now();
  auto token = ga::internal::ParseTokenReply(kPrefix, reply);
  if (!token) {
    const auto* e = vbq::As<vbq::googleapi::OAuth2RetrieveError>(token.error());
    FUZZ_CHECK(e != nullptr && e->status() == reply.status && e->body().empty());
    const std::string text(e->message());
    FUZZ_CHECK(text == std::string(kPrefix) + ": malformed token reply" ||
               text == "oauth2: server response missing access_token");
    return 0;
  }
  auto doc = json::Parse(reply.body);
  FUZZ_CHECK(doc && doc->is_object());
  const json::Json* access = json::Find(*doc, "access_token");
  FUZZ_CHECK(access != nullptr && access->is_string() && access->get<std::string>() == token->access_token);
  FUZZ_CHECK(!token->access_token.empty() && !token->token_type.empty());
  if (token->expiry) FUZZ_CHECK(*token->expiry > before);
  FUZZ_CHECK(token->Valid(before));
  return 0;
}
