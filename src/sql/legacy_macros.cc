/*
 * Expands $__name macros over a query's SQL in repeated passes, one pass per macro name, longest
 * name first. For each name, FindMatches collects the occurrences and their top-level
 * comma-separated arguments. The handler from the merged table turns each match into text, and
 * ReplaceAll substitutes that text for every copy of the matched span. The defaults handle
 * intervals, RFC 3339 time bounds, date-part groups and the query's table and column.
 */
#include "sql/legacy_macros.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <vector>

#include "base/result.h"
#include "sql/interval.h"

namespace vbq::sql {

const Error kErrUnexpectedNumberOfArguments = Error::New("unexpected number of arguments");
const Error kErrMissingCloseBracket = Error::New("failed to parse macro arguments (missing close bracket?)");

namespace {

std::string RFC3339(model::TimePoint t) {
  // Times are truncated to whole seconds and printed with a Z suffix.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

Error ExpectOne(std::span<const std::string> args) {
  if (args.size() == 1) return {};
  return Errorf("{}: expected 1 argument, received {}", kErrUnexpectedNumberOfArguments, args.size());
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

struct Match {
  std::string full;  // prefix, name and any parenthesised arguments
  std::vector<std::string> args;
};

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every "$__name" ending at a word boundary in text, with its arguments.
Result<std::vector<Match>> FindMatches(std::string_view text, std::string_view name) {
  const std::string needle = "$__" + std::string(name);
  std::vector<Match> out;
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string_view::npos) {
    size_t start = pos;
    size_t end = start + needle.size();
    // A word character after the name means a longer name, so $__time is not matched inside
    // $__timeFilter; names that end in a non-word character skip this test.
    if (end < text.size() && IsWordChar(text[end]) && !name.empty() && IsWordChar(name.back())) {
      pos = end;
      continue;
    }
    Match match;
    if (end < text.size() && text[end] == '(') {
      // The scan starts on the opening parenthesis, so depth is 1 inside the list; only commas at
      // depth 1 split arguments, and quotes get no special treatment.
      int depth = 0;
      size_t arg_start = end + 1;
      size_t i = end;
      bool closed = false;
      for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (--depth == 0) {
            // An empty list such as $__timeFrom() yields one empty argument, not none.
            match.args.emplace_back(Trim(text.substr(arg_start, i - arg_start)));
            closed = true;
            break;
          }
        } else if (c == ',' && depth == 1) {
          match.args.emplace_back(Trim(text.substr(arg_start, i - arg_start)));
          arg_start = i + 1;
        }
      }
      if (!closed) return Fail(kErrMissingCloseBracket);
      end = i + 1;
    }
    match.full.assign(text.substr(start, end - start));
    out.push_back(std::move(match));
    pos = end;
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(text, pos, at - pos);
    out.append(to);
  }
  // pos stays 0 only when from never occurred, which leaves text untouched.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

sql::Macros MakeDefaults() {
  sql::Macros m;
  m["interval"] = [](const Query& q, std::span<const std::string>) -> Result<std::string> {
    return FormatInterval(q.interval);
  };
  m["interval_ms"] = [](const Query& q, std::span<const std::string>) -> Result<std::string> {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(q.interval).count());
  };
  m["timeFilter"] = [](const Query& q, std::span<const std::string> a) -> Result<std::string> {
    if (Error e = ExpectOne(a); !e.ok()) return Fail(e);
    return fmt::format("{} >= '{}' AND {} <= '{}'", a[0], RFC3339(q.time_range.from), a[0], RFC3339(q.time_range.to));
  };
  m["timeFrom"] = [](const Query& q, std::span<const std::string> a) -> Result<std::string> {
    if (Error e = ExpectOne(a); !e.ok()) return Fail(e);
    return fmt::format("{} >= '{}'", a[0], RFC3339(q.time_range.from));
  };
  m["timeTo"] = [](const Query& q, std::span<const std::string> a) -> Result<std::string> {
    if (Error e = ExpectOne(a); !e.ok()) return Fail(e);
    return fmt::format("{} <= '{}'", a[0], RFC3339(q.time_range.to));
  };
  m["timeGroup"] = [](const Query&, std::span<const std::string> a) -> Result<std::string> {
    if (a.size() != 2) {
      return Fail(Errorf("{}: expected 2 arguments, received {}", kErrUnexpectedNumberOfArguments, a.size()));
    }
    static constexpr std::string_view kParts[] = {"minute", "hour", "day", "month", "year"};
    auto it = std::find(std::begin(kParts), std::end(kParts), a[1]);
    // An unknown part name yields an empty string rather than an error.
    if (it == std::end(kParts)) return std::string();
    std::string out;
    for (; it != std::end(kParts); ++it) {
      // Parts run from the named one up to year: ts and day give datepart(day, ts),datepart(month,
      // ts),datepart(year, ts).
      out += fmt::format("datepart({}, {})", *it, a[0]);
      if (*it != "year") out.push_back(',');
    }
    return out;
  };
  m["table"] = [](const Query& q, std::span<const std::string>) -> Result<std::string> { return q.table; };
  m["column"] = [](const Query& q, std::span<const std::string>) -> Result<std::string> { return q.column; };
  return m;
}

}  // namespace

const sql::Macros& DefaultLegacyMacros() {
  // Built once on first use and shared by every later call.
  static const sql::Macros defaults = MakeDefaults();
  return defaults;
}

std::pair<std::string, Error> Interpolate(const Query& query, const sql::Macros& macros) {
  // Without the marker there is nothing to expand, so the SQL is returned as is.
  if (query.raw_sql.find("$__") == std::string::npos) return {query.raw_sql, Error()};
  sql::Macros merged = DefaultLegacyMacros();
  // Driver entries replace defaults that have the same name.
  for (const auto& [k, v] : macros) merged.insert_or_assign(k, v);
  std::vector<const sql::Macros::value_type*> ordered;
  for (const auto& e : merged) ordered.push_back(&e);
  // Longer names go first, and the stable sort keeps equal lengths in the map's alphabetical
  // order; text produced by one handler is scanned by every name that comes later in this order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });

  std::string sql = query.raw_sql;
  for (const auto* entry : ordered) {
    auto matches = FindMatches(sql, entry->first);
    if (!matches) return {sql, matches.error()};
    for (const Match& m : *matches) {
      // Each handler sees the query with the SQL as expanded so far. One replacement covers all
      // identical copies of the match, so later copies in the list find nothing left to replace.
      auto out = entry->second(query.WithSQL(sql), m.args);
      if (!out) return {sql, out.error()};
      ReplaceAll(sql, m.full, *out);
    }
  }
  return {sql, Error()};
}

}  // namespace vbq::sql
