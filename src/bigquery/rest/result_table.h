// Query results held column by column, as parsed from the REST pages.
//
// Each column keeps its values in one typed buffer (64-bit integers, doubles,
// booleans, or offsets into one byte buffer for text) plus a validity
// bitmap, so a million cells cost a few flat arrays, not a million objects.
// Repeated columns add list offsets; record columns hold one child column
// per nested field, slot-aligned with the record's own slots.
//
//   ResultTable t;  PageParser p;
//   auto info = p.Parse(page_bytes, t);   // appends the page's rows
//   Cell c = t.At(row, col);              // a view for conversion
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bigquery/rest/schema.h"

namespace vbq::bigquery::rest {

// How a column's values are stored.
enum class Physical : uint8_t {
  kInt64,    // INTEGER and its aliases
  kFloat64,  // FLOAT, NUMERIC, BIGNUMERIC (nearest double)
  kBool,
  kTimestamp,  // microseconds since the epoch
  kText,       // every other type, as delivered
  kRecord,
};
Physical PhysicalOf(std::string_view type);

// Byte k of entry b: bit k of b (LSB first) as 0 or 1, little-endian: eight
// bitmap bits become eight bytes in one store.
inline constexpr std::array<uint64_t, 256> kBitsToBytes = [] {
  std::array<uint64_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned k = 0; k < 8; ++k) t[b] |= static_cast<uint64_t>((b >> k) & 1) << (8 * k);
  }
  return t;
}();

class Bitmap {
 public:
  void Push(bool bit) {
    if ((size_ & 63) == 0) words_.push_back(0);
    if (bit) words_.back() |= uint64_t{1} << (size_ & 63);
    ++size_;
  }
  bool Get(uint64_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  uint64_t size() const { return size_; }
  void Reserve(uint64_t n) { words_.reserve((n + 63) / 64); }
  size_t MemoryBytes() const { return words_.capacity() * sizeof(uint64_t); }
  // n copies of bit.
  void PushRun(bool bit, uint64_t n) {
    for (; n > 0 && (size_ & 63) != 0; --n) Push(bit);
    words_.resize(words_.size() + n / 64, bit ? ~uint64_t{0} : 0);
    size_ += n & ~uint64_t{63};
    for (n &= 63; n > 0; --n) Push(bit);
  }
  // Bits [first, first + n) of an LSB-first byte bitmap (Arrow's layout),
  // 64 at a time; reads no byte past the last bit.
  void Append(const uint8_t* bytes, uint64_t first, uint64_t n) {
    while (n > 0) {
      const uint64_t take = n < 64 ? n : 64;
      const uint64_t shift = first & 7;
      uint8_t tmp[16] = {};
      std::memcpy(tmp, bytes + (first >> 3), (shift + take + 7) / 8);
      uint64_t lo, hi;  // little-endian hosts only, as the Arrow data itself
      std::memcpy(&lo, tmp, 8);
      std::memcpy(&hi, tmp + 8, 8);
      uint64_t w = shift == 0 ? lo : (lo >> shift) | (hi << (64 - shift));
      if (take < 64) w &= (uint64_t{1} << take) - 1;
      const uint64_t off = size_ & 63;
      if (off == 0) {
        words_.push_back(w);
      } else {
        words_.back() |= w << off;
        if (off + take > 64) words_.push_back(w >> (64 - off));
      }
      size_ += take;
      first += take;
      n -= take;
    }
  }
  void Append(const Bitmap& other) { Append(reinterpret_cast<const uint8_t*>(other.words_.data()), 0, other.size_); }
  // Bits [0, n) as one byte each (1 or 0), n <= size().
  void ToBytes(uint8_t* out, uint64_t n) const;

 private:
  std::vector<uint64_t> words_;
  uint64_t size_ = 0;
};

struct Column {
  Physical physical = Physical::kText;
  bool repeated = false;
  // Repeated columns: per parent slot, whether the list is present (the
  // service sends [] for a NULL array, but a null is kept as null) and the
  // range of its element slots.
  Bitmap list_valid;
  std::vector<uint64_t> list_offsets{0};
  // Per value slot.
  Bitmap valid;
  std::vector<int64_t> ints;  // kInt64, kTimestamp
  std::vector<double> floats;
  std::vector<uint8_t> bools;
  std::vector<uint64_t> text_offsets{0};
  std::string text;
  std::vector<Column> children;  // kRecord

  uint64_t slots() const { return valid.size(); }
  size_t MemoryBytes() const;
  // After reserving: the large value buffers (and its children's) are to
  // be backed by huge pages (see base/memory.h).
  void AdviseHugePages() const;
};

// A view of one BigQuery value inside a ResultTable: a scalar, a list
// (repeated field) or a record. Valid while the table lives.
class Cell {
 public:
  Cell(const Column& column, const FieldSchema& schema, uint64_t index, bool list)
      : column_(&column), schema_(&schema), index_(index), list_(list) {}

  const FieldSchema& schema() const { return *schema_; }
  Physical physical() const { return column_->physical; }
  bool null() const { return list_ ? !column_->list_valid.Get(index_) : !column_->valid.Get(index_); }
  bool is_list() const { return list_; }
  bool is_record() const { return !list_ && column_->physical == Physical::kRecord; }

  // Lists.
  uint64_t size() const { return column_->list_offsets[index_ + 1] - column_->list_offsets[index_]; }
  Cell element(uint64_t i) const { return Cell(*column_, *schema_, column_->list_offsets[index_] + i, false); }
  // Records: the value of nested field i (a list when that field repeats).
  uint64_t field_count() const { return column_->children.size(); }
  Cell field(uint64_t i) const {
    const Column& c = column_->children[i];
    return Cell(c, schema_->fields[i], index_, c.repeated);
  }

  // Scalars; reading a kind other than the stored one is a caller bug.
  int64_t int64() const { return column_->ints[index_]; }
  int64_t timestamp_micros() const { return column_->ints[index_]; }
  double float64() const { return column_->floats[index_]; }
  bool boolean() const { return column_->bools[index_] != 0; }
  std::string_view text() const {
    uint64_t b = column_->text_offsets[index_], e = column_->text_offsets[index_ + 1];
    return std::string_view(column_->text).substr(b, e - b);
  }

 private:
  const Column* column_;
  const FieldSchema* schema_;
  uint64_t index_;
  bool list_;
};

class ResultTable {
 public:
  // Replaces the schema and drops any rows.
  void SetSchema(Schema schema);
  const Schema& schema() const { return schema_; }
  bool has_schema() const { return has_schema_; }
  uint64_t num_rows() const { return num_rows_; }
  size_t num_columns() const { return columns_.size(); }
  // Pre-sizes the top-level buffers for n rows in total.
  void Reserve(uint64_t n);

  Cell At(uint64_t row, size_t col) const {
    const Column& c = columns_[col];
    return Cell(c, schema_[col], row, c.repeated);
  }
  const Column& column(size_t i) const { return columns_[i]; }
  // Frees column i's values; its cells must not be read afterwards.
  void ReleaseColumn(size_t i) { columns_[i] = Column(); }
  // For readers that fill whole columns at once (Arrow record batches):
  // every top-level column must grow by the rows added.
  std::vector<Column>& mutable_columns() { return columns_; }
  void AddRows(uint64_t n) { num_rows_ += n; }
  // Bytes of buffer capacity held by the columns.
  size_t MemoryBytes() const;

 private:
  friend class PageParser;
  Schema schema_;
  bool has_schema_ = false;
  std::vector<Column> columns_;
  uint64_t num_rows_ = 0;
};

struct JobReference {
  std::string project_id;
  std::string job_id;
  std::string location;
};

// The members of a jobs.query / jobs.getQueryResults answer other than the
// rows.
struct PageInfo {
  bool job_complete = false;
  std::optional<JobReference> job_reference;
  std::string page_token;
  std::optional<uint64_t> total_rows;
  int64_t total_bytes_processed = 0;
  bool cache_hit = false;
  std::optional<int64_t> num_dml_affected_rows;
  uint64_t rows_in_page = 0;
  // The job statistics of a jobs.query answer, each only when present.
  std::optional<int64_t> bytes_processed, bytes_billed, slot_ms, creation_time, end_time;
  std::optional<bool> cache_hit_reported;
  std::string query_id;
};

// Spare bytes past a page's end that the parser reads in place (a page
// received with this much spare capacity is not copied).
inline constexpr size_t kPagePadding = 64;

// Parses result pages straight into a ResultTable. Keeps its parser's
// buffers between pages; one parser per thread.
class PageParser {
 public:
  PageParser();
  ~PageParser();
  PageParser(const PageParser&) = delete;
  PageParser& operator=(const PageParser&) = delete;

  // Appends the rows of one page to table. The first page that carries a
  // schema sets the table's schema when it has none. page may grow by the
  // parser's padding (its capacity is reused when large enough).
  Result<PageInfo> Parse(std::string& page, ResultTable& table);

  // Rows to size an empty table's buffers for, in place of the page's
  // totalRows (0: that count): a table holding one page of many.
  void set_rows_hint(uint64_t rows) { rows_hint_ = rows; }

  // Frees the working memory sized for the largest page parsed so far (a
  // few times that page's bytes); the next parse allocates for its page.
  void ReleaseMemory();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t rows_hint_ = 0;
};

}  // namespace vbq::bigquery::rest
