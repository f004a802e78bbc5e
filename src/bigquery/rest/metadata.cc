// Dataset and table listing, and table metadata.
#include <charconv>
#include <set>

#include "base/json.h"
#include "base/result.h"
#include "bigquery/rest/client.h"
#include "bigquery/rest/json_fields.h"

namespace vbq::bigquery::rest {
namespace {

using fields::Members;
using fields::Shape;
using json::Json;

// Reads the labels map; a labels member that is not an object is recorded in the shape and gives
// an empty map, while single values that are not strings are dropped without any error.
std::map<std::string, std::string> LabelsOf(Members& m) {
  std::map<std::string, std::string> out;
  const Json* labels = m.Object("labels");
  if (labels == nullptr) return out;
  for (auto& [k, v] : labels->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// An absent or null tableReference gives an empty reference; its members are read strictly under
// the path tableReference, so a bad one is named as, e.g., "tableReference.tableId" in the error.
TableReference TableRefOf(Members& m) {
  const Json* r = m.Object("tableReference");
  if (r == nullptr) return {};
  Members ref(*r, m.shape(), m.PathOf("tableReference"));
  return {ref.String("projectId"), ref.String("datasetId"), ref.String("tableId")};
}

// Fills time and range only when their objects are present, leaving them untouched otherwise;
// require_filter is always overwritten, first from the table-level flag and then, when that one is
// absent or null, from the copy inside timePartitioning.
void ReadPartitioning(Members& m, std::optional<TimePartitioning>& time, std::optional<RangePartitioning>& range,
                      bool& require_filter) {
  require_filter = m.Bool("requirePartitionFilter");
  if (const Json* tp = m.Object("timePartitioning")) {
    Members t(*tp, m.shape(), m.PathOf("timePartitioning"));
    time = TimePartitioning{t.String("type"), t.String("field"), t.Int64("expirationMs"),
                            t.Bool("requirePartitionFilter")};
    // The older copy of the flag counts when the table-level one is absent.
    if (!m.Has("requirePartitionFilter")) require_filter = time->require_partition_filter;
  }
  if (const Json* rp = m.Object("rangePartitioning")) {
    Members p(*rp, m.shape(), m.PathOf("rangePartitioning"));
    RangePartitioning r;
    r.field = p.String("field");
    // has_range is set only when the range object is present and not null; a missing start, end or
    // interval inside it reads as 0.
    if (const Json* rr = p.Object("range")) {
      Members bounds(*rr, m.shape(), p.PathOf("range"));
      r.has_range = true;
      r.start = bounds.Int64("start");
      r.end = bounds.Int64("end");
      r.interval = bounds.Int64("interval");
    }
    range = r;
  }
}

// Calls fn(page, shape) for each page of a list method until no
// nextPageToken. A service that repeats a token (a cycle, A B A) or pages
// past the limits ends the listing with a downstream error, so that no
// answer can keep it fetching and holding pages.
template <typename Fn>
Error EachPage(const Client& c, const Context& ctx, std::string_view method, const std::string& path, Fn&& fn) {
  // An empty token means the first page, so no pageToken parameter is sent; seen collects every
  // token followed so far.
  std::string token;
  std::set<std::string, std::less<>> seen;
  // Bytes are summed over all pages, so the byte limit bounds the whole listing rather than one
  // page.
  size_t bytes = 0;
  for (size_t page = 1;; ++page) {
    std::string url = path;
    if (!token.empty()) url += "?pageToken=" + EscapeQueryValue(token);
    VBQ_ASSIGN_OR_RETURN(auto text, c.Call(ctx, "GET", url, ""));
    bytes += text.size();
    auto doc = json::Parse(text);
    text = std::string();
    if (!doc) return model::DownstreamError(Wrap(doc.error(), fmt::format("bigquery: reading {} page", method)));
    Shape shape(fmt::format("{} answer", method));
    if (!shape.IsObject(*doc, "")) return shape.err;
    Members members(*doc, shape);
    // fn returns the running total of items collected so far, not this page's count, so
    // kMaxListItems also bounds the whole listing.
    size_t items = fn(members);
    // nextPageToken is read after fn, so a mismatch inside the items is recorded first and is the
    // one reported; after any shape error no further page is fetched.
    std::string next = members.String("nextPageToken");
    if (!shape.err.ok()) return shape.err;
    if (items > kMaxListItems) {
      return model::DownstreamErrorf("bigquery: {} answered more than {} items", method, kMaxListItems);
    }
    // The page and byte limits are checked only when another page is asked for, so a listing that
    // ends on the last allowed page succeeds.
    if (next.empty()) return {};
    if (page >= kMaxListPages) {
      return model::DownstreamErrorf("bigquery: {} answered more than {} pages", method, kMaxListPages);
    }
    if (bytes > kMaxListBytes) {
      return model::DownstreamErrorf("bigquery: {} answered more than {} bytes", method, kMaxListBytes);
    }
    // Example: tokens A, then B, then A again fail on page 3, since A is already in seen.
    if (!seen.insert(next).second || next == token) {
      return model::DownstreamErrorf("bigquery: {} repeated an earlier page token on page {}", method, page);
    }
    token = std::move(next);
  }
}

}  // namespace

Result<std::vector<DatasetListItem>> Client::ListDatasets(const Context& ctx, const std::string& project_id) const {
  std::vector<DatasetListItem> out;
  // An empty project_id falls back to the client's own project_.
  VBQ_ASSIGN_OR_RETURN(auto base, ResourcePath({{"projects", project_id.empty() ? project_ : project_id}}));
  Error err = EachPage(*this, ctx, "datasets.list", base + "/datasets", [&](Members& page) -> size_t {
    const Json* list = page.Array("datasets");  // omitted when there are none
    if (list == nullptr) return out.size();
    // The loop runs until out holds kMaxListItems + 1 items, so that EachPage sees a total above
    // the limit and fails instead of returning a cut-off list.
    for (size_t i = 0; i < list->size() && out.size() <= kMaxListItems; ++i) {
      const std::string at = Members::Element("datasets", i);
      // A non-object element is recorded in the shape and stops this page; EachPage then returns
      // that error.
      if (!page.shape().IsObject((*list)[i], at)) break;
      Members d((*list)[i], page.shape(), at);
      DatasetListItem item;
      if (const Json* r = d.Object("datasetReference")) {
        Members ref(*r, page.shape(), d.PathOf("datasetReference"));
        item.project_id = ref.String("projectId");
        item.dataset_id = ref.String("datasetId");
      }
      item.location = d.String("location");
      item.friendly_name = d.String("friendlyName");
      item.labels = LabelsOf(d);
      out.push_back(std::move(item));
    }
    return out.size();
  });
  if (!err.ok()) return Fail(err);
  return out;
}

Result<std::vector<TableListItem>> Client::ListTables(const Context& ctx, const std::string& project_id,
                                                      const std::string& dataset_id) const {
  std::vector<TableListItem> out;
  VBQ_ASSIGN_OR_RETURN(auto base, ResourcePath({{"projects", project_id.empty() ? project_ : project_id},
                                                {"datasets", dataset_id}}));
  Error err = EachPage(*this, ctx, "tables.list", base + "/tables", [&](Members& page) -> size_t {
    const Json* list = page.Array("tables");
    if (list == nullptr) return out.size();
    for (size_t i = 0; i < list->size() && out.size() <= kMaxListItems; ++i) {
      const std::string at = Members::Element("tables", i);
      if (!page.shape().IsObject((*list)[i], at)) break;
      Members t((*list)[i], page.shape(), at);
      TableListItem item;
      item.reference = TableRefOf(t);
      item.type = t.String("type");
      item.friendly_name = t.String("friendlyName");
      item.creation_time = t.Int64("creationTime");
      ReadPartitioning(t, item.time_partitioning, item.range_partitioning, item.require_partition_filter);
      out.push_back(std::move(item));
    }
    return out.size();
  });
  if (!err.ok()) return Fail(err);
  return out;
}

Result<TableMetadata> Client::GetTable(const Context& ctx, const TableReference& ref) const {
  VBQ_ASSIGN_OR_RETURN(auto path, ResourcePath({{"projects", ref.project_id.empty() ? project_ : ref.project_id},
                                                {"datasets", ref.dataset_id},
                                                {"tables", ref.table_id}}));
  VBQ_ASSIGN_OR_RETURN(auto text, Call(ctx, "GET", path, ""));
  auto doc = json::Parse(text);
  // Unlike the listings, this is a single call with no paging or size limits of its own.
  if (!doc) return Fail(model::DownstreamError(Wrap(doc.error(), "bigquery: reading table")));
  Shape shape("tables.get answer");
  if (!shape.IsObject(*doc, "")) return Fail(shape.err);
  Members t(*doc, shape);
  TableMetadata md;
  md.reference = TableRefOf(t);
  md.type = t.String("type");
  md.location = t.String("location");
  md.description = t.String("description");
  md.friendly_name = t.String("friendlyName");
  md.num_rows = t.Int64("numRows");
  md.num_bytes = t.Int64("numBytes");
  md.creation_time = t.Int64("creationTime");
  md.last_modified_time = t.Int64("lastModifiedTime");
  md.labels = LabelsOf(t);
  if (const Json* s = t.Object("schema")) {
    // A schema that ParseSchema rejects returns at once; other mismatches are only recorded and
    // checked at the end.
    VBQ_ASSIGN_OR_RETURN(auto schema, ParseSchema(*s, shape.answer, "schema"));
    md.schema = std::move(schema);
  }
  ReadPartitioning(t, md.time_partitioning, md.range_partitioning, md.require_partition_filter);
  if (const Json* c = t.Object("clustering")) {
    Members cl(*c, shape, "clustering");
    if (const Json* f = cl.Array("fields")) {
      for (const auto& x : *f) {
        // Clustering entries that are not strings are skipped without an error.
        if (x.is_string()) md.clustering_fields.push_back(x.get<std::string>());
      }
    }
  }
  // The whole answer is read before this check, so the first recorded mismatch is the one returned
  // and no partial metadata escapes.
  if (!shape.err.ok()) return Fail(shape.err);
  return md;
}

}  // namespace vbq::bigquery::rest
