// Fuzz target for the frame JSON readers: frame meta, field config and
// notices read from the input's JSON, then written into a frame's JSON and
// Arrow forms.
//
// Holds: no crash; a record that was read is written, read back equal, and
// written again to the same text; a frame carrying it encodes to JSON that
// parses, and to Arrow whose schema metadata holds the same meta text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/json.h"
#include "frame/arrow_format.h"
#include "frame/arrow_writer.h"
#include "frame/frame.h"
#include "frame/frame_json.h"
#include "frame/meta_json.h"
#include "fuzz_util.h"

namespace {

namespace frame = vbq::frame;
namespace json = vbq::json;

// Read, write, read, write: the records and the texts agree.
template <typename T, typename Read, typename Write>
std::optional<T> RoundTrip(const json::Json& doc, Read read, Write write) {
  auto first = read(doc);
  if (!first) {
    FUZZ_CHECK(!first.error().str().empty());
    return std::nullopt;
  }
  std::string text;
  // Only values without a JSON form (non-finite numbers) refuse to write.
  if (vbq::Error e = write(text, *first); !e.ok()) return std::nullopt;
  auto again_doc = json::Parse(text);
  FUZZ_CHECK(again_doc.has_value());
  auto second = read(*again_doc);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(*second == *first);
  std::string text2;
  FUZZ_CHECK(write(text2, *second).ok());
  FUZZ_CHECK(text2 == text);
  return *first;
}

void CheckFrame(const std::optional<frame::FrameMeta>& meta, const std::optional<frame::FieldConfig>& config) {
  auto f = frame::NewFrame("fuzz", frame::NewField<int64_t>("a", std::nullopt, {1, 2}),
                           frame::NewField<std::optional<std::string>>("b", std::nullopt, {"x", std::nullopt}));
  f->meta = meta;
  if (config) f->fields[0]->config = config;

  auto text = frame::MarshalJSON(*f);
  // The frame wraps the meta in a few more levels, which may pass the
  // readers' nesting limit.
  if (text) FUZZ_CHECK(json::Parse(*text).has_value() || json::TooDeep(*text));

  auto arrow = frame::MarshalArrow(*f);
  FUZZ_CHECK(arrow.has_value() == text.has_value());
  if (!arrow) return;
  std::vector<uint64_t> aligned((arrow->size() + 7) / 8);
  std::memcpy(aligned.data(), arrow->data(), arrow->size());
  auto footer =
      frame::arrow::ReadFooter(std::string_view(reinterpret_cast<const char*>(aligned.data()), arrow->size()));
  FUZZ_CHECK(footer.has_value());
  const auto* kvs = (*footer)->schema()->custom_metadata();
  FUZZ_CHECK(kvs != nullptr);
  std::optional<std::string> meta_text;
  for (const auto* kv : *kvs) {
    if (kv->key()->str() == "meta") meta_text = kv->value()->str();
  }
  FUZZ_CHECK(meta_text.has_value() == meta.has_value());
  if (meta_text) {
    auto doc = json::Parse(*meta_text);
    FUZZ_CHECK(doc.has_value());
    auto back = frame::ParseFrameMeta(*doc);
    FUZZ_CHECK(back.has_value() && *back == *meta);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = json::Parse(vbq::fuzz::AsText(data, size));
  if (!doc) return 0;
  auto meta = RoundTrip<frame::FrameMeta>(*doc, frame::ParseFrameMeta, [](std::string& out, const frame::FrameMeta& m) {
    return frame::AppendFrameMetaJSON(out, m);
  });
  auto config = RoundTrip<frame::FieldConfig>(
      *doc, frame::ParseFieldConfig,
      [](std::string& out, const frame::FieldConfig& c) { return frame::AppendFieldConfigJSON(out, c); });
  RoundTrip<frame::Notice>(*doc, frame::ParseNotice,
                           [](std::string& out, const frame::Notice& n) { return frame::AppendNoticeJSON(out, n); });
  CheckFrame(meta, config);
  return 0;
}
