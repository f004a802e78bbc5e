/*
 * Serves the editor's resource calls. UnmarshalBody decodes a request body into its argument
 * struct. The ToJSON and *From functions turn REST metadata and job statistics into response JSON,
 * and SendResponse, SendErrorResponse and ErrorAsResponse write the answer. HandleError alone
 * turns an error into status, code and source, so the error answers of SendErrorResponse and
 * ErrorAsResponse agree. Google API errors keep their HTTP code, and HandleError gives every other
 * error 500.
 */
#include "bigquery/resources.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "base/strings.h"
#include "base/time.h"
#include "googleapi/errors.h"
#include "model/error_source.h"

namespace vbq::bigquery {
namespace {

using json::Json;

// Plugin-side failures: the request itself was not acceptable as sent.
bool PluginStatus(int code) {
  // These statuses say the request as sent was unacceptable; HandleError labels them plugin and
  // every other Google API status downstream.
  switch (code) {
    case 405:
    case 406:
    case 412:
    case 413:
    case 414:
    case 416:
    case 417:
    case 426:
    case 431:
    case 501:
      return true;
    default:
      return false;
  }
}

Result<Json> ParseBody(const std::optional<std::string>& body) {
  // A missing body fails with the same text a JSON parser gives for empty input.
  if (!body) return Failf("unexpected end of JSON input");
  return json::Parse(*body);
}

Json OmitEmpty(Json obj) {
  for (auto it = obj.begin(); it != obj.end();) {
    const Json& v = *it;
    // Null, empty strings, false, integer 0 and empty arrays or objects are dropped;
    // floating-point zeros stay, since only integers are compared with 0.
    // {"type":"DAY","expiration":0} becomes {"type":"DAY"}.
    bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                 (v.is_boolean() && !v.get<bool>()) || (v.is_number_integer() && v.get<int64_t>() == 0) ||
                 ((v.is_array() || v.is_object()) && v.empty());
    it = empty ? obj.erase(it) : std::next(it);
  }
  return obj;
}

Json Millis(int64_t ms) {
  // Unset, or past the last instant BigQuery knows (and the clock's range).
  constexpr int64_t kLast = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z
  // Zero or a negative value means the time was not set.
  if (ms <= 0 || ms > kLast) return nullptr;
  return FormatRFC3339Millis(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

Json SchemaJSON(const rest::Schema& fields) {
  Json out = Json::array();
  for (const auto& f : fields) {
    // Uses capitalised keys, always writes Required, and recurses into nested fields under Schema.
    Json j = {{"Name", f.name}, {"Type", f.type}, {"Repeated", f.repeated}, {"Required", f.required}};
    if (!f.description.empty()) j["Description"] = f.description;
    if (!f.fields.empty()) j["Schema"] = SchemaJSON(f.fields);
    out.push_back(std::move(j));
  }
  return out;
}

TableFieldSchema FieldFrom(const rest::FieldSchema& f) {
  // Required is not carried over; nested fields are converted recursively.
  TableFieldSchema out{.name = f.name, .description = f.description, .type = f.type, .repeated = f.repeated};
  out.schema.reserve(f.fields.size());
  for (const auto& nested : f.fields) out.schema.push_back(FieldFrom(nested));
  return out;
}

void AppendColumns(const rest::Schema& fields, bool orderable, std::string_view prefix, std::vector<std::string>& out) {
  for (const auto& f : fields) {
    std::string name = prefix.empty() ? f.name : fmt::format("{}.{}", prefix, f.name);
    if (f.fields.empty()) {
      // Orderable lists keep only leaves that are not GEOGRAPHY, RECORD or STRUCT.
      if (!orderable || (f.type != "GEOGRAPHY" && f.type != "RECORD" && f.type != "STRUCT")) {
        out.push_back(std::move(name));
      }
      continue;
    }
    // Take a non-repeated record a with b and c: non-orderable gives a, a.b, a.c, and orderable
    // gives a.b, a.c; a repeated record gives nothing in orderable mode.
    if (!orderable) {
      out.push_back(name);
      AppendColumns(f.fields, false, name, out);
    } else if (!f.repeated) {
      AppendColumns(f.fields, true, name, out);
    }
  }
}

}  // namespace

// ---- Requests --------------------------------------------------------------

Error UnmarshalBody(const std::optional<std::string>& body, DatasetsArgs* out) {
  VBQ_ASSIGN_OR_RETURN(auto doc, ParseBody(body));
  // The reads chain together, and any failure comes back through error() afterwards.
  json::ObjectReader r(doc);
  r.Read("project", &out->project).Read("location", &out->location);
  return r.error();
}

Error UnmarshalBody(const std::optional<std::string>& body, TableSchemaArgs* out) {
  VBQ_ASSIGN_OR_RETURN(auto doc, ParseBody(body));
  json::ObjectReader r(doc);
  r.Read("project", &out->project)
      .Read("location", &out->location)
      .Read("dataset", &out->dataset)
      .Read("table", &out->table);
  return r.error();
}

Error UnmarshalBody(const std::optional<std::string>& body, ValidateQueryArgs* out) {
  VBQ_ASSIGN_OR_RETURN(auto doc, ParseBody(body));
  json::ObjectReader r(doc);
  Json query, range;
  // query and range are read as raw JSON and decoded below.
  r.Read("project", &out->project).Read("location", &out->location).Read("query", &query).Read("range", &range);
  VBQ_RETURN_IF_ERROR(r.error());
  model::DataQuery dq;
  // A missing or null query is parsed as an empty object.
  dq.json = query.is_null() ? "{}" : query.dump();
  VBQ_ASSIGN_OR_RETURN(auto parsed, sql::GetQuery(dq));
  out->query = std::move(parsed);
  std::string from, to;
  json::ObjectReader rr(range, "range");
  rr.Read("From", &from).Read("To", &to);
  VBQ_RETURN_IF_ERROR(rr.error());
  auto instant = [](const std::string& text, model::TimePoint* t) -> Error {
    // An empty text leaves the time as it was.
    if (text.empty()) return {};
    auto parsed = ParseRFC3339(text);
    if (!parsed) return Errorf("parsing time {}: not an RFC 3339 instant", Quote(text));
    *t = std::chrono::time_point_cast<model::TimePoint::duration>(*parsed);
    return {};
  };
  VBQ_RETURN_IF_ERROR(instant(from, &out->range.from));
  VBQ_RETURN_IF_ERROR(instant(to, &out->range.to));
  return {};
}

Error UnmarshalBody(const std::optional<std::string>& body, ProjectsArgs* out) {
  VBQ_ASSIGN_OR_RETURN(auto doc, ParseBody(body));
  json::ObjectReader r(doc);
  r.Read("datasourceUid", &out->datasource_uid);
  return r.error();
}

// ---- Responses -------------------------------------------------------------

Json ToJSON(const Project& p) { return {{"projectId", p.project_id}, {"displayName", p.display_name}}; }

Json ToJSON(const std::vector<Project>& projects) {
  Json out = Json::array();
  for (const auto& p : projects) out.push_back(ToJSON(p));
  return out;
}

Json ToJSON(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

Json ToJSON(const TableFieldSchema& f) {
  // Lower-case keys, unlike SchemaJSON's capitalised ones.
  Json j = {{"name", f.name}, {"type", f.type}, {"repeated", f.repeated}};
  if (!f.description.empty()) j["description"] = f.description;
  if (!f.schema.empty()) {
    Json nested = Json::array();
    for (const auto& n : f.schema) nested.push_back(ToJSON(n));
    j["schema"] = std::move(nested);
  }
  return j;
}

Json ToJSON(const TableMetadataResponse& t) {
  Json j = Json::object();
  if (!t.schema.empty()) {
    Json fields = Json::array();
    for (const auto& f : t.schema) fields.push_back(ToJSON(f));
    j["schema"] = std::move(fields);
  }
  const TimePartitioning& tp = t.time_partitioning;
  // timePartitioning is always present, as {} when every field is empty, zero or false.
  j["timePartitioning"] = OmitEmpty({{"type", tp.type},
                                     {"expiration", tp.expiration_ns},
                                     {"field", tp.field},
                                     {"requirePartitionFilter", tp.require_partition_filter}});
  // rangePartitioning is likewise always present, as {} when neither field nor range is set.
  Json rp = Json::object();
  if (!t.range_partitioning.field.empty()) rp["field"] = t.range_partitioning.field;
  if (const auto& r = t.range_partitioning.range)
    rp["range"] = {{"Start", r->start}, {"End", r->end}, {"Interval", r->interval}};
  j["rangePartitioning"] = std::move(rp);
  // Written only when true.
  if (t.require_partition_filter) j["requirePartitionFilter"] = true;
  return j;
}

Json ToJSON(const ValidateQueryResponse& v) {
  // statistics is null when no job came back.
  return {{"isValid", v.is_valid},
          {"isError", v.is_error},
          {"error", v.error},
          {"statistics", v.job ? StatisticsJSON(v.job->statistics) : Json(nullptr)},
          {"query", v.query}};
}

Json ToJSON(const ErrorResponse& e) {
  Json j = {{"error", e.error}};
  // message, code and source are left out when empty or 0.
  if (!e.message.empty()) j["message"] = e.message;
  if (e.code != 0) j["code"] = e.code;
  if (!e.source.empty()) j["source"] = e.source;
  return j;
}

TableMetadataResponse TableMetadataFrom(const rest::TableMetadata& md) {
  TableMetadataResponse out;
  out.schema.reserve(md.schema.size());
  for (const auto& f : md.schema) out.schema.push_back(FieldFrom(f));
  if (const auto& tp = md.time_partitioning) {
    // Milliseconds become nanoseconds: 86400000 ms becomes 86400000000000.
    out.time_partitioning = {.type = tp->type,
                             .expiration_ns = tp->expiration_ms * 1'000'000,
                             .field = tp->field,
                             .require_partition_filter = tp->require_partition_filter};
  }
  if (const auto& rp = md.range_partitioning) {
    out.range_partitioning.field = rp->field;
    // The range is set only when the REST metadata has one.
    if (rp->has_range) out.range_partitioning.range = RangePartitioning::Range{rp->start, rp->end, rp->interval};
  }
  out.require_partition_filter = md.require_partition_filter;
  return out;
}

Json StatisticsJSON(const rest::JobStatistics& s) {
  // No statistics give null; otherwise Details stays null unless the job has query statistics.
  if (!s.present) return nullptr;
  Json j = {{"CreationTime", Millis(s.creation_time)},
            {"StartTime", Millis(s.start_time)},
            {"EndTime", Millis(s.end_time)},
            {"TotalBytesProcessed", s.total_bytes_processed},
            {"Details", nullptr}};
  if (s.has_query) {
    Json tables = Json::array();
    for (const auto& t : s.referenced_tables) {
      tables.push_back({{"ProjectID", t.project_id}, {"DatasetID", t.dataset_id}, {"TableID", t.table_id}});
    }
    Json d = {{"StatementType", s.statement_type},
              {"TotalBytesProcessed", s.total_bytes_processed},
              {"TotalBytesBilled", s.total_bytes_billed},
              {"TotalBytesProcessedAccuracy", s.total_bytes_processed_accuracy},
              {"CacheHit", s.cache_hit},
              {"ReferencedTables", std::move(tables)}};
    // Affected rows and schema are added only when present.
    if (s.num_dml_affected_rows) d["NumDMLAffectedRows"] = *s.num_dml_affected_rows;
    if (s.schema) d["Schema"] = SchemaJSON(*s.schema);
    j["Details"] = std::move(d);
  }
  return j;
}

std::vector<std::string> ColumnsFromTableSchema(const rest::Schema& fields, bool orderable) {
  std::vector<std::string> out;
  // An empty prefix keeps top-level names without a dot.
  AppendColumns(fields, orderable, "", out);
  return out;
}

// ---- Answers and errors ----------------------------------------------------

HandledError HandleError(const Context& ctx, const Error& err, std::string_view context_text) {
  // A success gives an empty HandledError.
  if (err.ok()) return {};
  log::Logger l = log::Default().FromContext(ctx);
  if (const auto* api = As<googleapi::GoogleAPIError>(err)) {
    l.Warn("Google API error", {"message", context_text, "code", api->code(), "message", api->api_message(), "details",
                                api->details_json()});
    // The Google status becomes both code and HTTP status; a 413, for example, is labelled plugin
    // and a 403 downstream.
    return {.error = api->api_message(),
            .message = fmt::format("Google API error: {}", api->api_message()),
            .code = api->code(),
            .source = PluginStatus(api->code()) ? "plugin" : "downstream",
            .status = api->code()};
  }
  l.Warn(context_text, {"error", err});
  // Any other error answers 500 with code 0; its source is downstream when the error carries that
  // mark, else empty.
  return {.error = err.str(),
          .message = fmt::format("Error in {}: {}", context_text, err.message()),
          .code = 0,
          // Marked failures of Google's answers, of the caller's input and
          // refusals of the data source's own restriction.
          .source = model::HasSource(err, model::kSourceDownstream) || model::IsDownstreamError(err) ? "downstream" : "",
          .status = 500};
}

void WriteResponse(const Context& ctx, resource::ResponseWriter& w, std::string_view bytes) {
  // A short write is only logged, not retried.
  if (w.Write(bytes) != bytes.size()) log::Default().FromContext(ctx).Error("Failed to write response");
}

namespace {

// The envelope of a Google API error as Google's clients encode it.
Json GoogleErrorJSON(const googleapi::GoogleAPIError& e) {
  // Each item drops its empty fields; details are kept parsed when they parse and are null
  // otherwise.
  Json errors = Json::array();
  for (const auto& item : e.errors()) {
    errors.push_back(OmitEmpty({{"reason", item.reason},
                                {"message", item.message},
                                {"domain", item.domain},
                                {"location", item.location},
                                {"locationType", item.location_type}}));
  }
  Json details = nullptr;
  if (!e.details_json().empty()) {
    if (auto parsed = json::Parse(e.details_json())) details = std::move(*parsed);
  }
  return {{"code", e.code()}, {"message", e.api_message()}, {"details", std::move(details)}, {"errors", errors}};
}

}  // namespace

void SendResponse(const Context& ctx, const Result<Json>& value, resource::ResponseWriter& w) {
  // A failed value answers 400. Only when err's own node is a Google API error is its JSON
  // envelope sent; any other error goes out as plain message text.
  if (!value) {
    w.WriteHeader(400);
    const Error& err = value.error();
    if (const auto* api = dynamic_cast<const googleapi::GoogleAPIError*>(err.node())) {
      auto text = json::Dump(GoogleErrorJSON(*api));
      // If the envelope cannot be serialised, the serialiser's message is sent instead.
      WriteResponse(ctx, w, text ? *text : text.error().message());
    } else {
      WriteResponse(ctx, w, err.message());
    }
    return;
  }
  auto text = json::Dump(*value);
  // A value that cannot be serialised is logged and answered with 500 and the serialiser's
  // message.
  if (!text) {
    log::Default().FromContext(ctx).Error(text.error().message());
    w.WriteHeader(500);
    WriteResponse(ctx, w, text.error().message());
    return;
  }
  // The JSON content type is set before WriteHeader fixes the status.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  WriteResponse(ctx, w, *text);
}

void SendErrorResponse(const Context& ctx, const Error& err, std::string_view context_text,
                       resource::ResponseWriter& w) {
  // A success writes nothing at all, not even a status.
  if (err.ok()) return;
  HandledError h = HandleError(ctx, err, context_text);
  w.Header().Set("Content-Type", "application/json");
  // The status comes from HandleError: the Google code, or 500.
  w.WriteHeader(h.status);
  auto text = json::Dump(ToJSON(ErrorResponse{h.error, h.message, h.code, h.source}));
  if (!text) {
    log::Default().FromContext(ctx).Error("Failed to marshal error response", {"error", text.error()});
    // Headers and status are already sent, so only a fixed body goes out.
    WriteResponse(ctx, w, R"({"error":"Internal server error"})");
    return;
  }
  WriteResponse(ctx, w, *text);
}

Error ErrorAsResponse(const Context& ctx, const Error& err, std::string_view context_text) {
  HandledError h = HandleError(ctx, err, context_text);
  auto text = json::Dump(ToJSON(ErrorResponse{h.error, h.message, h.code, h.source}));
  // A serialisation failure returns a plain error instead of JSON.
  if (!text) return Errorf("Failed to marshal error response: {}", text.error());
  // The JSON body itself becomes the message of the returned error.
  return Error::New(std::move(*text));
}

}  // namespace vbq::bigquery
