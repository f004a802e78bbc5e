// The query editor's resource calls: the path and JSON body each editor
// action sends to the plugin, and a readable rendering of its answer.
// Free of gRPC, so the renderings can be tested on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hostsim {

enum class EditorKind { kProjects, kDatasets, kTables, kColumns, kSchema, kValidate };

struct EditorArgs {
  std::string project;
  std::string location;
  std::string dataset;
  std::string table;
  bool orderable = false;
  std::string sql;             // validate: the query text
  int64_t from_ms = 0;         // validate: the time range
  int64_t to_ms = 0;           //
  std::string datasource_uid;  // projects
};

struct EditorCall {
  std::string path;  // relative to the data source's resource root, with a leading slash
  std::string body;  // JSON
};

EditorCall BuildEditorCall(EditorKind kind, const EditorArgs& args);

// "<action>: <status>" and the answer's view below it, indented by two
// spaces; a non-2xx answer shows its error, message and source.
std::string FormatEditorAnswer(EditorKind kind, std::string_view action, int status, std::string_view body);

// Epoch milliseconds as RFC 3339 in UTC, milliseconds only when there are
// some ("2024-01-01T00:00:00Z", "2024-01-01T00:00:00.250Z").
std::string Rfc3339(int64_t ms);

}  // namespace hostsim
