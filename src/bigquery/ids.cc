/*
 * Validates location and project id texts byte by byte against ASCII character classes. Empty
 * input is accepted as the default. Anything else that fails gets a downstream error showing the
 * value quoted, or only its length when it is long.
 */
#include "bigquery/ids.h"

#include "model/error_source.h"

namespace vbq::bigquery {
namespace {

// ASCII ranges only, so any non-ASCII byte fails the checks.
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Letter(char c) { return Lower(c) || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Short values are shown; long ones only by their length.
std::string Shown(std::string_view v) {
  // A value of 101 bytes reads "of 101 bytes" instead of being echoed.
  return v.size() <= 100 ? fmt::format("{:?}", v) : fmt::format("of {} bytes", v.size());
}

}  // namespace

Error CheckLocation(std::string_view location) {
  if (location.empty()) return {};
  // "us-central1" passes, while "1us" fails on its first character.
  bool ok = location.size() <= kMaxLocationLength && Letter(location[0]);
  for (char c : location) ok = ok && (Letter(c) || Digit(c) || c == '-');
  if (ok) return {};
  return model::DownstreamErrorf(
      "invalid location {}: a BigQuery location is a letter followed by letters, digits and \"-\", "
      "at most {} characters",
      Shown(location), kMaxLocationLength);
}

Error CheckProjectId(std::string_view project) {
  if (project.empty()) return {};
  std::string_view id = project;
  bool ok = true;
  // The last colon splits, so "example.com:my-project" gives domain "example.com" and id
  // "my-project"; an earlier colon stays in the domain and fails its character check.
  if (size_t colon = project.rfind(':'); colon != std::string_view::npos) {
    std::string_view domain = project.substr(0, colon);
    id = project.substr(colon + 1);
    ok = !domain.empty() && domain.size() <= kMaxProjectDomainLength && domain.front() != '.' &&
         domain.front() != '-';
    for (char c : domain) ok = ok && (Letter(c) || Digit(c) || c == '.' || c == '-');
  }
  // The id part must start with a lower-case letter and not end with "-", even when a domain
  // precedes it.
  ok = ok && !id.empty() && id.size() <= kMaxProjectIdLength && Lower(id.front()) && id.back() != '-';
  for (char c : id) ok = ok && (Lower(c) || Digit(c) || c == '-');
  if (ok) return {};
  return model::DownstreamErrorf(
      "invalid project id {}: a project id is lower-case letters, digits and \"-\", starting with a letter, "
      "at most {} characters, optionally after a domain and a colon",
      Shown(project), kMaxProjectIdLength);
}

}  // namespace vbq::bigquery
