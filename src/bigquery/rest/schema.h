// BigQuery table and result schemas (TableSchema / TableFieldSchema).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace vbq::bigquery::rest {

struct FieldSchema {
  std::string name;
  std::string description;
  // As the service spells it: "INTEGER", "RECORD", ... (legacy spellings in
  // results, either spelling elsewhere).
  std::string type;
  bool repeated = false;
  bool required = false;
  std::vector<std::string> policy_tags;
  int64_t max_length = 0;
  int64_t precision = 0;
  int64_t scale = 0;
  // RANGE only: the type of its bounds ("DATE", "DATETIME", "TIMESTAMP").
  std::string range_element_type;
  // RECORD only, in order.
  std::vector<FieldSchema> fields;
};

using Schema = std::vector<FieldSchema>;

// The "fields" of a TableSchema object (absent fields: empty schema). A
// member of the wrong JSON type is a downstream error that names it as
// path within answer (e.g. "schema.fields[2].type" of "tables.get answer").
Result<Schema> ParseSchema(const json::Json& table_schema, std::string_view answer = "schema",
                           std::string_view path = "schema");
Result<Schema> ParseSchemaText(std::string_view table_schema_json);

}  // namespace vbq::bigquery::rest
