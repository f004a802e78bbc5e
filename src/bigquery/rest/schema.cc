/*
 * Parses a TableSchema JSON object into a Schema by walking its "fields" array and, recursively,
 * each record's nested "fields". Every member is read through fields::Members, and all readers
 * share one Shape that records the mismatch as a path within the answer. ParseSchema checks that
 * Shape once at the end, so a mismatch anywhere in the tree fails the whole parse. Nesting is
 * bounded by a depth counter that starts at 0 for top-level fields.
 */
#include "bigquery/rest/schema.h"

#include "base/result.h"
#include "bigquery/rest/json_fields.h"

namespace vbq::bigquery::rest {
namespace {

using fields::Members;
using fields::Shape;

// Empty when shape recorded a mismatch (the caller returns its error).
FieldSchema ParseField(const json::Json& f, Shape& shape, const std::string& path, int depth) {
  FieldSchema out;
  Members m(f, shape, path);
  out.name = m.String("name");
  out.description = m.String("description");
  out.type = m.String("type");
  std::string mode = m.String("mode");
  // Any other mode, such as NULLABLE or an absent one, leaves both flags false.
  out.repeated = mode == "REPEATED";
  out.required = mode == "REQUIRED";
  out.max_length = m.Int64("maxLength");
  out.precision = m.Int64("precision");
  out.scale = m.Int64("scale");
  if (const json::Json* tags = m.Object("policyTags")) {
    Members t(*tags, shape, m.PathOf("policyTags"));
    if (const json::Json* names = t.Array("names")) {
      for (size_t i = 0; i < names->size(); ++i) {
        const json::Json& n = (*names)[i];
        if (!n.is_string()) {
          // Only the first non-string tag name is reported; the names already read stay in out,
          // but the caller discards them once shape holds an error.
          shape.Mismatch(Members::Element(t.PathOf("names"), i), n, "a string");
          break;
        }
        out.policy_tags.push_back(n.get<std::string>());
      }
    }
  }
  if (const json::Json* r = m.Object("rangeElementType")) {
    out.range_element_type = Members(*r, shape, m.PathOf("rangeElementType")).String("type");
  }
  if (const json::Json* sub = m.Array("fields")) {
    const std::string sub_path = m.PathOf("fields");
    // The loop stops at the first recorded mismatch, so later sub-fields are not parsed and only
    // one error is reported.
    for (size_t i = 0; i < sub->size() && shape.err.ok(); ++i) {
      const std::string at = Members::Element(sub_path, i);
      if (!shape.IsObject((*sub)[i], at)) break;
      // A field at depth 15 may exist but may not have sub-fields, so a schema is limited to 16
      // levels (depths 0 to 15); this also bounds the recursion.
      if (depth >= 15) {
        shape.err = model::DownstreamErrorf("bigquery: malformed {}: {} nested too deeply", shape.answer, at);
        break;
      }
      out.fields.push_back(ParseField((*sub)[i], shape, at, depth + 1));
    }
  }
  return out;
}

}  // namespace

Result<Schema> ParseSchema(const json::Json& table_schema, std::string_view answer, std::string_view path) {
  Shape shape{std::string(answer)};
  Schema out;
  // A JSON null schema is not an error: it gives an empty Schema.
  if (table_schema.is_null()) return out;
  if (!shape.IsObject(table_schema, path)) return Fail(shape.err);
  Members m(table_schema, shape, std::string(path));
  if (const json::Json* list = m.Array("fields")) {
    const std::string fields_path = m.PathOf("fields");
    for (size_t i = 0; i < list->size() && shape.err.ok(); ++i) {
      const std::string at = Members::Element(fields_path, i);
      if (!shape.IsObject((*list)[i], at)) break;
      out.push_back(ParseField((*list)[i], shape, at, 0));
    }
  }
  // A mismatch recorded at any depth discards the partly built schema.
  if (!shape.err.ok()) return Fail(shape.err);
  return out;
}

Result<Schema> ParseSchemaText(std::string_view text) {
  VBQ_ASSIGN_OR_RETURN(auto doc, json::Parse(text));
  // The default answer and path ("schema") name the members in errors; a JSON syntax error returns
  // json::Parse's own error.
  return ParseSchema(doc);
}

}  // namespace vbq::bigquery::rest
