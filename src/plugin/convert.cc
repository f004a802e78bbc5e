#include "plugin/convert.h"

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
  return Fail(Error::New("unsupported data frame format"));
}

Result<pluginv2::QueryDataResponse> ToProto(model::QueryDataResponse& resp, model::DataFrameFormat format) {
  if (format != model::DataFrameFormat::kArrow && format != model::DataFrameFormat::kJSON) {
    return Fail(Error::New("unsupported data frame format"));
  }
  pluginv2::QueryDataResponse out;
  for (auto& [ref_id, dr] : resp.responses) {
    pluginv2::DataResponse& w = (*out.mutable_responses())[ref_id];
    for (auto& f : dr.frames) {
      if (!f) return Fail(Error::New("frame can not be nil"));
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
      if (!status.Valid()) status = model::StatusFromError(dr.error);
    }
    if (status.Valid()) {
      w.set_status(status.code);
    } else if (status.code == 0) {
      w.set_status(model::kStatusOK.code);
    }
    w.set_errorsource(dr.error_source);
  }
  return out;
}

pluginv2::CallResourceResponse ToProto(const model::CallResourceResponse& resp) {
  pluginv2::CallResourceResponse out;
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
  if (!status.add_details()->PackFrom(info)) return grpc::Status(grpc::StatusCode::UNKNOWN, err.str());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.str(), status.SerializeAsString());
}

}  // namespace vbq::plugin
