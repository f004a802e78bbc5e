// Dataset and table listing, and table metadata.
#include <charconv>

#include "base/json.h"
#include "base/result.h"
#include "bigquery/rest/client.h"
#include "bigquery/rest/json_fields.h"

namespace vbq::bigquery::rest {
namespace {

using fields::BoolOf;
using fields::Int64Of;
using fields::StringOf;
using json::Json;

std::map<std::string, std::string> LabelsOf(const Json& obj) {
  std::map<std::string, std::string> out;
  auto it = obj.find("labels");
  if (it == obj.end() || !it->is_object()) return out;
  for (auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

TableReference TableRefOf(const Json& obj) {
  auto it = obj.find("tableReference");
  if (it == obj.end() || !it->is_object()) return {};
  return {StringOf(*it, "projectId"), StringOf(*it, "datasetId"), StringOf(*it, "tableId")};
}

void ReadPartitioning(const Json& obj, std::optional<TimePartitioning>& time, std::optional<RangePartitioning>& range,
                      bool& require_filter) {
  require_filter = BoolOf(obj, "requirePartitionFilter");
  if (auto tp = obj.find("timePartitioning"); tp != obj.end() && tp->is_object()) {
    time = TimePartitioning{StringOf(*tp, "type"), StringOf(*tp, "field"), Int64Of(*tp, "expirationMs"),
                            BoolOf(*tp, "requirePartitionFilter")};
    // The older copy of the flag counts when the table-level one is absent.
    if (!obj.contains("requirePartitionFilter")) require_filter = time->require_partition_filter;
  }
  if (auto rp = obj.find("rangePartitioning"); rp != obj.end() && rp->is_object()) {
    RangePartitioning r;
    r.field = StringOf(*rp, "field");
    if (auto rr = rp->find("range"); rr != rp->end() && rr->is_object()) {
      r.has_range = true;
      r.start = Int64Of(*rr, "start");
      r.end = Int64Of(*rr, "end");
      r.interval = Int64Of(*rr, "interval");
    }
    range = r;
  }
}

// Calls fn(page) for each page of a list method until no nextPageToken.
template <typename Fn>
Error EachPage(const Client& c, const Context& ctx, const std::string& path, Fn&& fn) {
  std::string token;
  for (;;) {
    std::string url = path;
    if (!token.empty()) url += "?pageToken=" + EscapeQueryValue(token);
    VBQ_ASSIGN_OR_RETURN(auto text, c.Call(ctx, "GET", url, ""));
    auto doc = json::Parse(text);
    if (!doc) return Wrap(doc.error(), "bigquery: reading list page");
    if (!doc->is_object()) return Errorf("bigquery: list page is not a JSON object");
    VBQ_RETURN_IF_ERROR(fn(*doc));
    std::string next = StringOf(*doc, "nextPageToken");
    if (next.empty()) return {};
    if (next == token) return Errorf("bigquery: the service repeated page token {}", token);
    token = std::move(next);
  }
}

}  // namespace

Result<std::vector<DatasetListItem>> Client::ListDatasets(const Context& ctx, const std::string& project_id) const {
  std::vector<DatasetListItem> out;
  const std::string path = "/projects/" + EscapeSegment(project_id.empty() ? project_ : project_id) + "/datasets";
  Error err = EachPage(*this, ctx, path, [&](const Json& page) -> Error {
    auto it = page.find("datasets");  // omitted when there are none
    if (it == page.end() || !it->is_array()) return {};
    for (const auto& d : *it) {
      if (!d.is_object()) continue;
      DatasetListItem item;
      if (auto r = d.find("datasetReference"); r != d.end() && r->is_object()) {
        item.project_id = StringOf(*r, "projectId");
        item.dataset_id = StringOf(*r, "datasetId");
      }
      item.location = StringOf(d, "location");
      item.friendly_name = StringOf(d, "friendlyName");
      item.labels = LabelsOf(d);
      out.push_back(std::move(item));
    }
    return {};
  });
  if (!err.ok()) return Fail(err);
  return out;
}

Result<std::vector<TableListItem>> Client::ListTables(const Context& ctx, const std::string& project_id,
                                                      const std::string& dataset_id) const {
  std::vector<TableListItem> out;
  const std::string path = "/projects/" + EscapeSegment(project_id.empty() ? project_ : project_id) + "/datasets/" +
                           EscapeSegment(dataset_id) + "/tables";
  Error err = EachPage(*this, ctx, path, [&](const Json& page) -> Error {
    auto it = page.find("tables");
    if (it == page.end() || !it->is_array()) return {};
    for (const auto& t : *it) {
      if (!t.is_object()) continue;
      TableListItem item;
      item.reference = TableRefOf(t);
      item.type = StringOf(t, "type");
      item.friendly_name = StringOf(t, "friendlyName");
      item.creation_time = Int64Of(t, "creationTime");
      ReadPartitioning(t, item.time_partitioning, item.range_partitioning, item.require_partition_filter);
      out.push_back(std::move(item));
    }
    return {};
  });
  if (!err.ok()) return Fail(err);
  return out;
}

Result<TableMetadata> Client::GetTable(const Context& ctx, const TableReference& ref) const {
  const std::string path = "/projects/" + EscapeSegment(ref.project_id.empty() ? project_ : ref.project_id) +
                           "/datasets/" + EscapeSegment(ref.dataset_id) + "/tables/" + EscapeSegment(ref.table_id);
  VBQ_ASSIGN_OR_RETURN(auto text, Call(ctx, "GET", path, ""));
  auto doc = json::Parse(text);
  if (!doc) return Fail(Wrap(doc.error(), "bigquery: reading table"));
  if (!doc->is_object()) return Failf("bigquery: table is not a JSON object");
  const Json& t = *doc;
  TableMetadata md;
  md.reference = TableRefOf(t);
  md.type = StringOf(t, "type");
  md.location = StringOf(t, "location");
  md.description = StringOf(t, "description");
  md.friendly_name = StringOf(t, "friendlyName");
  md.num_rows = Int64Of(t, "numRows");
  md.num_bytes = Int64Of(t, "numBytes");
  md.creation_time = Int64Of(t, "creationTime");
  md.last_modified_time = Int64Of(t, "lastModifiedTime");
  md.labels = LabelsOf(t);
  if (auto s = t.find("schema"); s != t.end()) {
    VBQ_ASSIGN_OR_RETURN(auto schema, ParseSchema(*s));
    md.schema = std::move(schema);
  }
  ReadPartitioning(t, md.time_partitioning, md.range_partitioning, md.require_partition_filter);
  if (auto c = t.find("clustering"); c != t.end() && c->is_object()) {
    if (auto f = c->find("fields"); f != c->end() && f->is_array()) {
      for (const auto& x : *f) {
        if (x.is_string()) md.clustering_fields.push_back(x.get<std::string>());
      }
    }
  }
  return md;
}

}  // namespace vbq::bigquery::rest
