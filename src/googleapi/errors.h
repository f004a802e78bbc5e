// The error kinds of Google's services, and the reading of their error
// envelope: {"error": {"code", "message", "errors": [...], "details"}}.
// Shared by the credential flows and the BigQuery clients.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vbq::googleapi {

// One entry of a Google API error's "errors" list.
struct GoogleErrorItem {
  std::string reason;
  std::string message;
  std::string domain;
  std::string location;
  std::string location_type;
};

// A Google API error envelope.
class GoogleAPIError final : public ErrorNode {
 public:
  GoogleAPIError(int code, std::string message, std::vector<GoogleErrorItem> errors, std::string details_json,
                 std::string body);
  std::string_view message() const override { return text_; }
  int code() const { return code_; }
  const std::string& api_message() const { return message_; }
  const std::vector<GoogleErrorItem>& errors() const { return errors_; }
  // The "details" member as JSON text ("" when absent or null).
  const std::string& details_json() const { return details_json_; }
  const std::string& body() const { return body_; }

 private:
  int code_;
  std::string message_;
  std::vector<GoogleErrorItem> errors_;
  std::string details_json_;
  std::string body_;
  std::string text_;
};

// An OAuth2 token endpoint that refused to issue a token.
class OAuth2RetrieveError final : public ErrorNode {
 public:
  OAuth2RetrieveError(int status, std::string body, std::string message)
      : status_(status), body_(std::move(body)), message_(std::move(message)) {}
  std::string_view message() const override { return message_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
  std::string message_;
};

// A GoogleAPIError from a non-2xx answer: the envelope's code, message,
// errors and details; the HTTP status and raw body when there is no
// envelope.
Error ErrorFromResponse(int status, std::string_view body);

}  // namespace vbq::googleapi
