/*
 * Serializes a frame into a complete Arrow IPC file held in one string. MakeSchemaTexts encodes
 * the JSON metadata once. CreateSchema builds the schema twice from those texts, for the schema
 * message and for the footer. PlanBody validates the vectors and lays out the buffers of a single
 * record batch. Marshal then sizes the whole file and writes the header, schema message, batch
 * message and body, end-of-stream marker, footer and trailer in one pass. A frame with no rows or
 * no fields gets no record batch, and every failure is reported before any byte is written.
 */
#include "frame/arrow_writer.h"

#include <array>
#include <climits>
#include <cstring>
#include <optional>

#include "base/memory.h"
#include "base/result.h"
#include "frame/arrow_format.h"
#include "frame/meta_json.h"

namespace vbq::frame {

namespace {

namespace afb = vbq::arrowfb;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// ---- Schema ----

Offset<void> CreateArrowType(FlatBufferBuilder& b, FieldType type, afb::Type& id) {
  // The union's type id travels separately from its offset in an Arrow Field, so the lambda sets
  // both.
  auto integer = [&](int bits, bool is_signed) {
    id = afb::Type::Int;
    return afb::CreateInt(b, bits, is_signed).Union();
  };
  // Nullable and non-nullable types share one mapping; nullability goes in the Field's own flag.
  switch (NonNullableType(type)) {
    case FieldType::kInt8:
      return integer(8, true);
    case FieldType::kInt16:
      return integer(16, true);
    case FieldType::kInt32:
      return integer(32, true);
    case FieldType::kInt64:
      return integer(64, true);
    case FieldType::kUint8:
      return integer(8, false);
    case FieldType::kUint16:
      return integer(16, false);
    case FieldType::kUint32:
      return integer(32, false);
    case FieldType::kUint64:
      return integer(64, false);
    // Enums are declared as unsigned 16-bit integers.
    case FieldType::kEnum:
      return integer(16, false);
    case FieldType::kFloat32:
      id = afb::Type::FloatingPoint;
      return afb::CreateFloatingPoint(b, afb::Precision::Single).Union();
    case FieldType::kFloat64:
      id = afb::Type::FloatingPoint;
      return afb::CreateFloatingPoint(b, afb::Precision::Double).Union();
    case FieldType::kString:
      id = afb::Type::Utf8;
      return afb::CreateUtf8(b).Union();
    case FieldType::kBool:
      id = afb::Type::Bool;
      return afb::CreateBool(b).Union();
    case FieldType::kTime:
      // Instants in UTC; a zone would only change how readers print them.
      id = afb::Type::Timestamp;
      return afb::CreateTimestamp(b, afb::TimeUnit::Nanosecond).Union();
    // JSON is declared Binary rather than Utf8, but PlanBody gives it the same offsets-plus-data
    // layout as strings.
    case FieldType::kJSON:
      id = afb::Type::Binary;
      return afb::CreateBinary(b).Union();
    default:
      ProgrammingError("arrow: unsupported field type");
  }
}

// The metadata texts, made once and written into both copies of the schema
// (the schema message and the footer).
struct SchemaTexts {
  // Each of these is nullopt where there is nothing to encode; configs and labels are indexed by
  // field position.
  std::optional<std::string> meta;
  std::vector<std::optional<std::string>> configs;
  std::vector<std::optional<std::string>> labels;
};

Result<SchemaTexts> MakeSchemaTexts(const Frame& frame) {
  SchemaTexts t;
  if (frame.meta) {
    auto meta = FrameMetaJSON(*frame.meta);
    if (!meta) return Fail(Wrap(meta.error(), "encode frame meta"));
    t.meta = std::move(*meta);
  }
  // One slot per field, so CreateSchema can index them by position even when a field has neither a
  // config nor labels.
  t.configs.resize(frame.fields.size());
  t.labels.resize(frame.fields.size());
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Field& field = *frame.fields[i];
    if (field.config) {
      auto config = FieldConfigJSON(*field.config);
      if (!config) return Fail(Wrap(config.error(), fmt::format("encode config of field {:?}", field.name)));
      t.configs[i] = std::move(*config);
    }
    if (field.labels) t.labels[i] = field.labels->JSON();
  }
  return t;
}

Offset<afb::Schema> CreateSchema(FlatBufferBuilder& b, const Frame& frame, const SchemaTexts& texts) {
  // Leaves have no children; one empty vector serves every field.
  auto no_children = b.CreateVector(static_cast<const Offset<afb::Field>*>(nullptr), 0);
  std::vector<Offset<afb::Field>> fields;
  fields.reserve(frame.fields.size());
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Field& field = *frame.fields[i];
    // Keys in ascending byte order.
    arrow::KeyValues kv;
    if (texts.configs[i]) kv.emplace_back("config", *texts.configs[i]);
    if (texts.labels[i]) kv.emplace_back("labels", *texts.labels[i]);
    // tstype is written for every field, even when config and labels are absent.
    kv.emplace_back("tstype", TypeClass(field.Type()));
    auto metadata = arrow::CreateKeyValues(b, kv);
    auto name = b.CreateString(field.name);
    afb::Type type_id = afb::Type::NONE;
    auto type = CreateArrowType(b, field.Type(), type_id);
    // The 0 means no dictionary encoding; nullability comes from the field.
    fields.push_back(afb::CreateField(b, name, field.IsNullable(), type_id, type, 0, no_children, metadata));
  }
  auto field_vector = b.CreateVector(fields);
  arrow::KeyValues kv;
  if (texts.meta) kv.emplace_back("meta", *texts.meta);
  // name and refId are written even when empty.
  kv.emplace_back("name", frame.name);
  kv.emplace_back("refId", frame.ref_id);
  auto metadata = arrow::CreateKeyValues(b, kv);
  return afb::CreateSchema(b, afb::Endianness::Little, field_vector, metadata);
}

// ---- Record batch body ----

enum class Layout { kFixed, kBits, kBytes };

// One field's part of the body: where each of its buffers goes.
struct Column {
  const Vector* vector = nullptr;
  Layout layout = Layout::kFixed;
  size_t width = 0;  // bytes per element for kFixed
  int64_t null_count = 0;
  // Example: offsets [5, 8, 12] are written as [0, 3, 7], and the 7 data bytes are copied from
  // byte 5.
  int64_t text_base = 0;  // first text offset (subtracted on the way out)
  // 2 for fixed and bit layouts (validity, values), 3 for byte layouts (validity, offsets, data);
  // the validity slot is always placed, even with length 0.
  int buffer_count = 0;
  std::array<afb::Buffer, 3> buffers;  // validity, values or offsets, [data]
};

// A 1 in the low bit of each byte.
constexpr uint64_t kLowBits = 0x0101010101010101ULL;

// Each byte of x becomes 1 when non-zero, 0 otherwise.
inline uint64_t NonZeroBytes(uint64_t x) {
  // Adding 0x7F to each byte's low 7 bits sets bit 7 when any of them is set, without carrying
  // into the next byte (at most 0x7F + 0x7F = 0xFE); OR-ing x covers bit 7 itself. Example: 0x80
  // becomes 0x00 + 0x7F = 0x7F, OR 0x80 = 0xFF, so it maps to 1.
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  return ((((x & low7) + low7) | x) >> 7) & kLowBits;
}

// Number of zero bytes among n (one byte per element, 1 = set).
int64_t CountZeroBytes(const uint8_t* src, size_t n) {
  uint64_t set = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, src + i, 8);
    // Each byte is 0 or 1, so the sum is at most 8 and fits in the top byte.
    set += (NonZeroBytes(x) * kLowBits) >> 56;  // byte sum lands in the top byte
  }
  for (; i < n; ++i) set += src[i] != 0;
  // The result counts the zero bytes, which on a validity vector is the null count.
  return static_cast<int64_t>(n - set);
}

// One byte per element to one bit per element, least significant bit first.
void PackBits(const uint8_t* src, size_t n, uint8_t* dst) {
  // dst needs (n + 7) / 8 bytes; bits past n in the last byte stay zero.
  size_t full = n / 8;
  for (size_t i = 0; i < full; ++i) {
    uint64_t x;
    std::memcpy(&x, src + 8 * i, 8);
    // Moves byte k's low bit to bit 56 + k; no two partial products collide.
    dst[i] = static_cast<uint8_t>((NonZeroBytes(x) * 0x0102040810204080ULL) >> 56);
  }
  if (size_t rest = n % 8) {
    uint8_t bits = 0;
    for (size_t k = 0; k < rest; ++k) bits |= static_cast<uint8_t>((src[8 * full + k] != 0) << k);
    dst[full] = bits;
  }
}

// Raw element bytes for a straight copy; any width other than 1, 2 or 4 is read as 64-bit
// elements.
const uint8_t* FixedBytes(const Vector& v, size_t width) {
  switch (width) {
    case 1:
      return v.Fixed<uint8_t>().data();
    case 2:
      return reinterpret_cast<const uint8_t*>(v.Fixed<uint16_t>().data());
    case 4:
      return reinterpret_cast<const uint8_t*>(v.Fixed<uint32_t>().data());
    default:
      return reinterpret_cast<const uint8_t*>(v.Fixed<uint64_t>().data());
  }
}

struct BodyPlan {
  std::vector<Column> columns;
  std::vector<afb::FieldNode> nodes;
  std::vector<afb::Buffer> buffers;
  size_t size = 0;
};

// Lays the body out (every buffer 8-aligned, exact lengths recorded) and
// checks what the vectors promise before anything is written.
Result<BodyPlan> PlanBody(const Frame& frame, size_t rows) {
  BodyPlan plan;
  plan.columns.reserve(frame.fields.size());
  // pos is the running offset within the body, always a multiple of 8.
  size_t pos = 0;
  // Records the exact length but advances by the padded length; example: 3 rows of 4 bytes record
  // length 12 and move pos by 16.
  auto place = [&](Column& c, size_t length) {
    c.buffers[c.buffer_count++] = afb::Buffer(static_cast<int64_t>(pos), static_cast<int64_t>(length));
    pos += arrow::PadTo8(length);
  };
  // One bit per row; example: 10 rows need 2 bytes.
  const size_t bitmap_size = (rows + 7) / 8;
  for (const auto& field : frame.fields) {
    Column c;
    c.vector = &field->vector();
    const Vector& v = *c.vector;
    if (v.nullable()) {
      // Validity holds one byte per row, so it must match the row count exactly.
      if (v.Validity().size() != rows) {
        return Failf("arrow: field {:?} has {} validity entries for {} rows", field->name, v.Validity().size(), rows);
      }
      c.null_count = CountZeroBytes(v.Validity().data(), rows);
    }
    // Without nulls the bitmap may be left out: an empty validity buffer.
    place(c, c.null_count > 0 ? bitmap_size : 0);
    FieldType type = v.Type();
    if (IsString(type) || IsJSON(type)) {
      c.layout = Layout::kBytes;
      auto offsets = v.Offsets();
      if (offsets.size() != rows + 1) {
        return Failf("arrow: field {:?} has {} offsets for {} rows", field->name, offsets.size(), rows);
      }
      // The first offset may be non-zero; only the bytes between the first and last offsets are
      // written.
      c.text_base = offsets.front();
      int64_t end = offsets.back();
      if (c.text_base < 0 || end < c.text_base || static_cast<uint64_t>(end) > v.Data().size()) {
        return Failf("arrow: field {:?} has offsets [{}, {}] outside its {} bytes", field->name, c.text_base, end,
                     v.Data().size());
      }
      // Written offsets are 32-bit and rebased to text_base, so the span itself must fit in
      // INT32_MAX.
      if (end - c.text_base > INT32_MAX) {
        return Failf("arrow: field {:?} holds {} bytes of data; 32-bit offsets address at most {}", field->name,
                     end - c.text_base, INT32_MAX);
      }
      // rows + 1 rebased int32 offsets, then the text bytes.
      place(c, 4 * (rows + 1));
      place(c, static_cast<size_t>(end - c.text_base));
    } else if (IsBool(type)) {
      c.layout = Layout::kBits;
      // Bools are packed to one bit per row.
      place(c, bitmap_size);
    } else {
      c.layout = Layout::kFixed;
      c.width = ElementWidth(type);
      place(c, rows * c.width);
    }
    // Nodes and buffers are appended in field order, the order of the schema's fields.
    plan.nodes.emplace_back(static_cast<int64_t>(rows), c.null_count);
    plan.buffers.insert(plan.buffers.end(), c.buffers.begin(), c.buffers.begin() + c.buffer_count);
    plan.columns.push_back(c);
  }
  // Every length was padded, so the body size is a multiple of 8.
  plan.size = pos;
  return plan;
}

// Zeroes from a buffer's end up to the next 8-byte boundary; the output string is not zero-filled
// beforehand, so without this the padding would hold leftover bytes.
void ZeroPad(uint8_t* body, const afb::Buffer& buf) {
  size_t end = static_cast<size_t>(buf.offset() + buf.length());
  std::memset(body + end, 0, arrow::PadTo8(end) - end);
}

// With release, each field's values are freed once written, so the frame
// and its Arrow file never both exist in full.
void WriteBody(uint8_t* body, const BodyPlan& plan, size_t rows, Frame* release) {
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    const Column& c = plan.columns[i];
    const Vector& v = *c.vector;
    const afb::Buffer& validity = c.buffers[0];
    // An empty validity buffer means no nulls, so nothing is packed.
    if (validity.length() > 0) {
      PackBits(v.Validity().data(), rows, body + validity.offset());
      ZeroPad(body, validity);
    }
    const afb::Buffer& values = c.buffers[1];
    uint8_t* dst = body + values.offset();
    switch (c.layout) {
      case Layout::kFixed:
        // The recorded length is rows * width, so exactly the field's values are copied.
        std::memcpy(dst, FixedBytes(v, c.width), static_cast<size_t>(values.length()));
        break;
      case Layout::kBits:
        // Bools are held one byte per element and packed here to bits.
        PackBits(v.Fixed<uint8_t>().data(), rows, dst);
        break;
      case Layout::kBytes: {
        const int64_t* src = v.Offsets().data();
        auto* out = reinterpret_cast<int32_t*>(dst);
        // Rebased by text_base so the first written offset is 0; PlanBody has already checked that
        // the span fits in int32.
        for (size_t i = 0; i <= rows; ++i) out[i] = static_cast<int32_t>(src[i] - c.text_base);
        const afb::Buffer& data = c.buffers[2];
        // Skipped when the field's text is empty.
        if (data.length() > 0) {
          std::memcpy(body + data.offset(), v.Data().data() + c.text_base, static_cast<size_t>(data.length()));
        }
        ZeroPad(body, data);
        break;
      }
    }
    // For byte layouts this pads the offsets buffer; the data buffer was padded above.
    ZeroPad(body, values);
    // The vector is replaced only after all of its buffers are read; plan.columns points at this
    // same vector, but no later column reads it.
    if (release != nullptr) {
      Vector& owned = release->fields[i]->vector();
      owned = Vector(owned.Type());
    }
  }
}

Result<std::string> Marshal(const Frame& frame, Frame* release) {
  VBQ_ASSIGN_OR_RETURN(auto row_len, frame.RowLen());
  const size_t rows = row_len;

  VBQ_ASSIGN_OR_RETURN(auto texts, MakeSchemaTexts(frame));

  FlatBufferBuilder schema_message;
  // A schema message has no body, hence length 0.
  arrow::FinishMessage(schema_message, afb::MessageHeader::Schema, CreateSchema(schema_message, frame, texts).Union(),
                       0);
  const size_t schema_size = arrow::FramedMetadataSize(schema_message.GetSize());

  // The only record batch, when there is anything to put in one.
  std::optional<BodyPlan> body;
  FlatBufferBuilder batch_message;
  std::vector<afb::Block> blocks;
  // With no rows or no fields the file holds only the schema message and end-of-stream marker, and
  // the footer lists no blocks.
  if (rows > 0 && !frame.fields.empty()) {
    VBQ_ASSIGN_OR_RETURN(auto plan, PlanBody(frame, rows));
    body = std::move(plan);
    auto nodes = batch_message.CreateVectorOfStructs(body->nodes);
    auto buffers = batch_message.CreateVectorOfStructs(body->buffers);
    auto batch = afb::CreateRecordBatch(batch_message, static_cast<int64_t>(rows), nodes, buffers);
    arrow::FinishMessage(batch_message, afb::MessageHeader::RecordBatch, batch.Union(),
                         static_cast<int64_t>(body->size));
    // The batch message starts right after the header and the framed schema message; its Block
    // records the framed metadata size and the body length.
    blocks.emplace_back(static_cast<int64_t>(arrow::kFileHeaderSize + schema_size),
                        static_cast<int32_t>(arrow::FramedMetadataSize(batch_message.GetSize())),
                        static_cast<int64_t>(body->size));
  }

  FlatBufferBuilder footer;
  // The footer repeats the schema in its own builder, from the same texts, so the two copies
  // match.
  arrow::FinishFooter(footer, CreateSchema(footer, frame, texts), blocks);

  // Example with no batch: 8 + schema_size + 8 + footer + 10. Every part before the footer is a
  // multiple of 8, so the footer starts at an 8-aligned offset, which ReadFooter requires.
  size_t total =
      arrow::kFileHeaderSize + schema_size + arrow::kEndOfStreamSize + footer.GetSize() + arrow::kFileTrailerSize;
  if (body) total += arrow::FramedMetadataSize(batch_message.GetSize()) + body->size;

  std::string out;
  // Every byte is written below, so the string is never zero-filled first.
  out.resize_and_overwrite(total, [&](char* p, size_t n) {
    AdviseHugePages(p, n);
    char* w = arrow::WriteFileHeader(p);
    w = arrow::WriteFramedMetadata(w, arrow::Bytes(schema_message));
    if (body) {
      w = arrow::WriteFramedMetadata(w, arrow::Bytes(batch_message));
      WriteBody(reinterpret_cast<uint8_t*>(w), *body, rows, release);
      w += body->size;
    }
    w = arrow::WriteEndOfStream(w);
    std::memcpy(w, footer.GetBufferPointer(), footer.GetSize());
    w += footer.GetSize();
    // The trailer ends exactly at n, so its return value is not needed.
    arrow::WriteFileTrailer(w, static_cast<uint32_t>(footer.GetSize()));
    return n;
  });
  return out;
}

}  // namespace

Result<std::string> MarshalArrow(const Frame& frame) { return Marshal(frame, nullptr); }

// Every failure comes before any field is released, so the frame is unchanged on error; after
// success its vectors are empty.
Result<std::string> MarshalArrowReleasing(Frame& frame) { return Marshal(frame, &frame); }

Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const FramePtr& frame : frames) {
    // One null frame fails the whole call, and none of the files already made are returned.
    if (!frame) return Failf("frame can not be nil");
    VBQ_ASSIGN_OR_RETURN(auto file, MarshalArrow(*frame));
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace vbq::frame
