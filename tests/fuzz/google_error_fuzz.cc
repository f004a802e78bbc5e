// Fuzz target for Google error envelopes. Input: two bytes of HTTP status,
// then the answer's body.
//
// Holds: no crash; the result is always a GoogleAPIError (also found
// through a wrapper) keeping the whole body; its code is the envelope's when
// that is an integer that fits, the HTTP status otherwise; its details are
// JSON; its text is the conventional one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz_util.h"
#include "googleapi/errors.h"

namespace {

namespace json = vbq::json;
using vbq::googleapi::GoogleAPIError;

// The envelope's "error" object, when the body has one.
const json::Json* Envelope(const json::Json& doc) {
  if (!doc.is_object()) return nullptr;
  const json::Json* e = json::Find(doc, "error");
  return e != nullptr && e->is_object() ? e : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int status = (data[0] | (data[1] << 8)) % 1000;
  const std::string body(vbq::fuzz::AsText(data + 2, size - 2));

  const vbq::Error err = vbq::googleapi::ErrorFromResponse(status, body);
  FUZZ_CHECK(!err.ok());
  const auto* api = vbq::As<GoogleAPIError>(vbq::Errorf("wrapped: {}", err));
  FUZZ_CHECK(api != nullptr);
  FUZZ_CHECK(api->body() == body);
  FUZZ_CHECK(api->message().starts_with("googleapi: "));

  int want = status;
  size_t listed = 0;
  if (auto doc = json::Parse(body)) {
    if (const json::Json* e = Envelope(*doc)) {
      if (const json::Json* c = json::Find(*e, "code"); c != nullptr && c->is_number_integer()) {
        int code = 0;
        if (json::IntegerOf(*c, &code)) want = code;
      }
      if (const json::Json* list = json::Find(*e, "errors"); list != nullptr && list->is_array()) {
        for (const auto& item : *list) listed += item.is_object();
      }
    }
  }
  FUZZ_CHECK(api->code() == want);
  FUZZ_CHECK(api->errors().size() == listed);
  if (!api->details_json().empty()) FUZZ_CHECK(json::Parse(api->details_json()).has_value());
  if (api->api_message().empty() && api->errors().empty()) {
    FUZZ_CHECK(api->message().ends_with(body));
  } else {
    FUZZ_CHECK(
        api->message().starts_with("googleapi: Error " + std::to_string(api->code()) + ": " + api->api_message()));
  }
  return 0;
}
