/*
 * Writes frame meta, field display configuration and notices as JSON text, and parses them back
 * from a parsed Json tree. Writing goes through a json::Writer that appends to the caller's
 * string, and each public Append function runs inside AppendWith, which cuts the string back to
 * its old length on failure. Empty members are skipped on write, so the readers accept an absent
 * or null member as unset. Readers build error paths by joining a context and a key with dots, and
 * they check each ObjectReader chain's error once the chain ends. Config floats that are not
 * finite are written as null and read back as -Inf.
 */
#include "frame/meta_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/result.h"

namespace vbq::frame {

// ---- Writing ----------------------------------------------------------------

namespace {

using json::Json;
using json::Writer;

// Only called for non-finite values, so any positive v here is +Inf.
Error UnsupportedFloat(double v) {
  std::string_view text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Errorf("json: unsupported value: {}", text);
}

// A plain float has no JSON form when it is not finite.
Error WriteFloat(Writer& w, double v) {
  // interval and stat values must be finite; a NaN fails the whole append, and AppendWith then
  // removes the partial text.
  if (!std::isfinite(v)) return UnsupportedFloat(v);
  w.Double(v);
  return {};
}

// NaN and the infinities become null (Double reports them; that is wanted).
void WriteConfFloat(Writer& w, ConfFloat64 v) { (void)w.Double(v.value); }

Error WriteAny(Writer& w, const Json& v) {
  // The Json is dumped to text and inserted raw, with no further escaping; a Dump error goes back
  // to the caller.
  VBQ_ASSIGN_OR_RETURN(auto text, json::Dump(v));
  w.Raw(text);
  return {};
}

void WriteStringIfSet(Writer& w, std::string_view key, const std::string& v) {
  // An empty string is left out, and the readers leave an absent member as "", so empty values
  // survive a round trip.
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

void WriteStrings(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

void WriteMappingResult(Writer& w, const ValueMappingResult& r) {
  w.BeginObject();
  WriteStringIfSet(w, "text", r.text);
  WriteStringIfSet(w, "color", r.color);
  // An index of 0 is left out, and reading leaves the default 0.
  if (r.index != 0) {
    w.Key("index");
    w.Int(r.index);
  }
  w.EndObject();
}

// With the variant's three alternatives, reaching the final else means a SpecialValueMapper is
// held.
void WriteMapping(Writer& w, const ValueMapping& m) {
  w.BeginObject();
  w.Key("type");
  if (const auto* value = std::get_if<ValueMapper>(&m)) {
    w.String("value");
    w.Key("options");
    w.BeginObject();
    for (const auto& [text, result] : value->options) {  // sorted keys
      w.Key(text);
      WriteMappingResult(w, result);
    }
    w.EndObject();
  } else if (const auto* range = std::get_if<RangeValueMapper>(&m)) {
    w.String("range");
    w.Key("options");
    w.BeginObject();
    // Unset bounds are left out. A set bound that is not finite is written as null, so a from of
    // +Inf or NaN reads back as -Inf.
    if (range->from) {
      w.Key("from");
      WriteConfFloat(w, *range->from);
    }
    if (range->to) {
      w.Key("to");
      WriteConfFloat(w, *range->to);
    }
    // result is always written, as {} when all its parts are empty.
    w.Key("result");
    WriteMappingResult(w, range->result);
    w.EndObject();
  } else {
    const auto& special = std::get<SpecialValueMapper>(m);
    w.String("special");
    w.Key("options");
    w.BeginObject();
    w.Key("match");
    w.String(special.match);
    w.Key("result");
    WriteMappingResult(w, special.result);
    w.EndObject();
  }
  w.EndObject();
}

void WriteThresholds(Writer& w, const ThresholdsConfig& t) {
  w.BeginObject();
  // mode and steps are always written, even when empty.
  w.Key("mode");
  w.String(t.mode);
  w.Key("steps");
  w.BeginArray();
  for (const Threshold& step : t.steps) {
    w.BeginObject();
    w.Key("value");
    // The default step value of -Inf is written as null, and the reader turns null back into -Inf.
    WriteConfFloat(w, step.value);
    WriteStringIfSet(w, "color", step.color);
    WriteStringIfSet(w, "state", step.state);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

Error WriteLink(Writer& w, const DataLink& link) {
  w.BeginObject();
  WriteStringIfSet(w, "title", link.title);
  // targetBlank appears only when true; a reader given no key keeps false.
  if (link.target_blank) {
    w.Key("targetBlank");
    w.Bool(true);
  }
  WriteStringIfSet(w, "url", link.url);
  if (link.internal && !link.internal->is_null()) {
    w.Key("internal");
    VBQ_RETURN_IF_ERROR(WriteAny(w, *link.internal));
  }
  w.EndObject();
  return {};
}

void WriteTypeConfig(Writer& w, const FieldTypeConfig& t) {
  w.BeginObject();
  if (t.enum_config) {
    const EnumFieldConfig& e = *t.enum_config;
    w.Key("enum");
    w.BeginObject();
    // Fixed key order: text, color, icon, description. An empty list is left out.
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"text", &e.text}, {"color", &e.color}, {"icon", &e.icon}, {"description", &e.description}};
    for (const auto& [key, list] : lists) {
      if (list->empty()) continue;
      w.Key(key);
      WriteStrings(w, *list);
    }
    w.EndObject();
  }
  // A type config with no enum is written as {}.
  w.EndObject();
}

// The members of a config, into an object the caller opened (a query stat
// shares that object with its value).
Error WriteFieldConfigMembers(Writer& w, const FieldConfig& c) {
  // Opens no object of its own; the keys go out in this fixed order.
  WriteStringIfSet(w, "displayName", c.display_name);
  WriteStringIfSet(w, "displayNameFromDS", c.display_name_from_ds);
  WriteStringIfSet(w, "path", c.path);
  WriteStringIfSet(w, "description", c.description);
  if (c.filterable) {
    w.Key("filterable");
    w.Bool(*c.filterable);
  }
  if (c.writeable) {
    w.Key("writeable");
    w.Bool(*c.writeable);
  }
  WriteStringIfSet(w, "unit", c.unit);
  if (c.decimals) {
    w.Key("decimals");
    w.Uint(*c.decimals);
  }
  if (c.min) {
    w.Key("min");
    WriteConfFloat(w, *c.min);
  }
  if (c.max) {
    w.Key("max");
    WriteConfFloat(w, *c.max);
  }
  // An interval of 0 is left out; any other value must be finite.
  if (c.interval != 0) {
    w.Key("interval");
    VBQ_RETURN_IF_ERROR(WriteFloat(w, c.interval));
  }
  if (!c.mappings.empty()) {
    w.Key("mappings");
    w.BeginArray();
    for (const ValueMapping& m : c.mappings) WriteMapping(w, m);
    w.EndArray();
  }
  if (c.thresholds) {
    w.Key("thresholds");
    WriteThresholds(w, *c.thresholds);
  }
  // A held Json null counts as unset, just like an empty optional.
  if (c.color && !c.color->is_null()) {
    w.Key("color");
    VBQ_RETURN_IF_ERROR(WriteAny(w, *c.color));
  }
  if (!c.links.empty()) {
    w.Key("links");
    w.BeginArray();
    for (const DataLink& link : c.links) {
      VBQ_RETURN_IF_ERROR(WriteLink(w, link));
    }
    w.EndArray();
  }
  WriteStringIfSet(w, "noValue", c.no_value);
  if (c.type_config) {
    w.Key("type");
    WriteTypeConfig(w, *c.type_config);
  }
  if (c.custom && !c.custom->is_null()) {
    w.Key("custom");
    VBQ_RETURN_IF_ERROR(WriteAny(w, *c.custom));
  }
  return {};
}

Error WriteFieldConfig(Writer& w, const FieldConfig& c) {
  w.BeginObject();
  VBQ_RETURN_IF_ERROR(WriteFieldConfigMembers(w, c));
  w.EndObject();
  return {};
}

// severity and text are always written; inspect is written as its integer, so kData becomes 3.
void WriteNotice(Writer& w, const Notice& n) {
  w.BeginObject();
  w.Key("severity");
  w.String(NoticeSeverityText(n.severity));
  w.Key("text");
  w.String(n.text);
  WriteStringIfSet(w, "link", n.link);
  if (n.inspect != InspectType::kNone) {
    w.Key("inspect");
    w.Int(static_cast<int>(n.inspect));
  }
  w.EndObject();
}

Error WriteFrameMeta(Writer& w, const FrameMeta& m) {
  w.BeginObject();
  WriteStringIfSet(w, "type", m.type);
  // typeVersion is written even when zero, as [0,0].
  w.Key("typeVersion");
  w.BeginArray();
  w.Uint(m.type_version.major);
  w.Uint(m.type_version.minor);
  w.EndArray();
  WriteStringIfSet(w, "path", m.path);
  WriteStringIfSet(w, "pathSeparator", m.path_separator);
  if (m.custom && !m.custom->is_null()) {
    w.Key("custom");
    VBQ_RETURN_IF_ERROR(WriteAny(w, *m.custom));
  }
  if (!m.stats.empty()) {
    w.Key("stats");
    w.BeginArray();
    // The stat's config keys and its value share one object, e.g. {"displayName":"x","value":2}.
    for (const QueryStat& s : m.stats) {
      w.BeginObject();
      VBQ_RETURN_IF_ERROR(WriteFieldConfigMembers(w, s.config));
      w.Key("value");
      VBQ_RETURN_IF_ERROR(WriteFloat(w, s.value));
      w.EndObject();
    }
    w.EndArray();
  }
  if (!m.notices.empty()) {
    w.Key("notices");
    w.BeginArray();
    for (const Notice& n : m.notices) WriteNotice(w, n);
    w.EndArray();
  }
  WriteStringIfSet(w, "channel", m.channel);
  WriteStringIfSet(w, "preferredVisualisationType", m.preferred_visualization);
  WriteStringIfSet(w, "preferredVisualisationPluginId", m.preferred_visualization_plugin_id);
  WriteStringIfSet(w, "executedQueryString", m.executed_query_string);
  WriteStringIfSet(w, "dataTopic", m.data_topic);
  if (!m.unique_row_id_fields.empty()) {
    w.Key("uniqueRowIdFields");
    w.BeginArray();
    for (int i : m.unique_row_id_fields) w.Int(i);
    w.EndArray();
  }
  w.EndObject();
  return {};
}

// Runs write on a Writer over out; a failure leaves out as it was.
template <typename Fn>
Error AppendWith(std::string& out, Fn&& write) {
  // Truncating to mark on error also removes any brackets the failed write left unclosed.
  size_t mark = out.size();
  Writer w(out);
  Error e = write(w);
  if (!e.ok()) out.resize(mark);
  return e;
}

}  // namespace

Error AppendFrameMetaJSON(std::string& out, const FrameMeta& meta) {
  return AppendWith(out, [&](Writer& w) { return WriteFrameMeta(w, meta); });
}

Error AppendFieldConfigJSON(std::string& out, const FieldConfig& config) {
  return AppendWith(out, [&](Writer& w) { return WriteFieldConfig(w, config); });
}

Error AppendNoticeJSON(std::string& out, const Notice& notice) {
  return AppendWith(out, [&](Writer& w) {
    // WriteNotice cannot fail, so the lambda always returns an empty Error.
    WriteNotice(w, notice);
    return Error();
  });
}

Result<std::string> FrameMetaJSON(const FrameMeta& meta) {
  // Starts from an empty string, so on success the result holds only this meta's JSON.
  std::string out;
  VBQ_RETURN_IF_ERROR(AppendFrameMetaJSON(out, meta));
  return out;
}

Result<std::string> FieldConfigJSON(const FieldConfig& config) {
  std::string out;
  VBQ_RETURN_IF_ERROR(AppendFieldConfigJSON(out, config));
  return out;
}

// ---- Reading ----------------------------------------------------------------

namespace {

using json::Json;
using json::ObjectReader;

std::string Path(std::string_view context, std::string_view key) {
  // Path("FrameMeta", "stats") gives "FrameMeta.stats"; an empty context gives the key alone.
  return context.empty() ? std::string(key) : fmt::format("{}.{}", context, key);
}

Error TypeError(std::string_view path, std::string_view want, const Json& got) {
  // Message order is the JSON type found, then the path, then the type wanted.
  return Errorf("cannot read {} into field {} of type {}", json::TypeName(got), path, want);
}

// The member, or nullptr when absent or null.
const Json* Member(const Json& obj, std::string_view key) {
  const Json* v = json::Find(obj, key);
  // A JSON null counts as absent, so callers can treat both alike.
  return v == nullptr || v->is_null() ? nullptr : v;
}

template <typename T>
Error ReadInteger(const Json& obj, std::string_view context, std::string_view key, std::string_view type, T* out) {
  // An absent or null member leaves *out unchanged; any value that IntegerOf rejects becomes a
  // type error at context.key.
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!json::IntegerOf(*v, out)) return TypeError(Path(context, key), type, *v);
  return {};
}

// Null is -Inf (the form every non-finite value is written in).
Error ReadConfFloat(const Json& v, std::string_view path, ConfFloat64* out) {
  // Null gives -Inf and any number is taken as it is; strings, bools, arrays and objects are
  // errors.
  if (v.is_null()) {
    out->value = -std::numeric_limits<double>::infinity();
  } else if (v.is_number()) {
    out->value = v.get<double>();
  } else {
    return TypeError(path, "ConfFloat64", v);
  }
  return {};
}

Error ReadOptionalConfFloat(const Json& obj, std::string_view context, std::string_view key,
                            std::optional<ConfFloat64>* out) {
  // Uses Find rather than Member: an explicit null sets the optional to -Inf, while an absent key
  // leaves it unset, so {"min":null} gives min = -Inf.
  const Json* v = json::Find(obj, key);
  if (v == nullptr) return {};
  ConfFloat64 f;
  VBQ_RETURN_IF_ERROR(ReadConfFloat(*v, Path(context, key), &f));
  *out = f;
  return {};
}

Error ReadOptionalBool(ObjectReader& r, const Json& obj, std::string_view key, std::optional<bool>* out) {
  // Presence is checked first because a plain bool cannot show absence; reading through the
  // caller's reader puts its context in any error.
  if (Member(obj, key) == nullptr) return {};
  bool b = false;
  r.Read(key, &b);
  if (!r.error().ok()) return r.error();
  *out = b;
  return {};
}

// A JSON object member (color, custom); other types fail.
Error ReadObject(const Json& obj, std::string_view context, std::string_view key, std::optional<Json>* out) {
  // color and custom must be JSON objects; an array or a string fails with the object type name.
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return TypeError(Path(context, key), "map[string]interface {}", *v);
  *out = *v;
  return {};
}

// The elements of an array member; fn(element, path) reads each.
template <typename Fn>
Error ReadArray(const Json& obj, std::string_view context, std::string_view key, std::string_view type, Fn&& fn) {
  // Absent or null is fine. Every element gets the array's path without an index, and the first
  // failing element stops the loop, keeping whatever earlier elements added.
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  std::string path = Path(context, key);
  if (!v->is_array()) return TypeError(path, type, *v);
  for (const Json& e : *v) {
    VBQ_RETURN_IF_ERROR(fn(e, path));
  }
  return {};
}

Error ReadMappingResult(const Json& v, std::string_view path, ValueMappingResult* out) {
  ObjectReader r(v, std::string(path));
  // text and color are read through the reader; index goes through ReadInteger so a non-integer
  // index fails.
  r.Read("text", &out->text).Read("color", &out->color);
  if (!r.error().ok()) return r.error();
  return ReadInteger(v, path, "index", "int", &out->index);
}

Error ReadMapping(const Json& v, std::string_view path, ValueMapping* out) {
  ObjectReader r(v, std::string(path));
  std::string type;
  // An absent type reads as "", which then fails at the unknown-type branch.
  r.Read("type", &type);
  if (!r.error().ok()) return r.error();
  const Json* options = json::Find(v, "options");
  static const Json kEmpty = Json::object();
  // Missing or null options become an empty object, so {"type":"range"} gives a range with no
  // bounds and an empty result.
  if (options == nullptr || options->is_null()) options = &kEmpty;
  std::string options_path = Path(path, "options");
  if (!options->is_object()) return TypeError(options_path, "object", *options);

  if (type == "value") {
    ValueMapper m;
    // Each option's error path ends in its key, e.g. Path("m.options", "ok") gives "m.options.ok".
    for (auto it = options->begin(); it != options->end(); ++it) {
      ValueMappingResult result;
      VBQ_RETURN_IF_ERROR(ReadMappingResult(it.value(), Path(options_path, it.key()), &result));
      m.options[it.key()] = std::move(result);
    }
    *out = std::move(m);
  } else if (type == "range") {
    RangeValueMapper m;
    VBQ_RETURN_IF_ERROR(ReadOptionalConfFloat(*options, options_path, "from", &m.from));
    VBQ_RETURN_IF_ERROR(ReadOptionalConfFloat(*options, options_path, "to", &m.to));
    if (const Json* result = Member(*options, "result")) {
      VBQ_RETURN_IF_ERROR(ReadMappingResult(*result, Path(options_path, "result"), &m.result));
    }
    *out = std::move(m);
  } else if (type == "special") {
    SpecialValueMapper m;
    ObjectReader o(*options, options_path);
    o.Read("match", &m.match);
    if (!o.error().ok()) return o.error();
    if (const Json* result = Member(*options, "result")) {
      VBQ_RETURN_IF_ERROR(ReadMappingResult(*result, Path(options_path, "result"), &m.result));
    }
    *out = std::move(m);
  } else {
    // Any other type, such as "regex" or "", fails.
    return Errorf("unknown value mapping type: {}", type);
  }
  return {};
}

// A threshold accepts exactly value, color and state; value stays -Inf
// unless it holds a number.
Error ReadThreshold(const Json& v, std::string_view path, Threshold* out) {
  // A null step keeps the default Threshold, whose value is -Inf; the caller still appends it.
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(path, "Threshold", v);
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Json& member = it.value();
    // Keys are matched ignoring case. A value that is not a number, such as null or a string, is
    // skipped and leaves -Inf.
    if (json::EqualFold(key, "value")) {
      if (member.is_number()) out->value.value = member.get<double>();
    } else if (json::EqualFold(key, "color") || json::EqualFold(key, "state")) {
      if (member.is_null()) continue;
      if (!member.is_string()) return TypeError(Path(path, key), "string", member);
      (json::EqualFold(key, "color") ? out->color : out->state) = member.get<std::string>();
    } else {
      // Any key other than value, color or state fails.
      return Errorf("unexpected field: {}", key);
    }
  }
  return {};
}

Error ReadThresholds(const Json& v, std::string_view path, ThresholdsConfig* out) {
  ObjectReader r(v, std::string(path));
  r.Read("mode", &out->mode);
  if (!r.error().ok()) return r.error();
  // Steps are appended in array order to out->steps.
  return ReadArray(v, path, "steps", "[]Threshold", [&](const Json& e, const std::string& p) -> Error {
    Threshold t;
    VBQ_RETURN_IF_ERROR(ReadThreshold(e, p, &t));
    out->steps.push_back(std::move(t));
    return Error();
  });
}

Error ReadLink(const Json& v, std::string_view path, DataLink* out) {
  ObjectReader r(v, std::string(path));
  r.Read("title", &out->title).Read("targetBlank", &out->target_blank).Read("url", &out->url);
  if (!r.error().ok()) return r.error();
  // internal keeps any non-null JSON as it is, of any type.
  if (const Json* internal = Member(v, "internal")) out->internal = *internal;
  return {};
}

Error ReadTypeConfig(const Json& v, std::string_view path, FieldTypeConfig* out) {
  ObjectReader r(v, std::string(path));
  // The reader's error is checked right after construction, so any error it records for v returns
  // before enum is looked up.
  if (!r.error().ok()) return r.error();
  const Json* e = Member(v, "enum");
  if (e == nullptr) return {};
  EnumFieldConfig config;
  ObjectReader er(*e, Path(path, "enum"));
  er.Read("text", &config.text)
      .Read("color", &config.color)
      .Read("icon", &config.icon)
      .Read("description", &config.description);
  if (!er.error().ok()) return er.error();
  out->enum_config = std::move(config);
  return {};
}

Error ReadFieldConfigMembers(const Json& v, std::string_view context, FieldConfig* c) {
  // The chain is checked once it ends; the optional and nested members below are read only after
  // it succeeds.
  ObjectReader r(v, std::string(context));
  r.Read("displayName", &c->display_name)
      .Read("displayNameFromDS", &c->display_name_from_ds)
      .Read("path", &c->path)
      .Read("description", &c->description)
      .Read("unit", &c->unit)
      .Read("interval", &c->interval)
      .Read("noValue", &c->no_value);
  if (!r.error().ok()) return r.error();
  VBQ_RETURN_IF_ERROR(ReadOptionalBool(r, v, "filterable", &c->filterable));
  VBQ_RETURN_IF_ERROR(ReadOptionalBool(r, v, "writeable", &c->writeable));
  uint16_t decimals = 0;
  // decimals is set only when the member is present and not null; the value passes through a
  // uint16 reader.
  if (Member(v, "decimals") != nullptr) {
    VBQ_RETURN_IF_ERROR(ReadInteger(v, context, "decimals", "uint16", &decimals));
    c->decimals = decimals;
  }
  VBQ_RETURN_IF_ERROR(ReadOptionalConfFloat(v, context, "min", &c->min));
  VBQ_RETURN_IF_ERROR(ReadOptionalConfFloat(v, context, "max", &c->max));
  if (Error e = ReadArray(v, context, "mappings", "ValueMappings",
                          [&](const Json& m, const std::string& path) -> Error {
                            ValueMapping mapping;
                            VBQ_RETURN_IF_ERROR(ReadMapping(m, path, &mapping));
                            c->mappings.push_back(std::move(mapping));
                            return Error();
                          });
      !e.ok()) {
    return e;
  }
  // A null thresholds counts as absent and leaves the optional unset.
  if (const Json* t = Member(v, "thresholds")) {
    ThresholdsConfig thresholds;
    VBQ_RETURN_IF_ERROR(ReadThresholds(*t, Path(context, "thresholds"), &thresholds));
    c->thresholds = std::move(thresholds);
  }
  VBQ_RETURN_IF_ERROR(ReadObject(v, context, "color", &c->color));
  if (Error e = ReadArray(v, context, "links", "[]DataLink",
                          [&](const Json& l, const std::string& path) -> Error {
                            DataLink link;
                            VBQ_RETURN_IF_ERROR(ReadLink(l, path, &link));
                            c->links.push_back(std::move(link));
                            return Error();
                          });
      !e.ok()) {
    return e;
  }
  if (const Json* t = Member(v, "type")) {
    FieldTypeConfig type;
    VBQ_RETURN_IF_ERROR(ReadTypeConfig(*t, Path(context, "type"), &type));
    c->type_config = std::move(type);
  }
  // custom must be an object here.
  return ReadObject(v, context, "custom", &c->custom);
}

Result<NoticeSeverity> ParseSeverity(std::string_view text) {
  // Matching is exact and case-sensitive, so "Warning" fails.
  if (text == "info") return NoticeSeverity::kInfo;
  if (text == "warning") return NoticeSeverity::kWarning;
  if (text == "error") return NoticeSeverity::kError;
  return Failf("unrecognized notice severity {}", text);
}

Result<Notice> ReadNotice(const Json& v, std::string_view context) {
  Notice n;
  ObjectReader r(v, std::string(context));
  std::string severity;
  // Presence is tested first because Read leaves the string "" when the key is absent; an absent
  // severity keeps kInfo, while "" fails in ParseSeverity.
  bool has_severity = Member(v, "severity") != nullptr;
  r.Read("severity", &severity).Read("text", &n.text).Read("link", &n.link);
  if (!r.error().ok()) return Fail(r.error());
  if (has_severity) {
    VBQ_ASSIGN_OR_RETURN(auto s, ParseSeverity(severity));
    n.severity = s;
  }
  int inspect = 0;
  VBQ_RETURN_IF_ERROR(ReadInteger(v, context, "inspect", "InspectType", &inspect));
  // The integer is stored as the enum, so 3 becomes kData.
  n.inspect = static_cast<InspectType>(inspect);
  return n;
}

Error ReadTypeVersion(const Json& v, std::string_view path, FrameTypeVersion* out) {
  if (!v.is_array()) return TypeError(path, "FrameTypeVersion", v);
  uint32_t* parts[] = {&out->major, &out->minor};
  // Only the first two elements count, and null elements are skipped: [1,null,5] gives 1.0, and
  // [2] leaves minor at its old value.
  for (size_t i = 0; i < v.size() && i < 2; ++i) {
    if (v[i].is_null()) continue;
    if (!json::IntegerOf(v[i], parts[i])) return TypeError(path, "uint", v[i]);
  }
  return {};
}

}  // namespace

Result<FieldConfig> ParseFieldConfig(const json::Json& doc) {
  FieldConfig c;
  // "FieldConfig" starts every error path, e.g. "FieldConfig.min".
  VBQ_RETURN_IF_ERROR(ReadFieldConfigMembers(doc, "FieldConfig", &c));
  return c;
}

Result<Notice> ParseNotice(const json::Json& doc) { return ReadNotice(doc, "Notice"); }

Result<FrameMeta> ParseFrameMeta(const json::Json& doc) {
  constexpr std::string_view kContext = "FrameMeta";
  FrameMeta m;
  ObjectReader r(doc, std::string(kContext));
  // These string members are read first; a failure returns before any nested member is parsed.
  r.Read("type", &m.type)
      .Read("path", &m.path)
      .Read("pathSeparator", &m.path_separator)
      .Read("channel", &m.channel)
      .Read("preferredVisualisationType", &m.preferred_visualization)
      .Read("preferredVisualisationPluginId", &m.preferred_visualization_plugin_id)
      .Read("executedQueryString", &m.executed_query_string)
      .Read("dataTopic", &m.data_topic);
  if (!r.error().ok()) return Fail(r.error());
  if (const Json* v = Member(doc, "typeVersion")) {
    VBQ_RETURN_IF_ERROR(ReadTypeVersion(*v, Path(kContext, "typeVersion"), &m.type_version));
  }
  // Unlike a field config's custom, any non-null JSON type is accepted here.
  if (const Json* v = Member(doc, "custom")) m.custom = *v;
  Error e = ReadArray(doc, kContext, "stats", "[]QueryStat", [&](const Json& s, const std::string& path) -> Error {
    QueryStat stat;
    // A stat's config keys and its value come from the same object, the reverse of how the writer
    // puts them out.
    VBQ_RETURN_IF_ERROR(ReadFieldConfigMembers(s, path, &stat.config));
    ObjectReader sr(s, path);
    sr.Read("value", &stat.value);
    if (!sr.error().ok()) return sr.error();
    m.stats.push_back(std::move(stat));
    return Error();
  });
  if (!e.ok()) return Fail(e);
  e = ReadArray(doc, kContext, "notices", "[]Notice", [&](const Json& n, const std::string& path) -> Error {
    VBQ_ASSIGN_OR_RETURN(auto notice, ReadNotice(n, path));
    m.notices.push_back(std::move(notice));
    return Error();
  });
  if (!e.ok()) return Fail(e);
  e = ReadArray(doc, kContext, "uniqueRowIdFields", "[]int", [&](const Json& i, const std::string& path) -> Error {
    int index = 0;
    // A null element becomes 0, so [1,null] gives {1,0}.
    if (!i.is_null() && !json::IntegerOf(i, &index)) return TypeError(path, "int", i);
    m.unique_row_id_fields.push_back(index);
    return Error();
  });
  if (!e.ok()) return Fail(e);
  return m;
}

}  // namespace vbq::frame
