/*
 * Builds the plugin's request inputs from files and command-line text. MakePluginContext fills a
 * fixed user and data-source identity, then overlays a settings JSON file and a secure-settings
 * JSON file. LoadQueries reads one query object or an array of them, resolves the from and to
 * times once through ParseTime, supplies refIds and defaults, and sends each query's full JSON
 * along. Member gives every optional field a type check with an error naming the file and field.
 */
#include "requests.h"

#include <time.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/result.h"
#include "base/strings.h"

namespace hostsim {
namespace {

using nlohmann::json;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Parses with exceptions off and turns a discarded result into an error that names the file.
vbq::Result<json> ReadJson(const std::string& path) {
  auto text = ReadFile(path);
  VBQ_RETURN_IF_ERROR(text);
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return vbq::Failf("{}: not valid JSON", path);
  return doc;
}

// The replace handler swaps invalid UTF-8 instead of throwing, so any parsed document can be
// dumped.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Reads an optional member of a given kind; a wrong kind is an error.
template <typename T>
vbq::Error Member(const json& obj, const char* name, std::optional<T>& out, std::string_view where) {
  auto it = obj.find(name);
  // A missing or null member is not an error and leaves out unchanged.
  if (it == obj.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return vbq::Errorf("{}: {} must be a string", where, name);
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return vbq::Errorf("{}: {} must be true or false", where, name);
    out = it->template get<bool>();
  } else {
    // Every other T is read as int64_t, so it must be an integer type that can hold the value.
    if (!it->is_number_integer()) return vbq::Errorf("{}: {} must be an integer", where, name);
    out = it->template get<int64_t>();
  }
  return {};
}

vbq::Error FillInstanceSettings(const json& doc, const std::string& path, pluginv2::DataSourceInstanceSettings& ds) {
  if (!doc.is_object()) return vbq::Errorf("{}: settings must be a JSON object", path);
  // A document with no jsonData member is itself the jsonData, and no other fields are set from
  // it.
  if (!doc.contains("jsonData")) {
    ds.set_jsondata(Dump(doc));
    return {};
  }
  std::optional<int64_t> id;
  std::optional<std::string> uid, name, url, user, database, basic_user, api_version;
  std::optional<bool> basic_auth;
  // The braced list evaluates every Member call in the order written, so the first bad member in
  // that order is reported, before anything is set on ds.
  for (vbq::Error e : {Member(doc, "id", id, path), Member(doc, "uid", uid, path), Member(doc, "name", name, path),
                       Member(doc, "url", url, path), Member(doc, "user", user, path),
                       Member(doc, "database", database, path), Member(doc, "basicAuthUser", basic_user, path),
                       Member(doc, "apiVersion", api_version, path), Member(doc, "basicAuth", basic_auth, path)}) {
    if (!e.ok()) return e;
  }
  if (id) ds.set_id(*id);
  if (uid) ds.set_uid(*uid);
  if (name) ds.set_name(*name);
  if (url) ds.set_url(*url);
  if (user) ds.set_user(*user);
  if (database) ds.set_database(*database);
  if (basic_user) ds.set_basicauthuser(*basic_user);
  if (api_version) ds.set_apiversion(*api_version);
  if (basic_auth) ds.set_basicauthenabled(*basic_auth);
  // jsonData may be any JSON kind; it is passed on as dumped text.
  ds.set_jsondata(Dump(doc["jsonData"]));
  if (auto it = doc.find("secureJsonData"); it != doc.end()) {
    if (!it->is_object()) return vbq::Errorf("{}: secureJsonData must be an object", path);
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return vbq::Errorf("{}: secureJsonData.{} must be a string", path, k);
      (*ds.mutable_decryptedsecurejsondata())[k] = v.get<std::string>();
    }
  }
  return {};
}

bool ParseInt64(std::string_view s, int64_t& out) { return vbq::TryParseInt(s, &out); }

}  // namespace

vbq::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // On failure the message quotes errno, which opening the stream is assumed to have set.
  if (!in) return vbq::Failf("read {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

vbq::Result<pluginv2::PluginContext> MakePluginContext(const HostRequestOptions& options) {
  pluginv2::PluginContext ctx;
  ctx.set_orgid(options.org_id);
  ctx.set_pluginid(options.plugin_id);
  ctx.set_useragent("Vantora/hostsim");
  ctx.set_apiversion("v0alpha1");
  auto* user = ctx.mutable_user();
  user->set_login("admin");
  user->set_name("Admin");
  user->set_email("admin@localhost");
  user->set_role("Admin");

  auto* ds = ctx.mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("hostsim");
  ds->set_name("BigQuery (host simulator)");
  // Fixed, so the plugin's instance cache sees the same settings every call.
  ds->set_lastupdatedms(1700000000000);
  if (options.settings_file) {
    auto doc = ReadJson(*options.settings_file);
    VBQ_RETURN_IF_ERROR(doc);
    VBQ_RETURN_IF_ERROR(FillInstanceSettings(*doc, *options.settings_file, *ds));
  } else {
    // With no settings file the plugin gets an empty JSON object as its jsonData.
    ds->set_jsondata("{}");
  }
  // The secure file is applied after the settings file, so its keys overwrite same-named
  // secureJsonData entries.
  if (options.secure_file) {
    auto doc = ReadJson(*options.secure_file);
    VBQ_RETURN_IF_ERROR(doc);
    if (!doc->is_object()) return vbq::Failf("{}: secure settings must be a JSON object", *options.secure_file);
    for (const auto& [k, v] : doc->items()) {
      if (!v.is_string()) return vbq::Failf("{}: {} must be a string", *options.secure_file, k);
      (*ds->mutable_decryptedsecurejsondata())[k] = v.get<std::string>();
    }
  }
  return ctx;
}

vbq::Result<int64_t> ParseTime(std::string_view text, int64_t now_ms) {
  int64_t v = 0;
  // An integer is taken first as epoch milliseconds, so "1700000000000" never reaches the RFC 3339
  // parse.
  if (ParseInt64(text, v)) return v;
  if (text == "now") return now_ms;
  // The size check requires at least one character between "now-" and the unit, which is the last
  // character.
  if (text.starts_with("now-") && text.size() > 5) {
    std::string_view num = text.substr(4, text.size() - 5);
    int64_t unit = 0;
    switch (text.back()) {
      case 's':
        unit = 1000;
        break;
      case 'm':
        unit = 60'000;
        break;
      case 'h':
        unit = 3'600'000;
        break;
      case 'd':
        unit = 86'400'000;
        break;
      case 'w':
        unit = 7 * 86'400'000LL;
        break;
      default:
        break;
    }
    // Negative counts are rejected; "now-5m" gives now_ms - 5 * 60000, which is 300000 ms earlier.
    if (unit != 0 && ParseInt64(num, v) && v >= 0) return now_ms - v * unit;
    return vbq::Failf("time {:?}: want now-<number><s|m|h|d|w>", text);
  }
  // RFC 3339.
  std::string s(text);
  struct tm tm = {};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return vbq::Failf("time {:?}: want epoch ms, now, now-<n><unit> or RFC 3339", text);
  // timegm reads the parsed fields as UTC; the zone offset below then shifts the result.
  int64_t ms = static_cast<int64_t>(timegm(&tm)) * 1000;
  // scale falls to 0 after the third digit, so "…:00.123456Z" adds 123 ms and ignores the rest.
  if (*rest == '.') {
    ++rest;
    int64_t scale = 100;
    while (*rest >= '0' && *rest <= '9') {
      ms += (*rest - '0') * scale;
      scale /= 10;
      ++rest;
    }
  }
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int hh = 0, mm = 0, n = 0;
    // %n must count exactly five characters, so only a two-digit "hh:mm" zone is accepted.
    if (std::sscanf(rest + 1, "%2d:%2d%n", &hh, &mm, &n) != 2 || n != 5) {
      return vbq::Failf("time {:?}: bad zone offset", text);
    }
    int64_t offset = (hh * 60 + mm) * 60'000LL;
    // A local time east of UTC is later on the clock, so "+02:00" subtracts 7200000 ms to reach
    // UTC.
    ms += *rest == '+' ? -offset : offset;
    rest += 6;
  } else {
    return vbq::Failf("time {:?}: RFC 3339 needs a zone (Z or ±hh:mm)", text);
  }
  // Anything left after the zone, such as a space, makes the time an error.
  if (*rest != '\0') return vbq::Failf("time {:?}: unexpected text after the time", text);
  return ms;
}

vbq::Result<std::vector<pluginv2::DataQuery>> LoadQueries(const std::string& file, const HostRequestOptions& options) {
  auto doc = ReadJson(file);
  VBQ_RETURN_IF_ERROR(doc);
  // A single object is treated as an array of one query.
  json items = doc->is_array() ? *doc : json::array({*doc});
  // One now serves both bounds, so "now-1h" and "now" are exactly one hour apart.
  int64_t now = NowMs();
  auto from = ParseTime(options.from, now);
  VBQ_RETURN_IF_ERROR(from);
  auto to = ParseTime(options.to, now);
  VBQ_RETURN_IF_ERROR(to);

  std::vector<pluginv2::DataQuery> queries;
  for (size_t i = 0; i < items.size(); ++i) {
    json& q = items[i];
    std::string where = fmt::format("{} query #{}", file, i + 1);
    if (!q.is_object()) return vbq::Failf("{}: must be a JSON object", where);
    std::optional<std::string> ref_id, query_type;
    std::optional<int64_t> max_points, interval_ms;
    for (vbq::Error e : {Member(q, "refId", ref_id, where), Member(q, "queryType", query_type, where),
                         Member(q, "maxDataPoints", max_points, where), Member(q, "intervalMs", interval_ms, where)}) {
      if (!e.ok()) return vbq::Fail(e);
    }
    // Like the host: refIds A, B, C... when the query has none.
    if (!ref_id) {
      // Index 0 gives "A", 25 gives "Z", 26 gives "A1" and 27 gives "B1".
      ref_id = std::string(1, static_cast<char>('A' + i % 26));
      if (i >= 26) *ref_id += std::to_string(i / 26);
      // The refId is written back so the query JSON sent to the plugin carries it too.
      q["refId"] = *ref_id;
    }
    pluginv2::DataQuery dq;
    dq.set_refid(*ref_id);
    // maxDataPoints and intervalMs default to 1000 each when the query omits them.
    dq.set_maxdatapoints(max_points.value_or(1000));
    dq.set_intervalms(interval_ms.value_or(1000));
    if (query_type) dq.set_querytype(*query_type);
    dq.mutable_timerange()->set_fromepochms(*from);
    dq.mutable_timerange()->set_toepochms(*to);
    // The whole query object, including members read above and any others, goes to the plugin as
    // its JSON.
    dq.set_json(Dump(q));
    queries.push_back(std::move(dq));
  }
  // An empty top-level array is an error, not an empty request.
  if (queries.empty()) return vbq::Failf("{}: no queries", file);
  return queries;
}

}  // namespace hostsim
