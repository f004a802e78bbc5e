/*
 * Formats Google API errors into a single message and reads the JSON error envelope of a failed
 * reply into a GoogleAPIError. Fields that are missing or of the wrong type keep their defaults,
 * and without any message or error list the message falls back to quoting the HTTP status and raw
 * body.
 */
#include "googleapi/errors.h"

#include <fmt/format.h>

#include "base/json.h"

namespace vbq::googleapi {

GoogleAPIError::GoogleAPIError(int code, std::string message, std::vector<GoogleErrorItem> errors,
                               std::string details_json, std::string body)
    : code_(code),
      message_(std::move(message)),
      errors_(std::move(errors)),
      details_json_(std::move(details_json)),
      body_(std::move(body)) {
  // The conventional text: "googleapi: Error 404: Not found, notFound".
  text_ = fmt::format("googleapi: Error {}: {}", code_, message_);
  // Only the first item's reason is added, and only when it is not empty.
  if (!errors_.empty() && !errors_[0].reason.empty()) text_ += ", " + errors_[0].reason;
  // This replaces the text formed above, so a reply with neither a message nor errors shows its
  // body instead.
  if (message_.empty() && errors_.empty()) {
    text_ = fmt::format("googleapi: got HTTP response code {} with body: {}", code_, body_);
  }
}

// A body that is not JSON, or that has no "error" object, keeps the HTTP status and leaves the
// message and items empty, which selects the body-quoting text in the constructor.
Error ErrorFromResponse(int status, std::string_view body) {
  int code = status;
  std::string message;
  std::vector<GoogleErrorItem> items;
  std::string details;
  if (auto doc = json::Parse(body); doc && doc->is_object()) {
    const json::Json* err = json::Find(*doc, "error");
    if (err != nullptr && err->is_object()) {
      // A code that does not fit keeps the HTTP status rather than wrapping
      // into another (4294967700 would read as 404).
      int envelope_code = 0;
      if (const auto* c = json::Find(*err, "code");
          c && c->is_number_integer() && json::IntegerOf(*c, &envelope_code)) {
        code = envelope_code;
      }
      if (const auto* m = json::Find(*err, "message"); m && m->is_string()) message = m->get<std::string>();
      if (const auto* list = json::Find(*err, "errors"); list && list->is_array()) {
        for (const auto& e : *list) {
          // List entries that are not objects are skipped, not rejected.
          if (!e.is_object()) continue;
          GoogleErrorItem item;
          json::ObjectReader r(e);
          r.Read("reason", &item.reason)
              .Read("message", &item.message)
              .Read("domain", &item.domain)
              .Read("location", &item.location)
              .Read("locationType", &item.location_type);
          items.push_back(std::move(item));
        }
      }
      // Any non-null details value is kept as compact JSON text, whether it is an array or an
      // object.
      if (const auto* d = json::Find(*err, "details"); d && !d->is_null()) details = d->dump();
    }
  }
  return MakeError<GoogleAPIError>(code, std::move(message), std::move(items), std::move(details), std::string(body));
}

}  // namespace vbq::googleapi
