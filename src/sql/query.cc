/*
 * Decodes the query editor's JSON into a Query, adds the host query's timing, and carries
 * forwarded HTTP headers through connection arguments and the context. GetQuery runs Decode, which
 * reads the string members, parses format through ParseFormatQueryOption, keeps connectionArgs as
 * the input bytes and reads fillMode. The framework overload then optionally calls ApplyHeaders,
 * which first tries a plain textual append and falls back to a full parse and re-encode.
 * WithoutForwardedHeaders removes that member again, and ToJSON writes the model back out.
 */
#include "sql/query.h"

#include <algorithm>
#include <cctype>

#include "base/logger.h"
#include "base/result.h"
#include "model/error_source.h"

namespace vbq::sql {

const Error kErrUnmarshalQuery = Error::New("error unmarshaling query JSON to the Query Model");

namespace {
// The highest numeric format, matching FormatQueryOption::kMulti.
constexpr uint32_t kMaxFormat = 4;
// The member under which forwarded headers sit in connection arguments; WithoutForwardedHeaders
// also uses it as a substring pre-check.
constexpr std::string_view kHeadersKey = "vantora-http-headers";
const ContextKey<model::HTTPHeader> kQueryHeadersKey("query headers");

// The unsigned char casts keep bytes above 127 from reaching isspace and tolower as negative
// values.
std::string TrimLower(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out(s.substr(b, e - b));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
}  // namespace

Result<FormatQueryOption> ParseFormatQueryOption(const json::Json& value) {
  // A JSON null counts as no choice and gives the time-series shape.
  if (value.is_null()) return FormatQueryOption::kTimeSeries;
  uint32_t n = 0;
  // Only an integer literal is a number here: 1.0 and 1e0 are refused like 1.5.
  if (!value.is_number_float() && json::IntegerOf(value, &n)) {
    // Numbers 0..4 map straight to the enum; 5 fails with "invalid format value: 5 (max: 4)".
    if (n > kMaxFormat) return Failf("invalid format value: {} (max: {})", n, kMaxFormat);
    return static_cast<FormatQueryOption>(n);
  }
  if (!value.is_string()) {
    return Failf("cannot read {} into field format of type string", json::TypeName(value));
  }
  // Strings are trimmed and lower-cased first, so " Table " reads as kTable, "" as time series,
  // and "2" as logs.
  std::string s = TrimLower(value.get<std::string>());
  if (s == "0" || s == "timeseries" || s.empty()) return FormatQueryOption::kTimeSeries;
  if (s == "1" || s == "table") return FormatQueryOption::kTable;
  if (s == "2" || s == "logs") return FormatQueryOption::kLogs;
  if (s == "3" || s == "traces") return FormatQueryOption::kTrace;
  if (s == "4" || s == "multi") return FormatQueryOption::kMulti;
  return Failf("invalid format value: {}", s);
}

Query Query::WithSQL(std::string sql) const {
  Query q = *this;
  q.raw_sql = std::move(sql);
  return q;
}

Result<std::string> Query::ToJSON() const {
  json::Json doc = json::Json::object();
  doc["rawSql"] = raw_sql;
  doc["format"] = static_cast<uint32_t>(format);
  // connectionArgs is parsed again so that it is embedded as a JSON value rather than a string,
  // and stored text that does not parse makes ToJSON fail. When absent it is written as null,
  // unlike schema, table and column, which are left out when empty.
  if (connection_args) {
    VBQ_ASSIGN_OR_RETURN(auto args, json::Parse(*connection_args));
    doc["connectionArgs"] = std::move(args);
  } else {
    doc["connectionArgs"] = nullptr;
  }
  if (fill_missing) doc["fillMode"] = {{"mode", static_cast<int>(fill_missing->mode)}, {"value", fill_missing->value}};
  if (!schema.empty()) doc["schema"] = schema;
  if (!table.empty()) doc["table"] = table;
  if (!column.empty()) doc["column"] = column;
  return json::Dump(doc);
}

namespace {
Result<Query> Decode(std::string_view text) {
  // The text is parsed for the model but kept whole, so the raw connectionArgs bytes can be cut
  // from it below.
  VBQ_ASSIGN_OR_RETURN(auto doc, json::Parse(text));
  if (!doc.is_object()) {
    return Failf("cannot read {} into the query: expected an object", json::TypeName(doc));
  }
  Query q;
  json::ObjectReader r(doc);
  r.Read("rawSql", &q.raw_sql).Read("schema", &q.schema).Read("table", &q.table).Read("column", &q.column);
  // Failures of any of the four chained reads surface here through the reader's single error.
  if (!r.error().ok()) return Fail(r.error());
  // An absent format keeps kTimeSeries, while a present one must parse or the whole decode fails.
  if (const json::Json* f = json::Find(doc, "format")) {
    VBQ_ASSIGN_OR_RETURN(auto format, ParseFormatQueryOption(*f));
    q.format = format;
  }
  // A null connectionArgs counts as absent and leaves the optional empty.
  if (const json::Json* args = json::Find(doc, "connectionArgs"); args != nullptr && !args->is_null()) {
    // The exact bytes: connections are keyed by them.
    if (auto raw = json::RawMember(text, "connectionArgs")) {
      q.connection_args = std::string(*raw);
    } else {
      // When the raw member cannot be located, a re-encoded form is used, so its bytes may differ
      // from the input.
      VBQ_ASSIGN_OR_RETURN(auto text_args, json::Dump(*args));
      q.connection_args = std::move(text_args);
    }
  }
  // A null fillMode is skipped; otherwise mode is read as a plain int and cast to the enum.
  if (const json::Json* fill = json::Find(doc, "fillMode"); fill != nullptr && !fill->is_null()) {
    frame::FillMissing fm;
    int mode = 0;
    json::ObjectReader fr(*fill, "fillMode");
    fr.Read("mode", &mode).Read("value", &fm.value);
    if (!fr.error().ok()) return Fail(fr.error());
    fm.mode = static_cast<frame::FillMode>(mode);
    q.fill_missing = fm;
  }
  return q;
}
}  // namespace

Result<Query> GetQuery(const model::DataQuery& dq) {
  auto q = Decode(dq.json);
  // Decode errors become downstream errors whose message starts with kErrUnmarshalQuery. The
  // timing fields come only from the host query, since the JSON cannot set them.
  if (!q) return Fail(model::DownstreamError(Errorf("{}: {}", kErrUnmarshalQuery, q.error())));
  q->ref_id = dq.ref_id;
  q->interval = dq.interval;
  q->time_range = dq.time_range;
  q->max_data_points = dq.max_data_points;
  return q;
}

Result<Query> GetQuery(const model::DataQuery& dq, const model::HTTPHeader& headers, bool forward_headers) {
  auto q = GetQuery(dq);
  // The error from the overload above is wrapped again as a plugin error, and headers are applied
  // only after a successful decode.
  if (!q) return Fail(model::PluginError(q.error()));
  if (forward_headers) ApplyHeaders(*q, headers);
  return q;
}

namespace {
// Writes {"name":["v1",...],...} in the header map's order, with one array per header even when it
// has a single value.
std::string EncodeHeaders(const model::HTTPHeader& headers) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [name, values] : headers) {
    w.Key(name);
    w.BeginArray();
    for (const auto& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

// The quoted key appended to an object text that does not mention it.
std::optional<std::string> InjectJSONKey(std::string_view args, std::string_view key, std::string_view value) {
  std::string_view t = Trim(args);
  // Blank or absent arguments are treated as {}, which yields {"vantora-http-headers":{...}}.
  if (t.empty()) t = "{}";
  std::string quoted = "\"" + std::string(key) + "\"";
  // Returns nullopt when the text is not braced or the quoted key appears anywhere, even inside a
  // value; ApplyHeaders then takes the parse path. Only the braces are checked, not that the text
  // is valid JSON.
  if (t.size() < 2 || t.front() != '{' || t.back() != '}' || t.find(quoted) != std::string_view::npos) {
    return std::nullopt;
  }
  // For example, ' {"a":1} ' has the inner part "a":1 and becomes
  // {"a":1,"vantora-http-headers":{...}}; for "{}" no comma is added.
  std::string_view inner = Trim(t.substr(1, t.size() - 2));
  std::string out = "{";
  out += inner;
  if (!inner.empty()) out += ',';
  out += quoted;
  out += ':';
  out += value;
  out += '}';
  return out;
}
}  // namespace

void ApplyHeaders(Query& query, const model::HTTPHeader& headers) {
  std::string encoded = EncodeHeaders(headers);
  if (auto fast = InjectJSONKey(query.connection_args.value_or(""), kHeadersKey, encoded)) {
    query.connection_args = std::move(*fast);
    return;
  }
  // Absent arguments parse as {}; text that does not parse, or that is not an object, leaves the
  // query unchanged and logs a warning.
  auto doc = json::Parse(query.connection_args.value_or("{}"));
  if (!doc || !doc->is_object()) {
    Error err = doc ? Errorf("cannot read {} as an object", json::TypeName(*doc)) : doc.error();
    log::Default().Warn(fmt::format("Failed to apply headers: {}", err.message()));
    return;
  }
  auto value = json::Parse(encoded);
  // Failing to re-read the encoded headers returns silently, without a warning.
  if (!value) return;
  (*doc)[std::string(kHeadersKey)] = std::move(*value);
  auto text = json::Dump(*doc);
  if (!text) {
    log::Default().Warn(fmt::format("Failed to apply headers: {}", text.error().message()));
    return;
  }
  query.connection_args = std::move(*text);
}

std::string WithoutForwardedHeaders(const std::string& args) {
  // The substring pre-check avoids a parse. When the key occurs only inside a value, erase removes
  // nothing and the original bytes come back.
  if (args.find(kHeadersKey) == std::string::npos) return args;
  auto doc = json::Parse(args);
  if (!doc || !doc->is_object() || doc->erase(std::string(kHeadersKey)) == 0) return args;
  auto text = json::Dump(*doc);
  return text ? *text : args;
}

Context WithQueryHeaders(const Context& ctx, model::HTTPHeader headers) {
  // The headers are stored in the derived context, and ctx itself is left as it was.
  return ctx.WithValue(kQueryHeadersKey, std::move(headers));
}

// Yields null when no headers were stored under this context.
const model::HTTPHeader* QueryHeadersFromContext(const Context& ctx) { return ctx.Value(kQueryHeadersKey); }

}  // namespace vbq::sql
