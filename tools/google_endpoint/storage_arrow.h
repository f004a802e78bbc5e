// Arrow for the endpoint's Storage Read side: a table's rows (REST cell
// encoding) as the serialized Schema message and RecordBatch messages the
// read sessions and streams carry, typed the way the service types them
// (INT64 int64, NUMERIC decimal128(38, 9), BIGNUMERIC decimal256(76, 38),
// DATE date32, TIME time64[us], TIMESTAMP timestamp[us, UTC], DATETIME
// timestamp[us], INTERVAL month-day-nano, RANGE struct{start, end},
// REPEATED list, RECORD struct, the rest utf8 or binary).
//
// Rendered once per table, so serving a stream costs no encoding.
//
//   auto arrow = EncodeArrow(result.schema, result.rows, 10000, /*lz4=*/false);
//   session.arrow_schema.serialized_schema = arrow->schema;
//   for (auto& b : arrow->batches) send(b.message, b.rows);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace vbq::google_endpoint {

struct StorageArrowBatch {
  std::string message;  // one encapsulated RecordBatch message
  int64_t rows = 0;
};

struct StorageArrowTable {
  std::string schema;  // one encapsulated Schema message
  std::vector<StorageArrowBatch> batches;
  int64_t total_rows = 0;
};

// schema: a TableSchema ({"fields": [...]}); rows: {"f": [...]} with
// TIMESTAMP cells as int64 microseconds. lz4 compresses every buffer
// (LZ4_FRAME buffer compression). A cell that does not read as its type
// fails the call.
Result<StorageArrowTable> EncodeArrow(const json::Json& schema, std::span<const json::Json> rows, size_t rows_per_batch,
                                      bool lz4);

// The same with row i made on demand (asked once, in order), so a large
// generated result never exists as JSON all at once.
Result<StorageArrowTable> EncodeArrow(const json::Json& schema, size_t num_rows,
                                      const std::function<json::Json(size_t)>& row_at, size_t rows_per_batch, bool lz4);

// A hostile batch of one INT64 column: rows values whose compressed buffer
// states stated_bytes (rounded up to 4 MiB) and expands to as many zero
// bytes, whatever the rows need.
Result<std::string> HostileInt64Batch(int64_t rows, uint64_t stated_bytes);

}  // namespace vbq::google_endpoint
