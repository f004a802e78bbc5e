/*
 * Turns the plugin's protobuf answers into readable lines printed through Say. Query answers are
 * sorted by refId, and each frame is printed: JSON frames are parsed into a header, a meta line, a
 * job-stats line and a column table of at most 20 rows, while any other frame gets a byte count.
 * Shared helpers cover text: Printable swaps bytes that look binary for a hex preview and shortens
 * long text, Indent prefixes every line, and UtcInstant formats epoch milliseconds for time
 * columns.
 */
#include "printers.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "output.h"

namespace hostsim {
namespace {

// Text as is when it is printable UTF-8-ish, else a short hex preview.
std::string Printable(std::string_view bytes, size_t limit = 4096) {
  // Control bytes other than newline, CR and tab mark the data as binary; bytes of 0x80 and above
  // count as text, so UTF-8 passes through.
  bool binary = std::any_of(bytes.begin(), bytes.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 && c != '\n' && c != '\r' && c != '\t';
  });
  if (binary) {
    std::string hex;
    // Only the first 32 bytes are shown: a 40-byte value prints 64 hex digits followed by "...".
    for (size_t i = 0; i < bytes.size() && i < 32; ++i) {
      hex += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
    }
    return fmt::format("<{} bytes: {}{}>", bytes.size(), hex, bytes.size() > 32 ? "..." : "");
  }
  if (bytes.size() <= limit) return std::string(bytes);
  // With the default limit, 5000 bytes of text print their first 4096 and then "<5000 bytes in
  // all>".
  return fmt::format("{}... <{} bytes in all>", bytes.substr(0, limit), bytes.size());
}

// Prefixes every line of text. "a\nb\n" becomes "  a\n  b": the final newline adds no empty line,
// the last newline is dropped, and empty text gives an empty result.
std::string Indent(std::string_view text, std::string_view prefix) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    out += prefix;
    out.append(text.substr(start, end - start));
    out += '\n';
    start = end + 1;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

std::string_view StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK:
      return "OK";
    case grpc::CANCELLED:
      return "CANCELLED";
    case grpc::UNKNOWN:
      return "UNKNOWN";
    case grpc::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::ABORTED:
      return "ABORTED";
    case grpc::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::INTERNAL:
      return "INTERNAL";
    case grpc::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      // Values outside the listed codes, such as ones a newer gRPC might add, print as
      // CODE_UNKNOWN.
      return "CODE_UNKNOWN";
  }
}

void PrintHandshake(const Handshake& h) {
  std::string line = h.line;
  if (!h.cert.empty()) {
    // The certificate is long and unreadable; its size says enough.
    size_t at = line.find(h.cert);
    // Only the first occurrence of the certificate text in the line is replaced by its length.
    line.replace(at, h.cert.size(), fmt::format("<certificate, {} Base64 chars>", h.cert.size()));
  }
  Say(fmt::format("handshake: {}", line));
}

void PrintHealth(const grpc::health::v1::HealthCheckResponse& response) {
  Say(fmt::format("health: {}", grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status())));
}

void PrintCheckHealth(const pluginv2::CheckHealthResponse& response) {
  Say(fmt::format("checkhealth: status={} message={:?}",
                  pluginv2::CheckHealthResponse::HealthStatus_Name(response.status()), response.message()));
  if (!response.jsondetails().empty()) Say(fmt::format("  details: {}", Printable(response.jsondetails())));
}

void PrintMetrics(const pluginv2::CollectMetricsResponse& response) {
  const std::string& text = response.metrics().prometheus();
  if (text.empty()) {
    Say("metrics: (none)");
    return;
  }
  Say(fmt::format("metrics: {} bytes\n{}", text.size(), Indent(text, "  ")));
}

void PrintQueryData(const pluginv2::QueryDataResponse& response) {
  // Sorted by refId: the protocol's map has no order.
  std::map<std::string, const pluginv2::DataResponse*> sorted;
  // The map keeps pointers into response, which must outlive this function's use of them.
  for (const auto& [ref_id, r] : response.responses()) sorted[ref_id] = &r;
  // An empty map still falls through; the loop below prints nothing.
  if (sorted.empty()) Say("query: no responses");
  for (const auto& [ref_id, r] : sorted) {
    std::string line = fmt::format("query {}: status={} frames={} format={}", ref_id, r->status(), r->frames_size(),
                                   pluginv2::DataFrameFormat_Name(r->format()));
    if (!r->error().empty()) line += fmt::format(" error={:?}", r->error());
    if (!r->errorsource().empty()) line += fmt::format(" errorSource={}", r->errorsource());
    Say(line);
    if (!r->jsonmeta().empty()) Say(fmt::format("  meta: {}", Printable(r->jsonmeta())));
    PrintFrames(*r);
  }
}

namespace {

// Epoch milliseconds as a UTC instant ("2024-01-01 00:30:00", milliseconds
// only when there are some).
std::string UtcInstant(int64_t ms) {
  // Floors toward negative infinity, so -1 gives rem 999 and secs -1, printed as "1969-12-31
  // 23:59:59.999".
  const int64_t rem = ((ms % 1000) + 1000) % 1000;
  const time_t secs = static_cast<time_t>((ms - rem) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return rem == 0 ? std::string(buf) : fmt::format("{}.{:03}", buf, rem);
}

// A frame JSON document as a small text table (the first rows only).
void PrintFrameTable(const nlohmann::json& doc, size_t max_rows = 20) {
  // value() returns the given default when a key is missing, so a frame with no schema or data
  // prints an empty table instead of throwing.
  const auto& schema = doc.value("schema", nlohmann::json::object());
  const auto& fields = schema.value("fields", nlohmann::json::array());
  const auto& values = doc.value("data", nlohmann::json::object()).value("values", nlohmann::json::array());
  std::vector<std::vector<std::string>> cols;
  for (size_t f = 0; f < fields.size(); ++f) {
    std::vector<std::string> col;
    std::string head = fields[f].value("name", "");
    // Labels are appended to the name, so name "value" with labels {"job":"x"} heads its column as
    // value{job=x}.
    if (const auto& labels = fields[f].value("labels", nlohmann::json::object()); !labels.empty()) {
      std::string text;
      for (const auto& [k, v] : labels.items()) {
        text += fmt::format("{}{}={}", text.empty() ? "" : ", ", k, v.is_string() ? v.get<std::string>() : v.dump());
      }
      head += "{" + text + "}";
    }
    const bool is_time = fields[f].value("type", "") == "time";
    std::string type = fields[f].value("typeInfo", nlohmann::json::object()).value("frame", "");
    // A leading * marks nullable columns, so a nullable float64 shows as *float64.
    if (fields[f].value("typeInfo", nlohmann::json::object()).value("nullable", false)) type = "*" + type;
    col.push_back(head);
    col.push_back(type);
    // data.values is column-major: values[f] is the whole column for fields[f].
    if (f < values.size()) {
      for (size_t r = 0; r < values[f].size() && r < max_rows; ++r) {
        const auto& v = values[f][r];
        // Integer cells of a time field become UTC instants; other cells print strings bare and
        // every other value as compact JSON.
        if (is_time && v.is_number_integer()) {
          col.push_back(UtcInstant(v.get<int64_t>()));
        } else {
          col.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        }
      }
    }
    cols.push_back(std::move(col));
  }
  size_t rows = 0;
  // Each column starts with its head and type rows, so rows counts those two as well as the data
  // rows.
  for (const auto& c : cols) rows = std::max(rows, c.size());
  std::vector<size_t> width;
  for (const auto& c : cols) {
    size_t w = 0;
    // Widths are capped at 40 to match the truncation below.
    for (const auto& cell : c) w = std::max(w, std::min<size_t>(cell.size(), 40));
    width.push_back(w);
  }
  for (size_t r = 0; r < rows; ++r) {
    std::string line = "    ";
    for (size_t f = 0; f < cols.size(); ++f) {
      std::string cell = r < cols[f].size() ? cols[f][r] : "";
      // A cell over 40 chars keeps 37 and gains "...", giving exactly 40.
      if (cell.size() > 40) cell.replace(37, std::string::npos, "...");
      line += fmt::format("{:<{}}  ", cell, width[f]);
    }
    Say(line);
  }
  // The total row count is taken from the first column.
  size_t total = values.empty() ? 0 : values[0].size();
  if (total > max_rows) Say(fmt::format("    ... {} rows in all", total));
}
}  // namespace

void PrintFrames(const pluginv2::DataResponse& response) {
  for (int i = 0; i < response.frames_size(); ++i) {
    const std::string& bytes = response.frames(i);
    // Only JSON-format frames are parsed, with exceptions off; any frame not parsed as JSON gets
    // the byte-count line.
    if (response.format() == pluginv2::JSON) {
      auto doc = nlohmann::json::parse(bytes, nullptr, false);
      if (!doc.is_discarded()) {
        const auto& schema = doc.value("schema", nlohmann::json::object());
        Say(fmt::format("  frame {}: name={:?} refId={:?}", i, schema.value("name", ""), schema.value("refId", "")));
        if (schema.contains("meta")) Say(fmt::format("    meta: {}", schema["meta"].dump()));
        // What the query's job cost, one stat after another.
        if (const auto& meta = schema.value("meta", nlohmann::json::object()); meta.contains("stats")) {
          std::string line;
          for (const auto& st : meta["stats"]) {
            // Entries that are not objects are skipped instead of aborting the line.
            if (!st.is_object()) continue;
            line += fmt::format("{}{}={}{}", line.empty() ? "" : ", ", st.value("displayName", ""),
                                st.value("value", nlohmann::json()).dump(),
                                st.value("unit", "") == "none" ? "" : " " + st.value("unit", ""));
          }
          Say(fmt::format("    job stats: {}", line));
        }
        PrintFrameTable(doc);
        continue;
      }
    }
    Say(fmt::format("  frame {}: Arrow IPC file, {} bytes (--format json prints it as a table)", i, bytes.size()));
  }
}

void PrintResource(std::string_view method, std::string_view path,
                   const std::vector<pluginv2::CallResourceResponse>& responses) {
  if (responses.empty()) {
    Say(fmt::format("resource {} {}: no response", method, path));
    return;
  }
  // The first message has the status and headers; later ones continue the body.
  const auto& head = responses.front();
  Say(fmt::format("resource {} {}: {}", method, path, head.code()));
  std::map<std::string, std::string> headers;
  // Headers go into a std::map so they print sorted, each one's values joined with ", ".
  for (const auto& [name, values] : head.headers()) {
    std::string joined;
    for (const auto& v : values.values()) joined += (joined.empty() ? "" : ", ") + v;
    headers[name] = joined;
  }
  for (const auto& [name, value] : headers) Say(fmt::format("  {}: {}", name, value));
  std::string body;
  // The first message's body is counted too, so the body is every message's body in order.
  for (const auto& r : responses) body += r.body();
  if (!body.empty()) Say(Indent(Printable(body), "  "));
}

void PrintRpcError(std::string_view action, const grpc::Status& status) {
  Say(fmt::format("{}: error: {}: {}", action, StatusCodeName(status.error_code()), status.error_message()));
}

}  // namespace hostsim
