/*
 * Converts between pluginv2 protocol messages and the model types. The FromProto overloads copy
 * request fields into model structs. On the response side, each data frame is encoded as Arrow or
 * JSON: ToProto builds an ordinary QueryDataResponse message, while ToWire writes the same
 * serialization by hand into a grpc::ByteBuffer and gives each encoded frame its own slice, so
 * gRPC sends it without a copy. A process-wide atomic counter tracks the bytes those slices still
 * hold. ToGrpcError maps handler errors to statuses carrying an optional ErrorInfo detail.
 */
#include "plugin/convert.h"

#include <grpcpp/support/slice.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "frame/arrow_writer.h"
#include "frame/frame_json.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "model/error_source.h"

namespace vbq::plugin {

namespace {
template <typename M>
std::map<std::string, std::string> CopyMap(const M& m) {
  // Copies any map-like container of string pairs, such as a protobuf Map whose iteration order is
  // unspecified, into an ordered std::map.
  return std::map<std::string, std::string>(m.begin(), m.end());
}

model::StreamRequest StreamFromProto(const pluginv2::PluginContext& pc, const std::string& path,
                                     const std::string& data,
                                     const google::protobuf::Map<std::string, std::string>& headers) {
  return model::StreamRequest{FromProto(pc), path, data, CopyMap(headers)};
}
}  // namespace

model::DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& s,
                                            const std::string& plugin_id) {
  model::DataSourceInstanceSettings out;
  out.id = s.id();
  out.uid = s.uid();
  // The type comes from the plugin id passed in, not from the settings message.
  out.type = plugin_id;
  out.name = s.name();
  out.url = s.url();
  out.user = s.user();
  out.database = s.database();
  out.basic_auth_enabled = s.basicauthenabled();
  out.basic_auth_user = s.basicauthuser();
  out.json_data = s.jsondata();
  out.decrypted_secure_json_data = CopyMap(s.decryptedsecurejsondata());
  out.updated = model::FromEpochMillis(s.lastupdatedms());
  out.api_version = s.apiversion();
  return out;
}

model::PluginContext FromProto(const pluginv2::PluginContext& pc) {
  model::PluginContext out;
  out.org_id = pc.orgid();
  out.plugin_id = pc.pluginid();
  out.plugin_version = pc.pluginversion();
  // Optional sub-messages are copied only when present; otherwise the model's fields keep their
  // defaults.
  if (pc.has_user()) out.user = model::User{pc.user().login(), pc.user().name(), pc.user().email(), pc.user().role()};
  if (pc.has_appinstancesettings()) {
    const auto& a = pc.appinstancesettings();
    out.app_instance_settings = model::AppInstanceSettings{a.jsondata(), CopyMap(a.decryptedsecurejsondata()),
                                                           model::FromEpochMillis(a.lastupdatedms()), a.apiversion()};
  }
  if (pc.has_datasourceinstancesettings()) {
    out.data_source_instance_settings = FromProto(pc.datasourceinstancesettings(), pc.pluginid());
  }
  out.vantora_config = model::VantoraCfg(model::VantoraCfg::Map(pc.vantoraconfig().begin(), pc.vantoraconfig().end()));
  // A user agent that fails to parse is dropped, and the default remains.
  if (!pc.useragent().empty()) {
    if (auto ua = model::ParseUserAgent(pc.useragent())) out.user_agent = *ua;
  }
  out.api_version = pc.apiversion();
  out.namespace_ = pc.namespace_();
  return out;
}

model::TimeRange FromProto(const pluginv2::TimeRange& tr) {
  return model::TimeRange{model::FromEpochMillis(tr.fromepochms()), model::FromEpochMillis(tr.toepochms())};
}

model::DataQuery FromProto(const pluginv2::DataQuery& q) {
  model::DataQuery out;
  out.ref_id = q.refid();
  out.query_type = q.querytype();
  out.max_data_points = q.maxdatapoints();
  // intervalms becomes a millisecond duration, while maxdatapoints is copied as is.
  out.interval = std::chrono::milliseconds(q.intervalms());
  out.time_range = FromProto(q.timerange());
  out.json = q.json();
  return out;
}

namespace {
template <typename Out, typename In>
Out DataRequestFromProto(const In& req) {
  Out out;
  out.plugin_context = FromProto(req.plugincontext());
  out.headers = CopyMap(req.headers());
  out.queries.reserve(static_cast<size_t>(req.queries_size()));
  for (const auto& q : req.queries()) out.queries.push_back(FromProto(q));
  // Any format other than JSON, unset included, becomes Arrow.
  out.format = req.format() == pluginv2::JSON ? model::DataFrameFormat::kJSON : model::DataFrameFormat::kArrow;
  return out;
}
}  // namespace

model::QueryDataRequest FromProto(const pluginv2::QueryDataRequest& req) {
  return DataRequestFromProto<model::QueryDataRequest>(req);
}

model::QueryChunkedDataRequest FromProto(const pluginv2::QueryChunkedDataRequest& req) {
  return DataRequestFromProto<model::QueryChunkedDataRequest>(req);
}

model::CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& req) {
  return model::CheckHealthRequest{FromProto(req.plugincontext()), CopyMap(req.headers())};
}

model::CallResourceRequest FromProto(const pluginv2::CallResourceRequest& req) {
  model::CallResourceRequest out;
  out.plugin_context = FromProto(req.plugincontext());
  out.path = req.path();
  out.method = req.method();
  out.url = req.url();
  // Each header keeps its full list of values, in order.
  for (const auto& [k, v] : req.headers())
    out.headers[k] = std::vector<std::string>(v.values().begin(), v.values().end());
  out.body = req.body();
  return out;
}

model::StreamRequest FromProto(const pluginv2::SubscribeStreamRequest& req) {
  return StreamFromProto(req.plugincontext(), req.path(), req.data(), req.headers());
}
model::StreamRequest FromProto(const pluginv2::PublishStreamRequest& req) {
  return StreamFromProto(req.plugincontext(), req.path(), req.data(), req.headers());
}
model::StreamRequest FromProto(const pluginv2::RunStreamRequest& req) {
  return StreamFromProto(req.plugincontext(), req.path(), req.data(), req.headers());
}

Result<std::string> EncodeFrame(const frame::Frame& f, model::DataFrameFormat format) {
  switch (format) {
    case model::DataFrameFormat::kArrow:
      return frame::MarshalArrow(f);
    case model::DataFrameFormat::kJSON:
      return frame::MarshalJSON(f);
  }
  // Reached only for a format value outside the two named cases.
  return Fail(Error::New("unsupported data frame format"));
}

namespace {
// Runs before any frame is encoded, so an unknown format fails the whole answer up front.
Error CheckFormat(model::DataFrameFormat format) {
  if (format != model::DataFrameFormat::kArrow && format != model::DataFrameFormat::kJSON) {
    return Error::New("unsupported data frame format");
  }
  return {};
}

// One response's message, its frames encoded in turn.
Result<pluginv2::DataResponse> DataResponseToProto(const std::string& ref_id, model::DataResponse& dr,
                                                   model::DataFrameFormat format) {
  pluginv2::DataResponse w;
  for (auto& f : dr.frames) {
    // A null frame fails this response, and with it the whole answer.
    if (!f) return Fail(Error::New("frame can not be nil"));
    // The ref id is filled in place, so the caller's model sees the change too.
    if (f->ref_id.empty()) f->ref_id = ref_id;
    // The response is only sent on: its frames need not outlive their
    // encoding, and a large one is freed as its Arrow file grows.
    VBQ_ASSIGN_OR_RETURN(auto bytes, format == model::DataFrameFormat::kArrow ? frame::MarshalArrowReleasing(*f)
                                                                              : EncodeFrame(*f, format));
    w.add_frames(std::move(bytes));
  }
  w.set_format(format == model::DataFrameFormat::kJSON ? pluginv2::JSON : pluginv2::ARROW);
  model::Status status = dr.status;
  if (!dr.error.ok()) {
    w.set_error(std::string(dr.error.message()));
    // When a response has an error and no valid explicit status, its status is derived from the
    // error.
    if (!status.Valid()) status = model::StatusFromError(dr.error);
  }
  // A valid status is sent as is. Otherwise a code of 0 becomes kStatusOK's code, and an invalid
  // non-zero code leaves the field unset.
  if (status.Valid()) {
    w.set_status(status.code);
  } else if (status.code == 0) {
    w.set_status(model::kStatusOK.code);
  }
  w.set_errorsource(dr.error_source);
  return w;
}

// Protobuf wire pieces: a length-delimited field's tag, and varints.
constexpr char kLenField1 = 0x0A;  // field 1, wire type 2
constexpr char kLenField2 = 0x12;  // field 2, wire type 2

// Counts 7-bit groups: 127 takes 1 byte, 128 and 300 take 2, and 16384 takes 3.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Size of a length-delimited field with a one-byte tag.
size_t LenFieldSize(size_t len) { return 1 + VarintSize(len) + len; }

// Process-wide count of frame bytes currently owned by slices. It rises when a slice takes a
// string and falls in DeleteFrame. Relaxed ordering is enough because no other data is ordered by
// it.
std::atomic<int64_t> wire_frame_bytes{0};

// A referenced frame's destroy callback.
void DeleteFrame(void* p) {
  auto* s = static_cast<std::string*>(p);
  wire_frame_bytes.fetch_sub(static_cast<int64_t>(s->size()), std::memory_order_relaxed);
  delete s;
}

// Builds a message's slices: framing bytes gather into small copied slices
// between the referenced ones.
class SliceWriter {
 public:
  // Tag bytes, varints and small byte runs collect in pending_ until a referenced frame or Finish
  // flushes them as one copied slice.
  void Tag(char tag) { pending_.push_back(tag); }
  void Varint(uint64_t v) {
    // Base-128 with the low 7 bits first and the high bit set on every byte but the last. For
    // example, 300 becomes 0xAC 0x02.
    for (; v >= 0x80; v >>= 7) pending_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    pending_.push_back(static_cast<char>(v));
  }
  void Bytes(std::string_view b) { pending_.append(b); }
  // The slice owns the string from here on and frees it exactly once, when
  // its last reference (ours or gRPC's) goes.
  void Reference(std::unique_ptr<std::string> s) {
    // An empty frame's tag and zero length are already in pending_, so it needs no slice, and the
    // unique_ptr frees the string.
    if (s->empty()) return;
    // Flushing first keeps the pending framing bytes ahead of the frame in the output.
    Flush();
    wire_frame_bytes.fetch_add(static_cast<int64_t>(s->size()), std::memory_order_relaxed);
    grpc::Slice slice(s->data(), s->size(), &DeleteFrame, s.get());
    // Ownership passes to the slice only once the slice exists, and DeleteFrame frees the string
    // later.
    s.release();
    slices_.push_back(std::move(slice));
  }
  grpc::ByteBuffer Finish() {
    Flush();
    // The ByteBuffer takes its own references to the slices, so they outlive this writer.
    return grpc::ByteBuffer(slices_.data(), slices_.size());
  }

 private:
  void Flush() {
    if (pending_.empty()) return;
    slices_.emplace_back(pending_);
    pending_.clear();
  }

  std::string pending_;
  std::vector<grpc::Slice> slices_;
};
}  // namespace

// Map entries are added in the order of resp.responses. Any response that fails to convert fails
// the whole answer.
Result<pluginv2::QueryDataResponse> ToProto(model::QueryDataResponse& resp, model::DataFrameFormat format) {
  VBQ_RETURN_IF_ERROR(CheckFormat(format));
  pluginv2::QueryDataResponse out;
  for (auto& [ref_id, dr] : resp.responses) {
    VBQ_ASSIGN_OR_RETURN(auto w, DataResponseToProto(ref_id, dr, format));
    (*out.mutable_responses())[ref_id] = std::move(w);
  }
  return out;
}

Result<grpc::ByteBuffer> ToWire(model::QueryDataResponse& resp, model::DataFrameFormat format) {
  VBQ_RETURN_IF_ERROR(CheckFormat(format));
  SliceWriter out;
  for (auto& [ref_id, dr] : resp.responses) {
    VBQ_ASSIGN_OR_RETURN(auto w, DataResponseToProto(ref_id, dr, format));
    // The frames (field 1) come first in the serialization, so the message
    // without them serializes to exactly the bytes that follow them.
    std::vector<std::unique_ptr<std::string>> frames;
    frames.reserve(static_cast<size_t>(w.frames_size()));
    for (auto& f : *w.mutable_frames()) frames.push_back(std::make_unique<std::string>(std::move(f)));
    w.clear_frames();
    std::string rest = w.SerializeAsString();
    size_t body = rest.size();
    // The value's length is the tail plus, for each frame, its tag, length varint and bytes. One
    // 1000-byte frame with a 10-byte tail gives 10 + 1 + 2 + 1000 = 1013.
    for (const auto& f : frames) body += LenFieldSize(f->size());
    // QueryDataResponse.responses (field 1): a map entry of key (field 1)
    // and value (field 2), both always written.
    out.Tag(kLenField1);
    // The entry's length covers the key field and the value field. With key "A" and a body of
    // 1013: (1+1+1) + (1+2+1013) = 1019.
    out.Varint(LenFieldSize(ref_id.size()) + LenFieldSize(body));
    out.Tag(kLenField1);
    out.Varint(ref_id.size());
    out.Bytes(ref_id);
    out.Tag(kLenField2);
    out.Varint(body);
    for (auto& f : frames) {
      out.Tag(kLenField1);
      out.Varint(f->size());
      // Each frame's tag and length go into pending_, and then its bytes become a slice of their
      // own.
      out.Reference(std::move(f));
    }
    // The tail follows the frames, which completes this map entry.
    out.Bytes(rest);
  }
  return out.Finish();
}

// A relaxed read, so the value may trail slices released at the same moment on other threads.
int64_t WireFrameBytesHeld() { return wire_frame_bytes.load(std::memory_order_relaxed); }

pluginv2::CallResourceResponse ToProto(const model::CallResourceResponse& resp) {
  pluginv2::CallResourceResponse out;
  // The status code and body are copied as is, and each header name maps to its list of values.
  out.set_code(resp.status);
  for (const auto& [k, values] : resp.headers) {
    auto& list = (*out.mutable_headers())[k];
    for (const auto& v : values) list.add_values(v);
  }
  out.set_body(resp.body);
  return out;
}

grpc::Status ToGrpcError(const Error& err) {
  std::string source;
  // A downstream source takes precedence over the plugin source. An error with neither gets a bare
  // UNKNOWN status with its message.
  if (model::IsDownstreamError(err)) {
    source = model::kSourceDownstream;
  } else if (model::HasSource(err, model::kSourcePlugin)) {
    source = model::kSourcePlugin;
  } else {
    return grpc::Status(grpc::StatusCode::UNKNOWN, err.str());
  }
  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())["errorSource"] = source;
  google::rpc::Status status;
  status.set_code(static_cast<int>(grpc::StatusCode::UNKNOWN));
  status.set_message(err.str());
  // If packing the detail fails, the bare status is returned instead.
  if (!status.add_details()->PackFrom(info)) return grpc::Status(grpc::StatusCode::UNKNOWN, err.str());
  // The serialized google.rpc.Status, which repeats the code and message, travels as the status's
  // binary details.
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.str(), status.SerializeAsString());
}

}  // namespace vbq::plugin
