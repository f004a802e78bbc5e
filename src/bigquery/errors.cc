/*
 * Sorts connection failures into short category texts and marks query failures by where they came
 * from. CategorizeConnectionError tries known sentinel errors first, then typed errors from the
 * Google API and OAuth2 layers, then TLS, dial and DNS errors, and last the lower-cased message
 * text. The first match wins, so the order of the checks decides between categories.
 * WrapCategorizedConnectionError logs that category and puts it in front of the error.
 * MutateQueryError tags errors as downstream or plugin.
 */
#include "bigquery/errors.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "googleapi/errors.h"
#include "model/error_source.h"
#include "sql/db_query.h"

namespace vbq::bigquery {
namespace {

// Exact codes are tried before the ranges, so 404 gives config and 504 gives timeout, while an
// unlisted 418 falls to auth and 507 to server; codes under 400 give unknown.
std::string_view CategoryOfStatus(int code) {
  if (code == 401 || code == 403) return kCategoryAuth;
  if (code == 408 || code == 504) return kCategoryTimeout;
  if (code == 429 || code == 502 || code == 503) return kCategoryServer;
  if (code == 400 || code == 404 || code == 409) return kCategoryConfig;
  if (code >= 500) return kCategoryServer;
  if (code >= 400) return kCategoryAuth;
  return kCategoryUnknown;
}

// A plain case-sensitive substring search; callers pass lower-cased text, so every needle must be
// lower-case.
template <size_t N>
bool ContainsAny(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Reshaping failures caused by the data a query returned (not by the
// plugin); they are made where the frame is reshaped, so they are known by
// their text.
constexpr std::array<std::string_view, 2> kDataShapeErrors = {
    "unable to process the data to wide series because input has null time values, make sure all time values are "
    "not null",
    "unable to process the data because it is not sorted in ascending order by time, please updated your query to "
    "sort the data by time if possible",
};

}  // namespace

const Error kErrServiceEndpointNotAllowed = Error::New("service endpoint not allowed");

ConnectionErrorCategory CategorizeConnectionError(const Error& err) {
  if (err.ok()) return "";
  if (Is(err, kErrServiceEndpointNotAllowed)) return std::string(kCategoryConfig);
  // Cancellation and an exceeded deadline both count as timeout.
  if (Is(err, kCanceled) || Is(err, kDeadlineExceeded)) return std::string(kCategoryTimeout);
  if (const auto* api = As<googleapi::GoogleAPIError>(err)) return std::string(CategoryOfStatus(api->code()));
  if (const auto* oauth = As<googleapi::OAuth2RetrieveError>(err)) {
    // Status 0: the token endpoint gave no HTTP answer.
    if (oauth->status() == 0) return std::string(kCategoryAuth);
    // Only timeout and server are kept from the token endpoint's status; anything else is an auth
    // failure, so a 400 (config in CategoryOfStatus) becomes auth while a 503 stays server.
    std::string_view c = CategoryOfStatus(oauth->status());
    return std::string(c == kCategoryTimeout || c == kCategoryServer ? c : kCategoryAuth);
  }
  if (As<TLSVerificationError>(err) != nullptr) return std::string(kCategoryTLS);
  // Only failed dials count as network; other operations fall through to the text checks.
  if (const auto* net = As<NetOpError>(err); net != nullptr && net->op() == "dial") {
    return std::string(kCategoryNetwork);
  }
  if (As<DNSNotFoundError>(err) != nullptr) return std::string(kCategoryNetwork);

  // Lower-cased so the needles match any capitalisation; config is tried before TLS, timeout and
  // network, so a message holding both "private key" and "timeout" is config.
  std::string text(err.message());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 6> kConfig = {
      "does not use a token provider", "requires workloadidentitypoolprovider",  "missing authentication details",
      "could not unmarshal",           "failed to retrieve default gce project", "private key"};
  static constexpr std::array<std::string_view, 3> kTLS = {"tls:", "x509:", "certificate"};
  static constexpr std::array<std::string_view, 2> kTimeout = {"timeout", "deadline exceeded"};
  static constexpr std::array<std::string_view, 4> kNetwork = {"connection refused", "no such host",
                                                               "network is unreachable", "connection reset by peer"};
  if (ContainsAny(text, kConfig)) return std::string(kCategoryConfig);
  if (ContainsAny(text, kTLS)) return std::string(kCategoryTLS);
  if (ContainsAny(text, kTimeout)) return std::string(kCategoryTimeout);
  if (ContainsAny(text, kNetwork)) return std::string(kCategoryNetwork);
  return std::string(kCategoryUnknown);
}

Error WrapCategorizedConnectionError(const log::Logger& logger, const Error& err) {
  const ConnectionErrorCategory category = CategorizeConnectionError(err);
  logger.Warn("BigQuery connection failed", {"category", category});
  return Errorf("[{}] {}", category, err);
}

Error MutateQueryError(const Error& err) {
  // Data-shape errors are matched by their exact message, not by substring, on any error that Walk
  // visits in the chain.
  const bool downstream =
      Is(err, sql::kErrQuery) || Walk(err, [](const Error& e) {
        return std::find(kDataShapeErrors.begin(), kDataShapeErrors.end(), e.message()) != kDataShapeErrors.end();
      });
  return model::ErrorWithSource(std::string(downstream ? model::kSourceDownstream : model::kSourcePlugin), err);
}

}  // namespace vbq::bigquery
