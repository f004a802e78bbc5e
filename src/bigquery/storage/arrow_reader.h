// Arrow record batches from the Storage Read API, decoded into the same
// column storage the REST pages fill, so conversion and frames are shared
// and every cell equals what the REST path stores for it.
//
//   auto reader = ArrowReader::Create(job_schema, session.arrow_schema().serialized_schema());
//   rest::ResultTable t;  t.SetSchema(job_schema);
//   auto n = reader->ReadBatch(resp.arrow_record_batch().serialized_record_batch(), resp.row_count(), t);
//
// The bytes come from the network: every length, offset, buffer range and
// nesting level is checked before it is used.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bigquery/rest/result_table.h"
#include "bigquery/rest/schema.h"

namespace vbq::bigquery::storage {

class ArrowReader {
 public:
  // serialized_schema: one encapsulated Arrow Schema message. Fails when
  // its fields do not match schema (count, names, types).
  static Result<ArrowReader> Create(const rest::Schema& schema, std::string_view serialized_schema);

  ArrowReader(ArrowReader&&) noexcept;
  ArrowReader& operator=(ArrowReader&&) noexcept;
  ~ArrowReader();

  // The buffers one stream's compressed batches expand into, kept for its
  // next batch: batches are alike in size, and memory fresh from the system
  // costs a page fault per page on first write. One per stream.
  struct Scratch {
    std::deque<std::string> buffers;
  };

  // Appends the rows of one encapsulated RecordBatch message to table,
  // which must hold this reader's schema. expected_rows is the row count
  // the response states (negative: not checked). LZ4-frame compressed
  // bodies are decoded, into scratch when given: a buffer may expand only
  // to what its values can need (a message to a fixed total), and scratch
  // keeps no outsized buffer afterwards. Returns the rows
  // appended. On failure the table may hold part of the batch and must be
  // discarded. Thread-safe: one reader serves every stream, each appending
  // to its own table.
  Result<uint64_t> ReadBatch(std::string_view serialized_record_batch, int64_t expected_rows, rest::ResultTable& table,
                             Scratch* scratch = nullptr) const;

  const rest::Schema& schema() const;

  // Pre-sizes table for total_rows rows in all (the session's estimated row
  // count; the service's hint, so capped in rows and in bytes): an empty
  // table's top-level buffers; after a first batch, also text and nested
  // buffers extrapolated from the bytes it holds, never past a fixed
  // amount. Call it before and after the first batch.
  static void Reserve(rest::ResultTable& table, uint64_t total_rows);

  struct Layout;

 private:
  ArrowReader();
  rest::Schema schema_;
  std::unique_ptr<std::vector<Layout>> layouts_;
};

// Appends src's rows to dst (both with the same schema, or dst without
// one): the buffers move when dst is empty, otherwise they are appended in
// bulk. Joins per-stream tables in stream order.
Error AppendTable(rest::ResultTable& dst, rest::ResultTable&& src);

// The tables joined in order, every buffer sized once for the total and
// the first table's buffers reused.
Result<rest::ResultTable> JoinTables(std::vector<rest::ResultTable>&& parts);

}  // namespace vbq::bigquery::storage
