// Fuzz target for the Arrow IPC writer: a frame is built from the input
// (field types, lengths, nulls, values, names, labels), written, and read
// back with the shared framing readers and a small decoder here.
//
// Holds: no crash; fields of unequal length fail as an error value; the
// file's magics, footer, message framing and blocks are consistent; the
// schema gives every field's name, type, nullability and labels; every
// value and null reads back as written; writing again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/arrow_format.h"
#include "frame/arrow_writer.h"
#include "frame/frame.h"
#include "fuzz_util.h"

namespace {

namespace frame = vbq::frame;
namespace arrow = vbq::frame::arrow;
namespace afb = vbq::arrowfb;
using frame::FieldType;

// Consumes the input front to back; zeros once it runs out.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  // Past the end of the input every read yields 0 and the cursor stays put, so a short input still
  // builds fields with their full row count, filled with zeros.
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  void Copy(void* out, size_t n) {
    auto* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) o[i] = Byte();
  }
  std::string Text(size_t max) {
    // The length byte is taken modulo max + 1, so Text(8) asks for 0 to 8 bytes; the loop below
    // also stops at the end of input, so unlike Copy the string can come out shorter than asked.
    size_t n = Byte() % (max + 1);
    std::string s;
    for (size_t i = 0; i < n && p_ < end_; ++i) s += static_cast<char>(Byte());
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

std::unique_ptr<frame::Field> MakeField(Bytes& in, size_t rows) {
  // Adding 1 keeps the type value in 1..kFieldTypeCount, so the value 0 is never chosen.
  const auto type = static_cast<FieldType>(1 + in.Byte() % frame::kFieldTypeCount);
  std::string name = in.Text(8);
  frame::Vector v(type);
  const bool nullable = frame::Nullable(type);
  const size_t width = frame::ElementWidth(type);
  for (size_t r = 0; r < rows; ++r) {
    // For nullable types a row is null when the low two bits of its byte are zero, roughly one row
    // in four.
    if (nullable && (in.Byte() & 3) == 0) {
      v.AppendNull();
    } else if (width == 0) {
      v.AppendBytes(in.Text(12));
    } else if (frame::IsBool(type)) {
      // Bools are stored one per byte as 0 or 1; CheckBatch compares each against one bit of the
      // packed values buffer.
      v.AppendFixed<uint8_t>(in.Byte() & 1);
    } else if (width == 1) {
      v.AppendFixed<uint8_t>(in.Byte());
    } else if (width == 2) {
      uint16_t x;
      // The bytes are copied in host order; CheckBatch compares the raw buffer with memcmp, so
      // byte order is never interpreted.
      in.Copy(&x, 2);
      v.AppendFixed(x);
    } else if (width == 4) {
      uint32_t x;
      in.Copy(&x, 4);
      v.AppendFixed(x);
    } else {
      uint64_t x;
      in.Copy(&x, 8);
      v.AppendFixed(x);
    }
  }
  std::optional<frame::Labels> labels;
  // Braced initialisers evaluate left to right, so the key is read before the value;
  // CheckSchemaField only checks that a "labels" entry exists exactly when labels were set.
  if (in.Byte() & 1) labels = frame::Labels{{in.Text(4), in.Text(4)}};
  return std::make_unique<frame::Field>(std::move(name), std::move(labels), std::move(v));
}

template <typename T>
T Read(std::string_view s, size_t at) {
  T v;
  // memcpy permits any alignment of at; the caller must ensure at + sizeof(T) fits in s.
  std::memcpy(&v, s.data() + at, sizeof v);
  return v;
}

// Bits go least significant first in each byte, as in Arrow bitmaps: row 10 is bit 2 of byte 1.
bool Bit(std::string_view bits, size_t i) { return (static_cast<uint8_t>(bits[i / 8]) >> (i % 8)) & 1; }

// A null vector gives an empty map; a repeated key keeps its last value.
std::map<std::string, std::string> KeyValues(const flatbuffers::Vector<flatbuffers::Offset<afb::KeyValue>>* kvs) {
  std::map<std::string, std::string> m;
  if (kvs != nullptr) {
    for (const auto* kv : *kvs) m[kv->key()->str()] = kv->value()->str();
  }
  return m;
}

void CheckSchemaField(const afb::Field* a, const frame::Field& f) {
  FUZZ_CHECK(a != nullptr && a->name() != nullptr && a->name()->str() == f.name);
  FUZZ_CHECK(a->nullable() == f.IsNullable());
  const FieldType t = frame::NonNullableType(f.Type());
  switch (a->type_type()) {
    case afb::Type::Int: {
      const auto* i = a->type_as_Int();
      // Integer width in bits is eight times the element width, e.g. a 2-byte element must be
      // described as 16 bits.
      FUZZ_CHECK(static_cast<size_t>(i->bit_width()) == 8 * frame::ElementWidth(t));
      const bool is_signed =
          t == FieldType::kInt8 || t == FieldType::kInt16 || t == FieldType::kInt32 || t == FieldType::kInt64;
      FUZZ_CHECK(i->is_signed() == is_signed);
      break;
    }
    case afb::Type::FloatingPoint:
      FUZZ_CHECK(a->type_as_FloatingPoint()->precision() ==
                 (t == FieldType::kFloat32 ? afb::Precision::Single : afb::Precision::Double));
      break;
    case afb::Type::Utf8:
      FUZZ_CHECK(t == FieldType::kString);
      break;
    case afb::Type::Binary:
      FUZZ_CHECK(t == FieldType::kJSON);
      break;
    case afb::Type::Bool:
      FUZZ_CHECK(t == FieldType::kBool);
      break;
    case afb::Type::Timestamp:
      FUZZ_CHECK(t == FieldType::kTime && a->type_as_Timestamp()->unit() == afb::TimeUnit::Nanosecond);
      break;
    default:
      FUZZ_CHECK(false && "unexpected Arrow type");
  }
  auto kv = KeyValues(a->custom_metadata());
  // operator[] inserts an empty value when the key is missing, so an absent "tstype" compares as
  // an empty string.
  FUZZ_CHECK(kv["tstype"] == frame::TypeClass(f.Type()));
  FUZZ_CHECK(kv.contains("labels") == f.labels.has_value());
}

// The batch's columns against the frame's vectors.
void CheckBatch(const arrow::MessageView& m, const frame::Frame& f, size_t rows) {
  const afb::RecordBatch* rb = m.message->header_as_RecordBatch();
  FUZZ_CHECK(rb != nullptr && rb->length() == static_cast<int64_t>(rows));
  FUZZ_CHECK(rb->nodes() != nullptr && rb->nodes()->size() == f.fields.size());
  const auto* buffers = rb->buffers();
  FUZZ_CHECK(buffers != nullptr);
  size_t b = 0;
  // Buffers are consumed strictly in order: validity, then values, then data for strings and JSON;
  // the final check that b reached the end rules out extra buffers.
  auto next = [&]() {
    FUZZ_CHECK(b < buffers->size());
    const afb::Buffer* buf = buffers->Get(static_cast<flatbuffers::uoffset_t>(b++));
    // Each buffer must start on an 8-byte boundary and lie wholly inside the message body.
    FUZZ_CHECK(buf->offset() >= 0 && buf->length() >= 0 && buf->offset() % 8 == 0);
    FUZZ_CHECK(static_cast<uint64_t>(buf->offset() + buf->length()) <= m.body.size());
    return m.body.substr(static_cast<size_t>(buf->offset()), static_cast<size_t>(buf->length()));
  };
  for (size_t i = 0; i < f.fields.size(); ++i) {
    const frame::Vector& v = f.fields[i]->vector();
    const afb::FieldNode* node = rb->nodes()->Get(static_cast<flatbuffers::uoffset_t>(i));
    FUZZ_CHECK(node->length() == static_cast<int64_t>(rows));
    FUZZ_CHECK(node->null_count() == static_cast<int64_t>(v.NullCount()));
    std::string_view validity = next();
    // The validity bitmap is omitted when there are no nulls; otherwise it takes (rows + 7) / 8
    // bytes, e.g. 10 rows need 2 bytes.
    FUZZ_CHECK(validity.size() == (v.NullCount() > 0 ? (rows + 7) / 8 : 0));
    for (size_t r = 0; r < rows; ++r) {
      // Rows of a non-nullable vector always count as valid.
      const bool valid = !v.nullable() || v.Validity()[r] != 0;
      if (!validity.empty()) FUZZ_CHECK(Bit(validity, r) == valid);
    }
    const FieldType t = v.Type();
    std::string_view values = next();
    if (frame::IsString(t) || frame::IsJSON(t)) {
      std::string_view data = next();
      // Offsets are rows + 1 int32 values starting at 0, e.g. 3 rows need 16 bytes; row r spans
      // offsets r to r + 1 in the data buffer.
      FUZZ_CHECK(values.size() == 4 * (rows + 1) && Read<int32_t>(values, 0) == 0);
      for (size_t r = 0; r < rows; ++r) {
        const auto from = Read<int32_t>(values, 4 * r), to = Read<int32_t>(values, 4 * (r + 1));
        FUZZ_CHECK(0 <= from && from <= to && static_cast<size_t>(to) <= data.size());
        FUZZ_CHECK(data.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)) == v.BytesAt(r));
      }
    } else if (frame::IsBool(t)) {
      FUZZ_CHECK(values.size() == (rows + 7) / 8);
      for (size_t r = 0; r < rows; ++r) FUZZ_CHECK(Bit(values, r) == (v.Fixed<uint8_t>()[r] != 0));
    } else {
      const size_t width = frame::ElementWidth(t);
      FUZZ_CHECK(values.size() == rows * width);
      // The typed view matching the width only supplies a pointer to the raw values for the byte
      // comparison below.
      const void* want = width == 1   ? static_cast<const void*>(v.Fixed<uint8_t>().data())
                         : width == 2 ? static_cast<const void*>(v.Fixed<uint16_t>().data())
                         : width == 4 ? static_cast<const void*>(v.Fixed<uint32_t>().data())
                                      : static_cast<const void*>(v.Fixed<uint64_t>().data());
      // With no rows the vector's data pointer may be null, which memcmp must not receive even for
      // length 0.
      if (rows > 0) FUZZ_CHECK(std::memcmp(values.data(), want, values.size()) == 0);
    }
  }
  FUZZ_CHECK(b == buffers->size());
}

void CheckFile(const std::string& bytes, const frame::Frame& f, size_t rows) {
  // The readers need the file 8-aligned in memory.
  std::vector<uint64_t> storage((bytes.size() + 7) / 8);
  // The vector rounds up to whole words and is zero-filled, e.g. 13 bytes take 2 words; the view
  // below covers only the real bytes.
  std::memcpy(storage.data(), bytes.data(), bytes.size());
  const std::string_view file(reinterpret_cast<const char*>(storage.data()), bytes.size());

  // The leading magic is six characters padded with two zero bytes to 8.
  FUZZ_CHECK(file.substr(0, 8) == std::string_view("ARROW1\0\0", 8));
  auto footer = arrow::ReadFooter(file);
  FUZZ_CHECK(footer.has_value());
  // The file ends with a 4-byte footer length and the 6-byte magic, so the length sits 10 bytes
  // from the end and the footer just before it.
  const size_t footer_size = static_cast<size_t>(Read<int32_t>(file, file.size() - 10));
  const size_t footer_start = file.size() - 10 - footer_size;
  FUZZ_CHECK(footer_start % 8 == 0);

  // Schema message at 8, the batch when there is one, then end-of-stream
  // right before the footer.
  size_t pos = 8;
  // Each message is read from a slice ending at the footer, so a bad length cannot run into the
  // footer.
  auto schema_msg = arrow::ReadMessage(file.substr(pos, footer_start - pos));
  FUZZ_CHECK(schema_msg.has_value() && schema_msg->message != nullptr);
  FUZZ_CHECK(schema_msg->message->header_type() == afb::MessageHeader::Schema);
  pos += schema_msg->size;
  // A record batch is written only when there are rows and fields; the footer must list exactly
  // that many blocks.
  const bool has_batch = rows > 0 && !f.fields.empty();
  const auto* blocks = (*footer)->record_batches();
  FUZZ_CHECK(blocks != nullptr && blocks->size() == (has_batch ? 1u : 0u));
  if (has_batch) {
    auto batch = arrow::ReadMessage(file.substr(pos, footer_start - pos));
    FUZZ_CHECK(batch.has_value() && batch->message != nullptr);
    FUZZ_CHECK(batch->message->header_type() == afb::MessageHeader::RecordBatch);
    const afb::Block* block = blocks->Get(0);
    // The block must point at the batch's own file position, and its metadata length plus body
    // must equal the whole message size.
    FUZZ_CHECK(static_cast<size_t>(block->offset()) == pos);
    FUZZ_CHECK(static_cast<size_t>(block->meta_data_length()) + batch->body.size() == batch->size);
    FUZZ_CHECK(block->body_length() == static_cast<int64_t>(batch->body.size()));
    CheckBatch(*batch, f, rows);
    pos += batch->size;
  }
  auto eos = arrow::ReadMessage(file.substr(pos, footer_start - pos));
  // The end-of-stream marker reads as a message with no flatbuffer and must end exactly where the
  // footer begins.
  FUZZ_CHECK(eos.has_value() && eos->message == nullptr && pos + eos->size == footer_start);

  // Both copies of the schema describe the frame.
  for (const afb::Schema* s : {schema_msg->message->header_as_Schema(), (*footer)->schema()}) {
    FUZZ_CHECK(s != nullptr && s->fields() != nullptr && s->fields()->size() == f.fields.size());
    auto kv = KeyValues(s->custom_metadata());
    FUZZ_CHECK(kv["name"] == f.name && kv["refId"] == f.ref_id);
    for (size_t i = 0; i < f.fields.size(); ++i) {
      CheckSchemaField(s->fields()->Get(static_cast<flatbuffers::uoffset_t>(i)), *f.fields[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  // Up to 4 fields and 0 to 69 rows, so bitmaps also cover row counts that are not multiples of 8.
  const size_t field_count = in.Byte() % 5;
  const size_t rows = in.Byte() % 70;
  // With two or more fields, an input whose byte has its low three bits zero makes the last field
  // one row longer than the rest.
  const bool uneven = field_count > 1 && (in.Byte() & 7) == 0;
  frame::Frame f(in.Text(8), {});
  f.ref_id = in.Text(4);
  for (size_t i = 0; i < field_count; ++i) {
    f.fields.push_back(MakeField(in, uneven && i == field_count - 1 ? rows + 1 : rows));
  }

  auto file = frame::MarshalArrow(f);
  if (uneven) {
    // Fields of unequal length must make MarshalArrow return no file rather than crash or write
    // one.
    FUZZ_CHECK(!file.has_value());
    return 0;
  }
  FUZZ_CHECK(file.has_value());
  CheckFile(*file, f, rows);
  // Writing the same frame a second time must give identical bytes.
  auto again = frame::MarshalArrow(f);
  FUZZ_CHECK(again.has_value() && *again == *file);
  return 0;
}
