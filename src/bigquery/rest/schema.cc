#include "bigquery/rest/schema.h"

#include <charconv>

namespace vbq::bigquery::rest {
namespace {

// int64 members arrive as strings; tolerate numbers too.
int64_t Int64Member(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  }
  return 0;
}

std::string StringMember(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<FieldSchema> ParseField(const json::Json& f, int depth) {
  if (!f.is_object()) return Failf("bigquery: schema field is not an object");
  if (depth > 15) return Failf("bigquery: schema nested too deeply");
  FieldSchema out;
  out.name = StringMember(f, "name");
  out.description = StringMember(f, "description");
  out.type = StringMember(f, "type");
  std::string mode = StringMember(f, "mode");
  out.repeated = mode == "REPEATED";
  out.required = mode == "REQUIRED";
  out.max_length = Int64Member(f, "maxLength");
  out.precision = Int64Member(f, "precision");
  out.scale = Int64Member(f, "scale");
  if (auto it = f.find("policyTags"); it != f.end() && it->is_object()) {
    if (auto names = it->find("names"); names != it->end() && names->is_array()) {
      for (const auto& n : *names) {
        if (n.is_string()) out.policy_tags.push_back(n.get<std::string>());
      }
    }
  }
  if (auto it = f.find("rangeElementType"); it != f.end() && it->is_object()) {
    out.range_element_type = StringMember(*it, "type");
  }
  if (auto it = f.find("fields"); it != f.end() && it->is_array()) {
    for (const auto& sub : *it) {
      auto child = ParseField(sub, depth + 1);
      if (!child) return Fail(child.error());
      out.fields.push_back(std::move(*child));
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
    auto field = ParseField(f, 0);
    if (!field) return Fail(field.error());
    out.push_back(std::move(*field));
  }
  return out;
}

Result<Schema> ParseSchemaText(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  return ParseSchema(*doc);
}

}  // namespace vbq::bigquery::rest
