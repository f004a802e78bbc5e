/*
 * Turns each query editor action into a resource path with a JSON request body, and turns the
 * plugin's answer into indented, readable text. BuildEditorCall picks the path and the body fields
 * from EditorArgs according to the EditorKind. FormatEditorAnswer prints a status line, then one
 * of four things: the error fields, the raw body when it is not JSON, or a view chosen by the same
 * kind. That view is Schema for the schema tree, Validate for a dry run, and List for everything
 * else. The helpers read JSON through Text, so a missing or null member prints as empty text
 * rather than failing.
 */
#include "editor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

namespace hostsim {
namespace {

using nlohmann::json;

// A member as text: strings as they are, other values as JSON; empty when
// missing or null.
std::string Text(const json& obj, std::string_view key) {
  // Non-objects also yield empty text, so callers can pass any array element without checking its
  // type first.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Prefixes every line of text, including a last line without a newline, and ends each line with a
// newline: "a\nb" with a two-space prefix gives "  a\n  b\n". Empty text still yields one line
// holding only the prefix. A trailing newline yields a final line that holds only the prefix.
std::string Indented(std::string_view text, std::string_view prefix) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    out += prefix;
    out.append(text.substr(start, end - start));
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Nanoseconds in the largest whole unit ("90d", "36h", "1500ms").
std::string Duration(int64_t ns) {
  struct Unit {
    int64_t size;
    const char* name;
  };
  // Units are tried from largest to smallest, so the first exact divisor wins: 5'400 seconds is
  // not a whole number of hours but is 90 minutes, giving "90m".
  static constexpr Unit kUnits[] = {{86'400'000'000'000, "d"}, {3'600'000'000'000, "h"}, {60'000'000'000, "m"},
                                    {1'000'000'000, "s"},      {1'000'000, "ms"},        {1'000, "us"}};
  for (const auto& u : kUnits) {
    // Zero divides by every unit, so it is excluded here and falls through to "0ns". A value that
    // no unit divides, such as 1'500 ns, is also printed in nanoseconds.
    if (ns != 0 && ns % u.size == 0) return fmt::format("{}{}", ns / u.size, u.name);
  }
  return fmt::format("{}ns", ns);
}

// Writes one line per field: name, type, REPEATED when set, and the description. It then recurses
// into a nested "schema" member one level deeper. The empty string padded to 2 + 2 * depth gives
// two spaces at the top level and four at the first nested level.
void SchemaTree(const json& fields, int depth, std::string& out) {
  if (!fields.is_array()) return;
  for (const auto& f : fields) {
    std::string line = fmt::format("{:{}}{}  {}", "", 2 + 2 * depth, Text(f, "name"), Text(f, "type"));
    if (f.value("repeated", false)) line += " REPEATED";
    if (std::string d = Text(f, "description"); !d.empty()) line += "  — " + d;
    out += line + '\n';
    if (f.contains("schema")) SchemaTree(f["schema"], depth + 1, out);
  }
}

// Prints the column tree first. Time partitioning follows as a comma-separated list of whichever
// of type, field, expiration and the filter flag are present. Range partitioning follows as its
// field and a half-open interval, for example "[0, 100) step 10". Each partitioning line appears
// only when its object is non-empty.
void Schema(const json& doc, std::string& out) {
  const json fields = doc.value("schema", json::array());
  if (fields.empty()) out += "  (no columns)\n";
  SchemaTree(fields, 0, out);
  const json time = doc.value("timePartitioning", json::object());
  if (time.is_object() && !time.empty()) {
    std::vector<std::string> parts;
    if (std::string t = Text(time, "type"); !t.empty()) parts.push_back(t);
    if (std::string f = Text(time, "field"); !f.empty()) parts.push_back("field " + f);
    // Expiration is shown only when it is an integer, which Duration reads as nanoseconds.
    if (const auto it = time.find("expiration"); it != time.end() && it->is_number_integer()) {
      parts.push_back("expiration " + Duration(it->get<int64_t>()));
    }
    if (time.value("requirePartitionFilter", false)) parts.push_back("filter required");
    out += fmt::format("  time partitioning: {}\n", fmt::join(parts, ", "));
  }
  const json range = doc.value("rangePartitioning", json::object());
  if (range.is_object() && !range.empty()) {
    std::string line = "  range partitioning:";
    if (std::string f = Text(range, "field"); !f.empty()) line += " field " + f;
    if (const auto it = range.find("range"); it != range.end() && it->is_object()) {
      // The range keys are read capitalized, unlike the other members.
      line += fmt::format(" [{}, {}) step {}", Text(*it, "Start"), Text(*it, "End"), Text(*it, "Interval"));
    }
    out += line + '\n';
  }
  // This top-level flag is printed apart from the one inside timePartitioning, so both lines can
  // appear.
  if (doc.value("requirePartitionFilter", false)) out += "  partition filter required\n";
}

// Accepts a number or a decimal string, since the byte count may arrive either way. Anything else,
// or a string that stoll rejects, counts as 0.
int64_t Bytes(const json& v) {
  if (v.is_number()) return v.get<int64_t>();
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  return 0;
}

// Validity is always printed first. The statistics part stops early when there is no statistics
// object, no Details object, or no referenced tables. Bytes are shown in decimal megabytes with
// two places: 1'234'567 bytes prints as "1.23 MB".
void Validate(const json& doc, std::string& out) {
  out += fmt::format("  valid: {}\n", doc.value("isValid", false) ? "yes" : "no");
  if (std::string e = Text(doc, "error"); !e.empty()) out += fmt::format("  error: {}\n", e);
  if (std::string q = Text(doc, "query"); !q.empty()) out += "  query:\n" + Indented(q, "    ");
  const json stats = doc.value("statistics", json());
  if (!stats.is_object()) {
    out += "  statistics: none\n";
    return;
  }
  out += fmt::format("  would process {:.2f} MB\n",
                     static_cast<double>(Bytes(stats.value("TotalBytesProcessed", json()))) / 1e6);
  const json details = stats.value("Details", json::object());
  if (!details.is_object()) return;
  if (std::string t = Text(details, "StatementType"); !t.empty()) out += fmt::format("  statement type: {}\n", t);
  const json tables = details.value("ReferencedTables", json::array());
  if (!tables.is_array() || tables.empty()) {
    out += "  referenced tables: none\n";
    return;
  }
  out += "  referenced tables:\n";
  for (const auto& t : tables) {
    out += fmt::format("    {}.{}.{}\n", Text(t, "ProjectID"), Text(t, "DatasetID"), Text(t, "TableID"));
  }
}

// A non-array answer is dumped as JSON on one line. For projects, object items show their id and
// display name. Other items show as strings, or as JSON when they are not strings.
void List(EditorKind kind, const json& doc, std::string& out) {
  if (!doc.is_array()) {
    out += "  (not a list) " + doc.dump() + '\n';
    return;
  }
  if (doc.empty()) out += "  (none)\n";
  for (const auto& item : doc) {
    if (kind == EditorKind::kProjects && item.is_object()) {
      out += fmt::format("  {}  ({})\n", Text(item, "projectId"), Text(item, "displayName"));
    } else {
      out += fmt::format("  {}\n", item.is_string() ? item.get<std::string>() : item.dump());
    }
  }
}

}  // namespace

// Each path starts with a slash, which the caller strips for the request path. The validate body
// nests the query with its own project and location, and sends the range as RFC 3339 text.
// isOrderable goes out as the string "true" or "false", not as a JSON boolean.
EditorCall BuildEditorCall(EditorKind kind, const EditorArgs& a) {
  switch (kind) {
    case EditorKind::kProjects:
      return {"/projects", json{{"datasourceUid", a.datasource_uid}}.dump()};
    case EditorKind::kDatasets:
      return {"/datasets", json{{"project", a.project}, {"location", a.location}}.dump()};
    case EditorKind::kTables:
      return {"/tables", json{{"project", a.project}, {"dataset", a.dataset}, {"location", a.location}}.dump()};
    case EditorKind::kColumns:
      return {"/columns", json{{"project", a.project},
                               {"dataset", a.dataset},
                               {"table", a.table},
                               {"location", a.location},
                               {"isOrderable", a.orderable ? "true" : "false"}}
                              .dump()};
    case EditorKind::kSchema:
      return {
          "/dataset/table/schema",
          json{{"project", a.project}, {"location", a.location}, {"dataset", a.dataset}, {"table", a.table}}.dump()};
    case EditorKind::kValidate:
      return {
          "/validateQuery",
          json{{"project", a.project},
               {"location", a.location},
               {"query",
                {{"refId", "A"}, {"rawSql", a.sql}, {"project", a.project}, {"location", a.location}, {"format", 1}}},
               {"range", {{"from", Rfc3339(a.from_ms)}, {"to", Rfc3339(a.to_ms)}}}}
              .dump()};
  }
  // Reached only for a kind outside the enum, which gives an empty path and body.
  return {};
}

// The parse does not throw. Invalid JSON yields a discarded value, which the success path reports
// as "(not JSON)" with the raw body indented four spaces.
std::string FormatEditorAnswer(EditorKind kind, std::string_view action, int status, std::string_view body) {
  std::string out = fmt::format("{}: {}\n", action, status);
  json doc = json::parse(body, nullptr, false);
  // Any status outside 200 through 299 is an error. An error object prints each non-empty member
  // among error, message and source; any other non-empty body is shown raw and indented.
  if (status < 200 || status > 299) {
    // The BigQuery routes answer an error object; the framework's own
    // routes answer plain text.
    if (doc.is_object() && (doc.contains("error") || doc.contains("message"))) {
      for (const char* key : {"error", "message", "source"}) {
        if (std::string v = Text(doc, key); !v.empty()) out += fmt::format("  {}: {}\n", key, v);
      }
    } else if (!body.empty()) {
      out += Indented(body, "  ");
    }
  } else if (doc.is_discarded()) {
    out += "  (not JSON)\n" + Indented(body, "    ");
  } else if (kind == EditorKind::kSchema) {
    Schema(doc, out);
  } else if (kind == EditorKind::kValidate) {
    Validate(doc, out);
  } else {
    List(kind, doc, out);
  }
  // Every branch leaves out ending in a newline, starting with the status line, so this drops
  // exactly that last newline.
  out.pop_back();
  return out;
}

// The remainder is normalized into 0 to 999, so times before the epoch round down to the whole
// second. For ms = -1, rem is 999 and secs is -1, which prints one second before the epoch plus
// ".999Z". For ms = 1500, rem is 500 and secs is 1, so the text ends in ":01.500Z". gmtime_r
// converts in UTC.
std::string Rfc3339(int64_t ms) {
  const int64_t rem = ((ms % 1000) + 1000) % 1000;
  const time_t secs = static_cast<time_t>((ms - rem) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return rem == 0 ? fmt::format("{}Z", buf) : fmt::format("{}.{:03}Z", buf, rem);
}

}  // namespace hostsim
