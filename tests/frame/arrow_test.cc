/*
 * Tests for the Arrow file writer. Each test builds a frame, marshals it with MarshalArrow and
 * takes the bytes apart with Parse, which walks every message from byte 8 to the footer through
 * the shared ReadFooter and ReadMessage functions and asserts the framing rules as it goes. The
 * tests then check the schema and its metadata, or read raw buffers of the single record batch
 * through BufferBytes. BufferBytes numbers buffers across the whole batch in field order: validity
 * and values per field, or validity, offsets and data for text and raw JSON. The last test feeds
 * those reader functions good framings and damaged bytes directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "frame/arrow_format.h"
#include "frame/arrow_writer.h"
#include "frame/meta_json.h"

namespace vbq::frame {
namespace {

namespace afb = vbq::arrowfb;

// Copies 4 bytes at offset at in host byte order; memcpy makes unaligned offsets fine. There is no
// bounds check, so at + 4 must lie within s.
int32_t I32At(std::string_view s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
// The same word as unsigned, for comparing with arrow::kContinuation.
uint32_t U32At(std::string_view s, size_t at) { return static_cast<uint32_t>(I32At(s, at)); }

// A null vector, meaning no metadata, gives an empty map. If a key repeats, the last value wins.
// The map sorts by key, so comparisons through it ignore the order written.
std::map<std::string, std::string> KeyValueMap(const flatbuffers::Vector<flatbuffers::Offset<afb::KeyValue>>* kvs) {
  std::map<std::string, std::string> m;
  if (kvs) {
    for (const auto* kv : *kvs) m[kv->key()->str()] = kv->value()->str();
  }
  return m;
}

// Keys in the order they were written, so tests that compare Keys also check that order.
std::vector<std::string> Keys(const flatbuffers::Vector<flatbuffers::Offset<afb::KeyValue>>* kvs) {
  std::vector<std::string> keys;
  if (kvs) {
    for (const auto* kv : *kvs) keys.push_back(kv->key()->str());
  }
  return keys;
}

// A file taken apart with the shared framing code, checking on the way
// everything a reader relies on: magics, footer length, the schema message at
// 8, messages back to back up to the end-of-stream marker right before the
// footer, blocks pointing at the record batches' markers, buffers aligned and
// inside the body.
struct ParsedFile {
  const afb::Footer* footer = nullptr;
  const afb::Schema* schema = nullptr;  // from the schema message
  // Record batch messages in file order; their bodies point into the file string.
  std::vector<arrow::MessageView> batches;
};

// Uses ASSERT macros, so callers wrap it in ASSERT_NO_FATAL_FAILURE. After a failure, out may be
// only partly filled.
void Parse(const std::string& file, ParsedFile& out) {
  // The file must start 8-aligned so that flatbuffers inside it are read in place.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(file.data()) % 8, 0u);
  ASSERT_GE(file.size(), 8u);
  // Six bytes of magic plus two padding bytes at the start; only the 6-byte magic at the end.
  EXPECT_EQ(file.substr(0, 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(file.substr(file.size() - 6), "ARROW1");
  auto footer = arrow::ReadFooter(file);
  ASSERT_TRUE(footer) << footer.error().str();
  out.footer = *footer;
  EXPECT_EQ(out.footer->version(), afb::MetadataVersion::V5);
  // The footer length is an int32 just before the trailing magic, at size - 10, and the footer
  // ends where that word begins. Example: for a 1000-byte file with length 200, the footer starts
  // at 790.
  const size_t footer_start = file.size() - 10 - static_cast<size_t>(I32At(file, file.size() - 10));
  EXPECT_EQ(footer_start % 8, 0u);

  // Messages begin right after the 8-byte leading magic.
  size_t pos = 8;
  std::vector<size_t> batch_offsets;
  for (;;) {
    ASSERT_LT(pos, footer_start);
    // The view stops at the footer, so no message can claim footer bytes.
    auto m = arrow::ReadMessage(std::string_view(file).substr(pos, footer_start - pos));
    ASSERT_TRUE(m) << "at " << pos << ": " << m.error().str();
    // ReadMessage also accepts framing without the continuation marker, so the writer's use of the
    // marker is checked separately here.
    ASSERT_EQ(U32At(file, pos), arrow::kContinuation) << "legacy framing at " << pos;
    ASSERT_EQ(m->size % 8, 0u);
    // A null message is the 8-byte end-of-stream marker, and nothing but the footer may follow it.
    if (!m->message) {
      EXPECT_EQ(pos + 8, footer_start) << "end-of-stream marker is not right before the footer";
      break;
    }
    EXPECT_EQ(m->message->version(), afb::MetadataVersion::V5);
    if (pos == 8) {
      ASSERT_EQ(m->message->header_type(), afb::MessageHeader::Schema) << "no schema message at 8";
      EXPECT_EQ(m->message->body_length(), 0);
      out.schema = m->message->header_as_Schema();
    } else {
      ASSERT_EQ(m->message->header_type(), afb::MessageHeader::RecordBatch);
      const afb::RecordBatch* rb = m->message->header_as_RecordBatch();
      EXPECT_EQ(rb->compression(), nullptr);
      for (const afb::Buffer* b : *rb->buffers()) {
        EXPECT_EQ(b->offset() % 8, 0);
        EXPECT_LE(static_cast<size_t>(b->offset() + b->length()), m->body.size());
      }
      batch_offsets.push_back(pos);
      out.batches.push_back(*m);
    }
    // size covers framing, metadata and body, so pos lands on the next message.
    pos += m->size;
  }
  const auto* blocks = out.footer->record_batches();
  ASSERT_NE(blocks, nullptr);
  // Footer blocks must list every batch in order, and no others.
  ASSERT_EQ(blocks->size(), batch_offsets.size());
  for (size_t i = 0; i < batch_offsets.size(); ++i) {
    const afb::Block* b = blocks->Get(static_cast<flatbuffers::uoffset_t>(i));
    EXPECT_EQ(static_cast<size_t>(b->offset()), batch_offsets[i]);
    // Block metadata length is the 8 framing bytes plus the metadata length word at offset + 4.
    EXPECT_EQ(static_cast<size_t>(b->meta_data_length()), 8 + static_cast<size_t>(I32At(file, batch_offsets[i] + 4)));
    EXPECT_EQ(b->body_length(), out.batches[i].message->body_length());
  }
  // No dictionaries are used, but the vector must still be present and empty.
  ASSERT_NE(out.footer->dictionaries(), nullptr);
  EXPECT_EQ(out.footer->dictionaries()->size(), 0u);

  // The footer carries a full second copy of the schema.
  ASSERT_NE(out.schema, nullptr);
  const afb::Schema* fs = out.footer->schema();
  ASSERT_NE(fs, nullptr);
  // The footer schema is compared by metadata, names, nullability and type kind, not by full type
  // tables.
  EXPECT_EQ(KeyValueMap(fs->custom_metadata()), KeyValueMap(out.schema->custom_metadata()));
  ASSERT_EQ(fs->fields()->size(), out.schema->fields()->size());
  for (flatbuffers::uoffset_t i = 0; i < fs->fields()->size(); ++i) {
    const afb::Field* a = fs->fields()->Get(i);
    const afb::Field* b = out.schema->fields()->Get(i);
    EXPECT_EQ(a->name()->str(), b->name()->str());
    EXPECT_EQ(a->nullable(), b->nullable());
    EXPECT_EQ(a->type_type(), b->type_type());
    EXPECT_EQ(KeyValueMap(a->custom_metadata()), KeyValueMap(b->custom_metadata()));
  }
}

// A failed marshal records a non-fatal failure and returns an empty string, which then fails
// Parse's size assertion.
std::string Marshal(const Frame& f) {
  auto r = MarshalArrow(f);
  EXPECT_TRUE(r) << r.error().str();
  return r ? *r : std::string();
}

// The bytes of buffer i of the single record batch.
std::string_view BufferBytes(const arrow::MessageView& m, size_t i) {
  // i counts buffers across the whole batch, not within one field.
  const afb::Buffer* b = m.message->header_as_RecordBatch()->buffers()->Get(static_cast<flatbuffers::uoffset_t>(i));
  return m.body.substr(static_cast<size_t>(b->offset()), static_cast<size_t>(b->length()));
}

// Reads bytes as an array of T in host order. Trailing bytes short of one whole T are dropped, and
// empty input gives an empty vector.
template <typename T>
std::vector<T> ValuesOf(std::string_view bytes) {
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

// Least significant bit first: bit 10 is bit 2 of byte 1. It reads (n + 7) / 8 bytes without a
// bounds check.
std::vector<bool> Bits(std::string_view bytes, size_t n) {
  std::vector<bool> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (static_cast<uint8_t>(bytes[i / 8]) >> (i % 8)) & 1;
  return v;
}

// Three rows in two fields give one batch with one node per field.
TEST(ArrowWriterTest, FileLayout) {
  auto f = NewFrame("frame", NewField<int64_t>("a", std::nullopt, {1, -2, 3}),
                    NewField<std::string>("s", std::nullopt, {"ab", "", "cde"}));
  std::string file = Marshal(*f);
  ParsedFile p;
  ASSERT_NO_FATAL_FAILURE(Parse(file, p));
  ASSERT_EQ(p.batches.size(), 1u);
  const afb::RecordBatch* rb = p.batches[0].message->header_as_RecordBatch();
  EXPECT_EQ(rb->length(), 3);
  ASSERT_EQ(rb->nodes()->size(), 2u);
  ASSERT_EQ(rb->buffers()->size(), 5u);  // validity + values, validity + offsets + data
  // The body is padded to a multiple of 8.
  EXPECT_EQ(p.batches[0].body.size() % 8, 0u);
  // Padding is zero, so equal frames give equal files.
  EXPECT_EQ(file, Marshal(*f));
}

// With no rows, or no fields at all, the writer emits no record batch, but the schema still lists
// every field.
TEST(ArrowWriterTest, NoRecordBatchWithoutRowsOrFields) {
  struct Case {
    const char* name;
    FramePtr frame;
    size_t fields;
  };
  Case cases[] = {
      {"no rows", NewFrame("n", NewField<int64_t>("a", std::nullopt, {}), NewField<std::string>("b", Labels{}, {})), 2},
      {"no fields", NewFrame("n"), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Marshal(*c.frame);
    ParsedFile p;
    ASSERT_NO_FATAL_FAILURE(Parse(file, p));
    EXPECT_TRUE(p.batches.empty());
    EXPECT_EQ(p.footer->record_batches()->size(), 0u);
    EXPECT_EQ(p.schema->fields()->size(), c.fields);
  }
}

// Covers every FieldType value from 1 to kFieldTypeCount, with two rows each; the expectation is
// looked up by base type, so nullable and plain variants share it.
TEST(ArrowWriterTest, ArrowTypeAndTypeClassOfEveryFieldType) {
  struct Expect {
    afb::Type type;
    int bits;
    bool is_signed;
    afb::Precision precision;
    const char* tstype;
  };
  using T = afb::Type;
  const std::map<FieldType, Expect> want = {
      {FieldType::kInt8, {T::Int, 8, true, {}, "number"}},
      {FieldType::kInt16, {T::Int, 16, true, {}, "number"}},
      {FieldType::kInt32, {T::Int, 32, true, {}, "number"}},
      {FieldType::kInt64, {T::Int, 64, true, {}, "number"}},
      {FieldType::kUint8, {T::Int, 8, false, {}, "number"}},
      {FieldType::kUint16, {T::Int, 16, false, {}, "number"}},
      {FieldType::kUint32, {T::Int, 32, false, {}, "number"}},
      {FieldType::kUint64, {T::Int, 64, false, {}, "number"}},
      {FieldType::kFloat32, {T::FloatingPoint, 0, false, afb::Precision::Single, "number"}},
      {FieldType::kFloat64, {T::FloatingPoint, 0, false, afb::Precision::Double, "number"}},
      {FieldType::kString, {T::Utf8, 0, false, {}, "string"}},
      {FieldType::kBool, {T::Bool, 0, false, {}, "boolean"}},
      {FieldType::kTime, {T::Timestamp, 0, false, {}, "time"}},
      {FieldType::kJSON, {T::Binary, 0, false, {}, "other"}},
      {FieldType::kEnum, {T::Int, 16, false, {}, "enum"}},
  };
  Frame frame;
  for (int i = 1; i <= kFieldTypeCount; ++i) {
    frame.fields.push_back(std::make_unique<Field>(NewFieldFromFieldType(static_cast<FieldType>(i), 2)));
    // Names each field after its type so the name check and SCOPED_TRACE line up.
    frame.fields.back()->name = std::string(ItemTypeString(static_cast<FieldType>(i)));
  }
  std::string file = Marshal(frame);
  ParsedFile p;
  ASSERT_NO_FATAL_FAILURE(Parse(file, p));
  ASSERT_EQ(p.schema->fields()->size(), static_cast<size_t>(kFieldTypeCount));
  for (int i = 1; i <= kFieldTypeCount; ++i) {
    auto type = static_cast<FieldType>(i);
    SCOPED_TRACE(ItemTypeString(type));
    const Expect& e = want.at(NonNullableType(type));
    const afb::Field* f = p.schema->fields()->Get(static_cast<flatbuffers::uoffset_t>(i - 1));
    EXPECT_EQ(f->name()->str(), ItemTypeString(type));
    EXPECT_EQ(f->nullable(), Nullable(type));
    // ASSERT rather than EXPECT, so the type_as_ accessors below are only reached for the matching
    // union member.
    ASSERT_EQ(f->type_type(), e.type);
    EXPECT_EQ(f->dictionary(), nullptr);
    ASSERT_NE(f->children(), nullptr);
    EXPECT_EQ(f->children()->size(), 0u);
    // Fields made by NewFieldFromFieldType have no labels or config, so tstype is their only key.
    EXPECT_EQ(Keys(f->custom_metadata()), std::vector<std::string>{"tstype"});
    EXPECT_EQ(KeyValueMap(f->custom_metadata())["tstype"], e.tstype);
    switch (e.type) {
      case T::Int:
        EXPECT_EQ(f->type_as_Int()->bit_width(), e.bits);
        EXPECT_EQ(f->type_as_Int()->is_signed(), e.is_signed);
        break;
      case T::FloatingPoint:
        EXPECT_EQ(f->type_as_FloatingPoint()->precision(), e.precision);
        break;
      case T::Timestamp:
        EXPECT_EQ(f->type_as_Timestamp()->unit(), afb::TimeUnit::Nanosecond);
        EXPECT_EQ(f->type_as_Timestamp()->timezone(), nullptr);
        break;
      default:
        EXPECT_NE(f->type(), nullptr);  // empty type tables are still written
    }
  }
  // Two buffers per fixed-width or bool field, three per text or raw JSON.
  EXPECT_EQ(p.batches[0].message->header_as_RecordBatch()->buffers()->size(), 2u * 30 + 4);
}

// Absent labels give no key, empty labels give "{}", and set labels are written with sorted keys
// and '<' and '>' escaped. A config adds a "config" key ahead of "labels".
TEST(ArrowWriterTest, SchemaAndFieldMetadata) {
  auto f =
      NewFrame("name \u00e9", NewField<int64_t>("absent", std::nullopt, {1}), NewField<int64_t>("empty", Labels{}, {1}),
               NewField<int64_t>("labelled", Labels{{"b", "2"}, {"a", "<1>"}}, {1}),
               NewField<int64_t>("configured", Labels{{"a", "1"}}, {1}));
  FieldConfig config;
  config.unit = "ms";
  config.SetDecimals(2);
  f->fields[3]->SetConfig(config);

  {
    ParsedFile p;
    std::string file = Marshal(*f);
    ASSERT_NO_FATAL_FAILURE(Parse(file, p));
    // Without meta, only name and refId appear, and refId is written even when empty.
    EXPECT_EQ(Keys(p.schema->custom_metadata()), (std::vector<std::string>{"name", "refId"}));
    EXPECT_EQ(KeyValueMap(p.schema->custom_metadata())["name"], "name \u00e9");
    EXPECT_EQ(KeyValueMap(p.schema->custom_metadata())["refId"], "");
    struct FieldCase {
      std::vector<std::string> keys;
      std::string labels;
    } want[] = {
        {{"tstype"}, ""},
        {{"labels", "tstype"}, "{}"},
        {{"labels", "tstype"}, R"({"a":"\u003c1\u003e","b":"2"})"},
        {{"config", "labels", "tstype"}, R"({"a":"1"})"},
    };
    for (size_t i = 0; i < 4; ++i) {
      const auto* md = p.schema->fields()->Get(static_cast<flatbuffers::uoffset_t>(i))->custom_metadata();
      EXPECT_EQ(Keys(md), want[i].keys) << i;
      // An empty want[i].labels means the labels value is not checked.
      if (!want[i].labels.empty()) {
        EXPECT_EQ(KeyValueMap(md)["labels"], want[i].labels) << i;
      }
    }
    // The config text is compared with FieldConfigJSON's own output rather than a literal.
    auto config_json = FieldConfigJSON(config);
    ASSERT_TRUE(config_json);
    EXPECT_EQ(KeyValueMap(p.schema->fields()->Get(3)->custom_metadata())["config"], *config_json);
  }

  // With meta, even one holding nothing but defaults.
  f->SetRefID("A").SetMeta(FrameMeta{});
  {
    // Meta holding only defaults still adds a "meta" key, sorted first.
    ParsedFile p;
    std::string file = Marshal(*f);
    ASSERT_NO_FATAL_FAILURE(Parse(file, p));
    EXPECT_EQ(Keys(p.schema->custom_metadata()), (std::vector<std::string>{"meta", "name", "refId"}));
    EXPECT_EQ(KeyValueMap(p.schema->custom_metadata())["meta"], R"({"typeVersion":[0,0]})");
    EXPECT_EQ(KeyValueMap(p.schema->custom_metadata())["refId"], "A");
  }
}

TEST(ArrowWriterTest, DuplicateAndEmptyFieldNamesAreKept) {
  auto f = NewFrame("", NewField<int8_t>("x", std::nullopt, {1}), NewField<int8_t>("", std::nullopt, {2}),
                    NewField<int8_t>("x", std::nullopt, {3}));
  ParsedFile p;
  std::string file = Marshal(*f);
  ASSERT_NO_FATAL_FAILURE(Parse(file, p));
  std::vector<std::string> names;
  for (const auto* field : *p.schema->fields()) names.push_back(field->name()->str());
  EXPECT_EQ(names, (std::vector<std::string>{"x", "", "x"}));
  std::vector<int8_t> values;
  // Each int8 field has a validity buffer and a values buffer, so field i's values are buffer 2i +
  // 1.
  for (size_t i = 0; i < 3; ++i) values.push_back(ValuesOf<int8_t>(BufferBytes(p.batches[0], 2 * i + 1))[0]);
  EXPECT_EQ(values, (std::vector<int8_t>{1, 2, 3}));
}

// Buffer indices by field: ni 0–1, ni_full 2–3, nan 4–5, s 6–8, j 9–11, t 12–13, e 14–15, b 16–17.
TEST(ArrowWriterTest, BufferContents) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto f =
      NewFrame("f", NewField<std::optional<int32_t>>("ni", std::nullopt, {1, std::nullopt, 3}),
               NewField<std::optional<int32_t>>("ni_full", std::nullopt, {1, 2, 3}),
               NewField<double>("nan", std::nullopt, {nan, -0.0, 1.5}),
               NewField<std::optional<std::string>>("s", std::nullopt, {"ab", std::nullopt, "cde"}),
               NewField<RawJSON>("j", std::nullopt, {RawJSON{R"({"a":1})"}, RawJSON{"[]"}, RawJSON{"null"}}),
               NewField<Time>("t", std::nullopt, {Time{-1000000000}, Time{0}, Time{1700000000123456789}}),
               NewField<EnumItemIndex>("e", std::nullopt, {EnumItemIndex{0}, EnumItemIndex{65535}, EnumItemIndex{7}}),
               NewField<bool>("b", std::nullopt, {true, false, true}));
  ParsedFile p;
  std::string file = Marshal(*f);
  ASSERT_NO_FATAL_FAILURE(Parse(file, p));
  const auto& m = p.batches[0];
  const auto* nodes = m.message->header_as_RecordBatch()->nodes();
  std::vector<int64_t> null_counts;
  for (const auto* n : *nodes) {
    EXPECT_EQ(n->length(), 3);
    null_counts.push_back(n->null_count());
  }
  // Only fields that actually hold a null report a nonzero count.
  EXPECT_EQ(null_counts, (std::vector<int64_t>{1, 0, 0, 1, 0, 0, 0, 0}));

  // ni: bitmap valid, null, valid; the null's slot holds zero.
  EXPECT_EQ(BufferBytes(m, 0), std::string("\x05", 1));
  // Bitmap 0x05 sets bits 0 and 2, so rows 0 and 2 are valid.
  EXPECT_EQ(ValuesOf<int32_t>(BufferBytes(m, 1)), (std::vector<int32_t>{1, 0, 3}));
  // ni_full: a nullable field without nulls leaves its bitmap out.
  EXPECT_EQ(BufferBytes(m, 2).size(), 0u);
  // nan: values kept bit for bit.
  auto d = ValuesOf<double>(BufferBytes(m, 5));
  ASSERT_EQ(d.size(), 3u);
  EXPECT_TRUE(std::isnan(d[0]));
  EXPECT_TRUE(std::signbit(d[1]));
  EXPECT_EQ(d[2], 1.5);
  // A non-nullable field has no bitmap bytes.
  EXPECT_EQ(BufferBytes(m, 4).size(), 0u);
  // s: 32-bit offsets, the null has no bytes.
  EXPECT_EQ(BufferBytes(m, 6), std::string("\x05", 1));
  // "ab" ends at 2, the null adds nothing, and "cde" ends at 5.
  EXPECT_EQ(ValuesOf<int32_t>(BufferBytes(m, 7)), (std::vector<int32_t>{0, 2, 2, 5}));
  EXPECT_EQ(BufferBytes(m, 8), "abcde");
  // j: raw bytes unchanged.
  EXPECT_EQ(ValuesOf<int32_t>(BufferBytes(m, 10)), (std::vector<int32_t>{0, 7, 9, 13}));
  EXPECT_EQ(BufferBytes(m, 11), R"({"a":1}[]null)");
  // t: int64 nanoseconds.
  EXPECT_EQ(ValuesOf<int64_t>(BufferBytes(m, 13)), (std::vector<int64_t>{-1000000000, 0, 1700000000123456789}));
  // e: uint16.
  EXPECT_EQ(ValuesOf<uint16_t>(BufferBytes(m, 15)), (std::vector<uint16_t>{0, 65535, 7}));
  // b: bit-packed.
  EXPECT_EQ(BufferBytes(m, 17), std::string("\x05", 1));
}

// Bitmaps and bools across word boundaries and partial last bytes.
// Freeing fields as they are written changes no byte of the file; a frame
// that cannot be written is left as it was.
TEST(ArrowWriterTest, ReleasingEncodeWritesTheSameFile) {
  // MarshalArrowReleasing must give the same bytes as MarshalArrow, and afterwards each field
  // keeps its name and type but has length 0.
  auto f = NewFrame("f", NewField<std::optional<int32_t>>("ni", std::nullopt, {1, std::nullopt, 3}),
                    NewField<double>("d", std::nullopt, {1.5, -0.0, 2}),
                    NewField<std::optional<std::string>>("s", std::nullopt, {"ab", std::nullopt, "cde"}),
                    NewField<Time>("t", std::nullopt, {Time{-1000000000}, Time{0}, Time{1700000000123456789}}),
                    NewField<bool>("b", std::nullopt, {true, false, true}));
  f->meta = FrameMeta{.executed_query_string = "SELECT 1"};
  const std::string expected = Marshal(*f);
  auto released = MarshalArrowReleasing(*f);
  ASSERT_TRUE(released) << released.error().str();
  EXPECT_EQ(*released, expected);
  const std::vector<std::string> names = {"ni", "d", "s", "t", "b"};
  ASSERT_EQ(f->fields.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(f->fields[i]->name, names[i]);
    EXPECT_EQ(f->fields[i]->Len(), 0u);
  }
  EXPECT_EQ(f->fields[2]->Type(), FieldType::kNullableString);

  auto uneven = NewFrame("u", NewField<int64_t>("a", std::nullopt, {1, 2}), NewField<int64_t>("b", std::nullopt, {1}));
  // Uneven lengths fail before any field is released.
  ASSERT_FALSE(MarshalArrowReleasing(*uneven));
  EXPECT_EQ(uneven->fields[0]->Len(), 2u);
  EXPECT_EQ(uneven->fields[0]->At(1), Value(int64_t{2}));
}

// Lengths on both sides of byte and 64-bit word boundaries. Field nb uses buffers 0 and 1; b uses
// buffers 2 and 3, with buffer 2 empty.
TEST(ArrowWriterTest, BitPackingAtEveryLength) {
  for (size_t n : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 200}) {
    SCOPED_TRACE(n);
    std::vector<std::optional<bool>> values;
    std::vector<bool> valid, bits;
    for (size_t i = 0; i < n; ++i) {
      // Nulls fall where i % 5 == 1, so n = 1 has none and takes the no-bitmap branch.
      bool is_null = (i * 7 + 3) % 5 == 0;
      bool bit = (i * 13 + n) % 3 == 0;
      valid.push_back(!is_null);
      // A null slot's value bit is expected to be zero.
      bits.push_back(!is_null && bit);
      values.push_back(is_null ? std::nullopt : std::optional<bool>(bit));
    }
    std::vector<bool> plain(bits.begin(), bits.end());
    auto f = NewFrame("b", NewField<std::optional<bool>>("nb", std::nullopt, values),
                      NewField<bool>("b", std::nullopt, std::vector<bool>(plain)));
    ParsedFile p;
    std::string file = Marshal(*f);
    ASSERT_NO_FATAL_FAILURE(Parse(file, p));
    const auto& m = p.batches[0];
    size_t nulls = static_cast<size_t>(std::count(valid.begin(), valid.end(), false));
    EXPECT_EQ(m.message->header_as_RecordBatch()->nodes()->Get(0)->null_count(), static_cast<int64_t>(nulls));
    if (nulls == 0) {
      EXPECT_EQ(BufferBytes(m, 0).size(), 0u);
    } else {
      // The bitmap takes (n + 7) / 8 bytes, so n = 9 gives 2.
      ASSERT_EQ(BufferBytes(m, 0).size(), (n + 7) / 8);
      EXPECT_EQ(Bits(BufferBytes(m, 0), n), valid);
    }
    ASSERT_EQ(BufferBytes(m, 1).size(), (n + 7) / 8);
    EXPECT_EQ(Bits(BufferBytes(m, 1), n), bits);
    EXPECT_EQ(Bits(BufferBytes(m, 3), n), plain);
    // Bits past the last element are zero.
    if (n % 8) {
      // Padding bits in the last partial byte are zero.
      EXPECT_EQ(static_cast<uint8_t>(BufferBytes(m, 1).back()) >> (n % 8), 0);
    }
  }
}

TEST(ArrowWriterTest, Errors) {
  auto uneven = NewFrame("u", NewField<int64_t>("a", std::nullopt, {1, 2}), NewField<int64_t>("b", std::nullopt, {1}));
  auto r = MarshalArrow(*uneven);
  ASSERT_FALSE(r);
  // The writer passes on RowLen's error text unchanged.
  EXPECT_EQ(r.error().str(), uneven->RowLen().error().str());

  Frame with_nil("n", {});
  with_nil.fields.push_back(nullptr);
  r = MarshalArrow(with_nil);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().str(), with_nil.RowLen().error().str());

  Frames frames;
  frames.push_back(NewFrame("ok", NewField<int64_t>("a", std::nullopt, {1})));
  frames.push_back(nullptr);
  // A null frame anywhere in the list fails the whole call.
  auto all = MarshalArrow(frames);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().str(), "frame can not be nil");

  frames[1] = std::move(uneven);
  all = MarshalArrow(frames);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().str(), frames[1]->RowLen().error().str());
}

TEST(ArrowWriterTest, OneFilePerFrame) {
  Frames frames;
  frames.push_back(NewFrame("a", NewField<int64_t>("x", std::nullopt, {1})));
  frames.push_back(NewFrame("b"));
  auto files = MarshalArrow(frames);
  ASSERT_TRUE(files) << files.error().str();
  ASSERT_EQ(files->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Each file equals that frame marshalled alone.
    EXPECT_EQ((*files)[i], Marshal(*frames[i]));
  }
  // An empty list succeeds and yields no files.
  auto none = MarshalArrow(Frames{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The shared reader side of the framing: both framings, end of stream and
// damaged input.
TEST(ArrowFormatTest, ReadMessageFramings) {
  auto f = NewFrame("x", NewField<int64_t>("a", std::nullopt, {1}));
  std::string file = Marshal(*f);
  ASSERT_GT(file.size(), 32u);
  // The schema message's metadata length word sits at 12, after the 8-byte magic and the 4-byte
  // marker; adding 8 framing bytes gives its full size, since a schema has no body.
  size_t schema_len = 8 + static_cast<size_t>(I32At(file, 12));
  std::string framed = file.substr(8, schema_len);

  auto m = arrow::ReadMessage(framed);
  ASSERT_TRUE(m) << m.error().str();
  EXPECT_EQ(m->size, schema_len);
  EXPECT_EQ(m->message->header_type(), afb::MessageHeader::Schema);

  // Without the marker, the length word comes first; the flatbuffer must
  // still start aligned, so place it 4 bytes into an aligned buffer.
  alignas(8) char storage[4096];
  ASSERT_LT(framed.size(), sizeof(storage));
  // Copying from byte 4 drops the continuation marker, leaving the length word first, so the
  // message size comes out 4 bytes smaller.
  std::memcpy(storage + 4, framed.data() + 4, framed.size() - 4);
  m = arrow::ReadMessage(std::string_view(storage + 4, framed.size() - 4));
  ASSERT_TRUE(m) << m.error().str();
  EXPECT_EQ(m->size, schema_len - 4);

  // A continuation marker followed by a zero length is end of stream: no message, size 8.
  std::string eos("\xff\xff\xff\xff\0\0\0\0", 8);
  m = arrow::ReadMessage(eos);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, nullptr);
  EXPECT_EQ(m->size, 8u);

  // Dropping the last 8 bytes leaves the metadata shorter than its length word claims.
  std::string truncated = framed.substr(0, framed.size() - 8);
  EXPECT_FALSE(arrow::ReadMessage(truncated));
  std::string garbage = framed;
  // Overwriting 8 bytes of the flatbuffer past the framing must make ReadMessage reject it.
  std::memset(garbage.data() + 8, 0x7f, 8);
  EXPECT_FALSE(arrow::ReadMessage(garbage));

  // A record batch whose body is cut short.
  size_t batch_at = 8 + schema_len;
  // Framing and metadata plus only 4 body bytes, so the body is shorter than the message declares.
  std::string batch = file.substr(batch_at, 8 + static_cast<size_t>(I32At(file, batch_at + 4)) + 4);
  EXPECT_FALSE(arrow::ReadMessage(batch));

  std::string bad_tail = file;
  // A damaged trailing magic makes ReadFooter fail.
  bad_tail.back() = 'X';
  EXPECT_FALSE(arrow::ReadFooter(bad_tail));
  std::string bad_size = file;
  // A huge footer length points outside the file and must be rejected.
  std::memset(bad_size.data() + bad_size.size() - 10, 0x7f, 4);
  EXPECT_FALSE(arrow::ReadFooter(bad_size));
}

}  // namespace
}  // namespace vbq::frame
