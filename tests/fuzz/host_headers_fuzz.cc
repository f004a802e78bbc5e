// Fuzz target for what the host hands over as text: RFC 3339 instants, the
// request header map, the forwarding of its headers into a query's
// connection arguments, and the time range's epoch milliseconds. Input:
// instant \0 connection arguments \0 "from,to" \0 then header key \0 value
// pairs.
//
// Holds: no crash and no undefined behaviour; a parsed instant prints and
// reads back as itself (to the millisecond) and its offset was digits; a
// time range keeps its instants exactly for years 1 to 9999 and its order
// always; canonical header names are stable; forwarded headers come only
// from "http_" keys or the three pass-through names, with their values;
// each one can be deleted; forwarding headers into an object keeps its
// other members and reads back as exactly those headers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "bigquery/settings.h"
#include "fuzz_util.h"
#include "model/headers.h"
#include "sql/query.h"

namespace {

namespace json = vbq::json;
namespace model = vbq::model;
using vbq::fuzz::ValidUTF8;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void CheckInstant(std::string_view text) {
  auto t = vbq::ParseRFC3339(text);
  if (!t) return;
  if (text.back() != 'Z' && text.back() != 'z') {
    std::string_view off = text.substr(text.size() - 6);
    FUZZ_CHECK(IsDigit(off[1]) && IsDigit(off[2]) && IsDigit(off[4]) && IsDigit(off[5]));
  }
  // Printing takes the system clock's nanoseconds: instants it can hold
  // print and read back to the millisecond.
  using namespace std::chrono;
  if (*t <= sys_days{1678y / 1 / 1} || *t >= sys_days{2262y / 1 / 1}) return;
  const std::string printed = vbq::FormatRFC3339Millis(system_clock::time_point(*t));
  auto back = vbq::ParseRFC3339(printed);
  FUZZ_CHECK(back.has_value() && *back == floor<milliseconds>(*t));
}

// The host's time range: epoch milliseconds, written "from,to".
void CheckTimeRange(std::string_view text) {
  using namespace std::chrono;
  const std::string s(text);
  char* end = nullptr;
  const long long from = std::strtoll(s.c_str(), &end, 10);
  const long long to = *end == ',' ? std::strtoll(end + 1, nullptr, 10) : from;
  const model::TimeRange r{model::FromEpochMillis(from), model::FromEpochMillis(to)};
  // Every instant of BigQuery's years 1 to 9999 is kept exactly; beyond,
  // the order is still kept (nothing wraps around).
  constexpr long long kYear1 = -62135596800000, kYear10000 = 253402300800000;
  for (auto [ms, tp] : {std::pair{from, r.from}, std::pair{to, r.to}}) {
    if (ms >= kYear1 && ms < kYear10000) FUZZ_CHECK(duration_cast<milliseconds>(tp.time_since_epoch()).count() == ms);
  }
  FUZZ_CHECK((from <= to) == (r.from <= r.to) || r.from == r.to);
  FUZZ_CHECK((r.Duration().count() >= 0) == (r.from <= r.to));
}

void CheckCanonical(std::string_view name) {
  const std::string c = model::CanonicalHeaderKey(name);
  FUZZ_CHECK(c.size() == name.size());
  FUZZ_CHECK(json::EqualFold(c, name));
  FUZZ_CHECK(model::CanonicalHeaderKey(c) == c);
}

bool PassThrough(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie";
}

void CheckHeaderMap(const model::RequestHeaders& headers, const model::HTTPHeader& forwarded) {
  // Every forwarded header comes from a key that names it, with its value.
  for (const auto& [name, values] : forwarded) {
    FUZZ_CHECK(model::CanonicalHeaderKey(name) == name && values.size() == 1);
    bool found = false;
    for (const auto& [key, value] : headers) {
      const std::string canonical = model::CanonicalHeaderKey(key);
      const bool names_it = (PassThrough(canonical) && canonical == name) ||
                            (key.starts_with("http_") && model::CanonicalHeaderKey(key.substr(5)) == name);
      found = found || (names_it && value == values[0]);
    }
    FUZZ_CHECK(found);
    FUZZ_CHECK(model::GetHTTPHeader(headers, name) == values[0]);
    model::RequestHeaders copy = headers;
    model::DeleteHTTPHeader(copy, name);
    FUZZ_CHECK(copy.size() + 1 == headers.size());
  }
  // And every key that names a header forwards one.
  for (const auto& [key, value] : headers) {
    const std::string canonical = model::CanonicalHeaderKey(key);
    if (PassThrough(canonical)) FUZZ_CHECK(forwarded.contains(canonical));
    if (key.starts_with("http_")) FUZZ_CHECK(forwarded.contains(model::CanonicalHeaderKey(key.substr(5))));
  }
  // Resource requests keep every value.
  model::ResourceHeaders resource;
  size_t values = 0;
  for (const auto& [key, value] : headers) {
    resource[key] = {value, value};
    values += 2;
  }
  size_t merged = 0;
  for (const auto& [name, list] : model::GetHTTPHeaders(resource)) merged += list.size();
  FUZZ_CHECK(merged == values);
}

bool AllValidUTF8(const model::HTTPHeader& h) {
  for (const auto& [name, values] : h) {
    if (!ValidUTF8(name)) return false;
    for (const auto& v : values) {
      if (!ValidUTF8(v)) return false;
    }
  }
  return true;
}

void CheckApplyHeaders(std::string_view args, const model::HTTPHeader& forwarded) {
  vbq::sql::Query q;
  if (!args.empty()) q.connection_args = std::string(args);
  const std::optional<std::string> before = q.connection_args;
  vbq::sql::ApplyHeaders(q, forwarded);

  // Connection arguments are always JSON (the exact text of a member of the
  // query's JSON); anything else only has to be survived.
  auto orig = json::Parse(before.value_or("{}"));
  if (!orig) return;
  if (!orig->is_object()) {
    FUZZ_CHECK(q.connection_args == before);
    return;
  }
  FUZZ_CHECK(q.connection_args.has_value());
  auto now = json::Parse(*q.connection_args);
  FUZZ_CHECK(now && now->is_object());
  for (const auto& [key, value] : orig->items()) {
    if (key == "vantora-http-headers") continue;
    FUZZ_CHECK(now->contains(key) && (*now)[key] == value);
  }
  const json::Json* h = json::Find(*now, "vantora-http-headers");
  FUZZ_CHECK(h != nullptr && h->is_object());
  // Names that are not UTF-8 may meet once the writer has replaced their
  // bad bytes.
  if (AllValidUTF8(forwarded)) FUZZ_CHECK(h->size() == forwarded.size());

  auto parsed = vbq::bigquery::ParseConnectionArgs(*q.connection_args);
  if (vbq::bigquery::ParseConnectionArgs(before).has_value()) FUZZ_CHECK(parsed.has_value());
  if (parsed && AllValidUTF8(forwarded)) FUZZ_CHECK(parsed->headers == forwarded);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vbq::fuzz::QuietDefaultLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  auto parts = vbq::fuzz::SplitNul(vbq::fuzz::AsText(data, size), 64);
  CheckInstant(parts[0]);
  if (parts.size() > 2) CheckTimeRange(parts[2]);

  model::RequestHeaders headers;
  for (size_t i = 3; i < parts.size(); i += 2) {
    CheckCanonical(parts[i]);
    headers[std::string(parts[i])] = i + 1 < parts.size() ? std::string(parts[i + 1]) : "";
  }
  const model::HTTPHeader forwarded = model::GetHTTPHeaders(headers);
  CheckHeaderMap(headers, forwarded);
  CheckApplyHeaders(parts.size() > 1 ? parts[1] : std::string_view(), forwarded);
  return 0;
}
