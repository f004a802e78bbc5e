#include "bigquery/rest/schema.h"

#include "base/result.h"
#include "bigquery/rest/json_fields.h"

namespace vbq::bigquery::rest {
namespace {

using fields::Int64Of;
using fields::StringOf;

Result<FieldSchema> ParseField(const json::Json& f, int depth) {
  if (!f.is_object()) return Failf("bigquery: schema field is not an object");
  if (depth > 15) return Failf("bigquery: schema nested too deeply");
  FieldSchema out;
  out.name = StringOf(f, "name");
  out.description = StringOf(f, "description");
  out.type = StringOf(f, "type");
  std::string mode = StringOf(f, "mode");
  out.repeated = mode == "REPEATED";
  out.required = mode == "REQUIRED";
  out.max_length = Int64Of(f, "maxLength");
  out.precision = Int64Of(f, "precision");
  out.scale = Int64Of(f, "scale");
  if (auto it = f.find("policyTags"); it != f.end() && it->is_object()) {
    if (auto names = it->find("names"); names != it->end() && names->is_array()) {
      for (const auto& n : *names) {
        if (n.is_string()) out.policy_tags.push_back(n.get<std::string>());
      }
    }
  }
  if (auto it = f.find("rangeElementType"); it != f.end() && it->is_object()) {
    out.range_element_type = StringOf(*it, "type");
  }
  if (auto it = f.find("fields"); it != f.end() && it->is_array()) {
    for (const auto& sub : *it) {
      VBQ_ASSIGN_OR_RETURN(auto child, ParseField(sub, depth + 1));
      out.fields.push_back(std::move(child));
    }
  }
  return out;
}

}  // namespace

Result<Schema> ParseSchema(const json::Json& table_schema) {
  Schema out;
  if (!table_schema.is_object()) return out;
  auto it = table_schema.find("fields");
  if (it == table_schema.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    VBQ_ASSIGN_OR_RETURN(auto field, ParseField(f, 0));
    out.push_back(std::move(field));
  }
  return out;
}

Result<Schema> ParseSchemaText(std::string_view text) {
  VBQ_ASSIGN_OR_RETURN(auto doc, json::Parse(text));
  return ParseSchema(doc);
}

}  // namespace vbq::bigquery::rest
