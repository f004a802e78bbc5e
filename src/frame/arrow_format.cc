/*
 * Builds and checks the byte framing of Arrow IPC files. The writers emit the 8-byte file header,
 * each metadata flatbuffer behind a continuation marker and a padded length word, the
 * end-of-stream marker and the footer trailer. Each writer returns the position just past what it
 * wrote, so callers chain them through a buffer sized in advance. The readers find a message or
 * the footer inside a caller's byte buffer and verify the flatbuffer before returning pointers
 * into those bytes, so the bytes must outlive the results.
 */
#include "frame/arrow_format.h"

#include <cstring>

namespace vbq::frame::arrow {

namespace {

// memcpy allows unaligned positions; the word is written and read in host byte order.
void PutU32(char* out, uint32_t v) { std::memcpy(out, &v, 4); }

uint32_t GetU32(const char* in) {
  uint32_t v;
  std::memcpy(&v, in, 4);
  return v;
}

bool Aligned8(const void* p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; }

}  // namespace

char* WriteFramedMetadata(char* out, std::span<const uint8_t> flatbuffer) {
  // Example: a 13-byte flatbuffer pads to 16, the length word says 16, three zero bytes follow it,
  // and the result is out + 24.
  size_t padded = PadTo8(flatbuffer.size());
  PutU32(out, kContinuation);
  PutU32(out + 4, static_cast<uint32_t>(padded));
  std::memcpy(out + 8, flatbuffer.data(), flatbuffer.size());
  std::memset(out + 8 + flatbuffer.size(), 0, padded - flatbuffer.size());
  return out + 8 + padded;
}

char* WriteEndOfStream(char* out) {
  PutU32(out, kContinuation);
  // A zero length word after the marker is what ReadMessage turns into a null message.
  PutU32(out + 4, 0);
  return out + kEndOfStreamSize;
}

char* WriteFileHeader(char* out) {
  std::memcpy(out, kFileMagic.data(), kFileMagic.size());
  // Six magic bytes, then two zero bytes to reach 8.
  std::memset(out + kFileMagic.size(), 0, kFileHeaderSize - kFileMagic.size());
  return out + kFileHeaderSize;
}

char* WriteFileTrailer(char* out, uint32_t footer_size) {
  // ReadFooter finds this size word at n - kFileTrailerSize and the footer just before it.
  PutU32(out, footer_size);
  std::memcpy(out + 4, kFileMagic.data(), kFileMagic.size());
  return out + kFileTrailerSize;
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<arrowfb::KeyValue>>> CreateKeyValues(
    flatbuffers::FlatBufferBuilder& b, const KeyValues& entries) {
  std::vector<flatbuffers::Offset<arrowfb::KeyValue>> kvs;
  kvs.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    auto k = b.CreateString(key.data(), key.size());
    auto v = b.CreateString(value.data(), value.size());
    kvs.push_back(arrowfb::CreateKeyValue(b, k, v));
  }
  return b.CreateVector(kvs);
}

void FinishMessage(flatbuffers::FlatBufferBuilder& b, arrowfb::MessageHeader header_type,
                   flatbuffers::Offset<void> header, int64_t body_length) {
  b.Finish(arrowfb::CreateMessage(b, kMetadataVersion, header_type, header, body_length));
}

void FinishFooter(flatbuffers::FlatBufferBuilder& b, flatbuffers::Offset<arrowfb::Schema> schema,
                  std::span<const arrowfb::Block> record_batches) {
  // No dictionary batches are written, so this list is always empty.
  auto dictionaries = b.CreateVectorOfStructs<arrowfb::Block>(nullptr, 0);
  auto batches = b.CreateVectorOfStructs(record_batches.data(), record_batches.size());
  b.Finish(arrowfb::CreateFooter(b, kMetadataVersion, schema, dictionaries, batches));
}

Result<MessageView> ReadMessage(std::string_view bytes) {
  if (bytes.size() < 4) return Failf("arrow message: {} bytes, too short for a length word", bytes.size());
  // prefix is the count of bytes before the flatbuffer: 4 without the continuation marker, 8 with
  // it.
  size_t prefix = 4;
  uint32_t word = GetU32(bytes.data());
  if (word == kContinuation) {
    if (bytes.size() < 8) return Failf("arrow message: {} bytes, too short for a length word", bytes.size());
    prefix = 8;
    word = GetU32(bytes.data() + 4);
  }
  // Read as signed, so a word above INT32_MAX becomes negative and is rejected below.
  auto metadata_size = static_cast<int32_t>(word);
  // End-of-stream: no message, an empty body, and only the prefix consumed.
  if (metadata_size == 0) return MessageView{nullptr, {}, prefix};
  // Subtracting from the size rather than adding to the length cannot overflow, because the checks
  // above ensure prefix <= bytes.size().
  if (metadata_size < 0 || static_cast<size_t>(metadata_size) > bytes.size() - prefix) {
    return Failf("arrow message: metadata length {} does not fit in {} bytes", metadata_size, bytes.size());
  }
  const char* fb_start = bytes.data() + prefix;
  if (!Aligned8(fb_start)) return Failf("arrow message: metadata is not 8-byte aligned in memory");
  const auto* fb_bytes = reinterpret_cast<const uint8_t*>(fb_start);
  flatbuffers::Verifier verifier(fb_bytes, static_cast<size_t>(metadata_size));
  if (!arrowfb::VerifyMessageBuffer(verifier)) return Failf("arrow message: invalid metadata flatbuffer");
  const arrowfb::Message* message = arrowfb::GetMessage(fb_bytes);
  // Example: 100 bytes, prefix 8, metadata 48 gives body_start 56, so body_length may be at most
  // 44.
  size_t body_start = prefix + static_cast<size_t>(metadata_size);
  int64_t body_length = message->body_length();
  if (body_length < 0 || static_cast<uint64_t>(body_length) > bytes.size() - body_start) {
    return Failf("arrow message: body of {} bytes does not fit in the {} bytes after the metadata", body_length,
                 bytes.size() - body_start);
  }
  // size lets a caller step to the next message by skipping exactly this many bytes.
  return MessageView{message, bytes.substr(body_start, static_cast<size_t>(body_length)),
                     body_start + static_cast<size_t>(body_length)};
}

Result<const arrowfb::Footer*> ReadFooter(std::string_view file) {
  size_t n = file.size();
  // The minimum is 8 + 8 + 10 = 26 bytes: header, end-of-stream marker and trailer around an empty
  // footer.
  if (n < kFileHeaderSize + kEndOfStreamSize + kFileTrailerSize) return Failf("arrow file: {} bytes, too short", n);
  if (file.substr(0, kFileMagic.size()) != kFileMagic) return Failf("arrow file: no leading magic");
  if (file.substr(n - kFileMagic.size()) != kFileMagic) return Failf("arrow file: no trailing magic");
  auto footer_size = static_cast<int32_t>(GetU32(file.data() + n - kFileTrailerSize));
  // The footer must lie between the header and the trailer; zero and negative sizes are rejected.
  if (footer_size <= 0 || static_cast<size_t>(footer_size) > n - kFileTrailerSize - kFileHeaderSize) {
    return Failf("arrow file: footer size {} out of range", footer_size);
  }
  const char* start = file.data() + n - kFileTrailerSize - static_cast<size_t>(footer_size);
  if (!Aligned8(start)) return Failf("arrow file: footer is not 8-byte aligned in memory");
  const auto* fb_bytes = reinterpret_cast<const uint8_t*>(start);
  flatbuffers::Verifier verifier(fb_bytes, static_cast<size_t>(footer_size));
  // No file identifier is checked (nullptr).
  if (!verifier.VerifyBuffer<arrowfb::Footer>(nullptr)) return Failf("arrow file: invalid footer flatbuffer");
  return flatbuffers::GetRoot<arrowfb::Footer>(fb_bytes);
}

}  // namespace vbq::frame::arrow
