// LZ4 frame format (de)compression of Arrow record-batch buffers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vbq::bigquery::storage {

// Decompresses one LZ4 frame that must expand to exactly expected_size
// bytes. The size comes from the sender, so it is checked against what LZ4
// can produce from the input before anything is allocated.
Result<std::string> Lz4FrameDecompress(std::string_view frame, size_t expected_size);
// The same into out, whose memory is reused when large enough; on failure
// out holds no meaningful bytes.
Error Lz4FrameDecompressInto(std::string_view frame, size_t expected_size, std::string& out);

// One LZ4 frame holding data (content size recorded in the header).
Result<std::string> Lz4FrameCompress(std::string_view data);

}  // namespace vbq::bigquery::storage
