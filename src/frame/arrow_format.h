// Arrow IPC framing shared by the file writer and readers of record-batch
// messages: the metadata tables (generated from arrow_format.fbs), the
// encapsulated-message framing and the file trailer.
//
// Encapsulated message: uint32 0xFFFFFFFF, int32 M, the Message flatbuffer
// padded with zeros to M bytes (8 + M is a multiple of 8), then the body of
// Message.body_length bytes. M == 0 is the end-of-stream marker.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "frame/arrow_format_generated.h"

namespace vbq::frame::arrow {

inline constexpr std::string_view kFileMagic{"ARROW1", 6};
// The leading magic is padded to 8 so the first message starts aligned.
inline constexpr size_t kFileHeaderSize = 8;
// int32 footer size, then the magic again.
inline constexpr size_t kFileTrailerSize = 4 + kFileMagic.size();
inline constexpr uint32_t kContinuation = 0xFFFFFFFFu;
inline constexpr size_t kEndOfStreamSize = 8;
inline constexpr arrowfb::MetadataVersion kMetadataVersion = arrowfb::MetadataVersion::V5;

constexpr size_t PadTo8(size_t n) { return (n + 7) & ~size_t{7}; }

// Bytes of marker, length word and padded flatbuffer (the body excluded);
// the same number a file footer's Block records as meta_data_length.
constexpr size_t FramedMetadataSize(size_t flatbuffer_size) { return 8 + PadTo8(flatbuffer_size); }

// Write at out, which must have room for the bytes; return the end.
char* WriteFramedMetadata(char* out, std::span<const uint8_t> flatbuffer);
char* WriteEndOfStream(char* out);
char* WriteFileHeader(char* out);
char* WriteFileTrailer(char* out, uint32_t footer_size);

// custom_metadata entries, written in the order given.
using KeyValues = std::vector<std::pair<std::string_view, std::string_view>>;
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<arrowfb::KeyValue>>> CreateKeyValues(
    flatbuffers::FlatBufferBuilder& b, const KeyValues& entries);

// Finishes b with a Message root of the current metadata version.
void FinishMessage(flatbuffers::FlatBufferBuilder& b, arrowfb::MessageHeader header_type,
                   flatbuffers::Offset<void> header, int64_t body_length);
void FinishFooter(flatbuffers::FlatBufferBuilder& b, flatbuffers::Offset<arrowfb::Schema> schema,
                  std::span<const arrowfb::Block> record_batches);

inline std::span<const uint8_t> Bytes(const flatbuffers::FlatBufferBuilder& b) {
  return {b.GetBufferPointer(), b.GetSize()};
}

// ---- Reading ----

struct MessageView {
  const arrowfb::Message* message = nullptr;  // nullptr: end-of-stream marker
  std::string_view body;
  size_t size = 0;  // bytes taken from the input, body included
};

// Reads the encapsulated message at the start of bytes, with or without the
// continuation marker (older writers omit it); bytes after the message are
// left alone. The flatbuffer is verified and the body must fit. Scalars are
// read in place, so the flatbuffer must start at an 8-aligned address:
// copy payloads of unknown alignment first.
Result<MessageView> ReadMessage(std::string_view bytes);

// The verified footer of a whole file: both magics present, the footer size
// in range and the footer 8-aligned in memory.
Result<const arrowfb::Footer*> ReadFooter(std::string_view file);

}  // namespace vbq::frame::arrow
