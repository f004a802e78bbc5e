#include "bigquery/storage/lz4.h"

#include <lz4frame.h>

#include <memory>

namespace vbq::bigquery::storage {

namespace {

// LZ4 cannot expand input by more than this factor (a 255-byte run costs
// at least one byte), plus the frame header.
constexpr size_t kMaxRatio = 255;
constexpr size_t kFrameOverhead = 64;

struct ContextFree {
  void operator()(LZ4F_dctx* c) const { LZ4F_freeDecompressionContext(c); }
};

using ContextPtr = std::unique_ptr<LZ4F_dctx, ContextFree>;

// The calling thread's decompression context, kept from frame to frame (a
// stream's batches are read on one thread): making one per buffer costs
// an allocation and its set-up each time, a fair share of small frames.
// Null when none can be made.
LZ4F_dctx* ThreadContext() {
  thread_local ContextPtr ctx;
  if (!ctx) {
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) return nullptr;
    ctx.reset(raw);
  }
  return ctx.get();
}

}  // namespace

Result<std::string> Lz4FrameDecompress(std::string_view frame, size_t expected_size) {
  std::string out;
  VBQ_RETURN_IF_ERROR(Lz4FrameDecompressInto(frame, expected_size, out));
  return out;
}

Error Lz4FrameDecompressInto(std::string_view frame, size_t expected_size, std::string& out) {
  if (expected_size > (frame.size() + kFrameOverhead) * kMaxRatio) {
    return Errorf("lz4: {} compressed bytes cannot expand to the stated {}", frame.size(), expected_size);
  }
  LZ4F_dctx* ctx = ThreadContext();
  if (ctx == nullptr) return Errorf("lz4: no decompression context");
  Error error;
  // Written in place: no zero fill of what the frame overwrites.
  out.resize_and_overwrite(expected_size, [&](char* buf, size_t /*capacity on this library*/) -> size_t {
    const size_t size = expected_size;
    size_t in_pos = 0, out_pos = 0;
    for (;;) {
      size_t out_avail = size - out_pos;
      size_t in_avail = frame.size() - in_pos;
      size_t hint = LZ4F_decompress(ctx, buf + out_pos, &out_avail, frame.data() + in_pos, &in_avail, nullptr);
      if (LZ4F_isError(hint)) {
        error = Errorf("lz4: {}", LZ4F_getErrorName(hint));
        return 0;
      }
      in_pos += in_avail;
      out_pos += out_avail;
      if (hint == 0) break;  // frame complete
      if (in_avail == 0 && out_avail == 0) {
        error = in_pos == frame.size() ? Errorf("lz4: truncated frame")
                                       : Errorf("lz4: frame expands past the stated {} bytes", expected_size);
        return 0;
      }
    }
    if (out_pos != size) {
      error = Errorf("lz4: frame holds {} bytes, {} stated", out_pos, size);
    } else if (in_pos != frame.size()) {
      error = Errorf("lz4: {} bytes after the frame", frame.size() - in_pos);
    }
    return out_pos;
  });
  // A frame left part-way would corrupt the next one decoded here; a whole
  // frame leaves the context ready.
  if (!error.ok()) LZ4F_resetDecompressionContext(ctx);
  return error;
}

Result<std::string> Lz4FrameCompress(std::string_view data) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentSize = data.size();
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  if (LZ4F_isError(n)) return Failf("lz4: {}", LZ4F_getErrorName(n));
  out.resize(n);
  return out;
}

}  // namespace vbq::bigquery::storage
