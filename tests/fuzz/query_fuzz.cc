// Fuzz target for the query model: the input is a host query's JSON.
//
// Holds: no crash; a failure is a downstream error naming the query model
// (a plugin error in the framework flavour); a decoded query keeps the
// host's timing, and its JSON form decodes to the same query.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz_util.h"
#include "model/error_source.h"
#include "sql/query.h"

namespace {

namespace sql = vbq::sql;
namespace json = vbq::json;

bool SameJSON(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  auto x = json::Parse(*a), y = json::Parse(*b);
  return x && y && *x == *y;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vbq::fuzz::QuietDefaultLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vbq::model::DataQuery dq;
  dq.ref_id = "A";
  dq.max_data_points = 1000;
  dq.interval = std::chrono::seconds(30);
  dq.time_range = {vbq::model::FromEpochMillis(1700000000000), vbq::model::FromEpochMillis(1700003600000)};
  dq.json = std::string(vbq::fuzz::AsText(data, size));

  auto q = sql::GetQuery(dq);
  auto framework = sql::GetQuery(dq, {}, false);
  FUZZ_CHECK(q.has_value() == framework.has_value());
  if (!q) {
    FUZZ_CHECK(vbq::model::IsDownstreamError(q.error()));
    FUZZ_CHECK(q.error().str().starts_with(vbq::sql::kErrUnmarshalQuery.str()));
    FUZZ_CHECK(vbq::model::HasSource(framework.error(), vbq::model::kSourcePlugin));
    return 0;
  }
  FUZZ_CHECK(q->ref_id == "A" && q->max_data_points == 1000 && q->interval == dq.interval);
  FUZZ_CHECK(q->time_range.from == dq.time_range.from && q->time_range.to == dq.time_range.to);
  FUZZ_CHECK(static_cast<uint32_t>(q->format) <= 4);
  if (q->connection_args) FUZZ_CHECK(json::Parse(*q->connection_args).has_value());

  // The JSON form fails only for a fill value that has none.
  auto text = q->ToJSON();
  if (!text) {
    FUZZ_CHECK(q->fill_missing && !std::isfinite(q->fill_missing->value));
    return 0;
  }
  vbq::model::DataQuery again = dq;
  again.json = *text;
  auto back = sql::GetQuery(again);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->raw_sql == q->raw_sql && back->format == q->format && back->schema == q->schema &&
             back->table == q->table && back->column == q->column);
  FUZZ_CHECK(back->fill_missing.has_value() == q->fill_missing.has_value());
  if (q->fill_missing) {
    FUZZ_CHECK(back->fill_missing->mode == q->fill_missing->mode &&
               back->fill_missing->value == q->fill_missing->value);
  }
  FUZZ_CHECK(SameJSON(back->connection_args, q->connection_args));
  return 0;
}
