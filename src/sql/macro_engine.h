// The macro engine: expands "$__name(args)" calls in SQL text through a map
// of handlers. Comment-aware (macros inside comments are not expanded and
// the comments are blanked), recursive (arguments are expanded first), and
// every failure names the macro.
//
//   auto [sql, err] = Interpolate(raw, DefaultMacros(), WithComments(0xa7), ctx);
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "model/model.h"

namespace vbq::sql {

// Which comment and quoting forms the SQL dialect has (bit set).
using CommentStyle = uint32_t;
inline constexpr CommentStyle kDashComments = 0x1;           // -- to end of line
inline constexpr CommentStyle kBlockComments = 0x2;          // /* ... */
inline constexpr CommentStyle kHashComments = 0x4;           // # to end of line
inline constexpr CommentStyle kDollarQuoting = 0x8;          // $tag$ ... $tag$ string
inline constexpr CommentStyle kSlashComments = 0x10;         // // to end of line
inline constexpr CommentStyle kBacktickQuoting = 0x20;       // `ident`, `` escapes
inline constexpr CommentStyle kBracketQuoting = 0x40;        // [ident], ]] escapes
inline constexpr CommentStyle kBackslashEscapes = 0x80;      // \x inside quoted strings
inline constexpr CommentStyle kNestedBlockComments = 0x100;  // /* /* */ */ (implies block)

// What a macro handler sees.
struct QueryContext {
  model::TimeRange time_range;
  std::chrono::nanoseconds interval{};
  int64_t interval_ms = 0;
  std::string table;
  std::string column;
  std::any extra;  // driver-specific data
};

// (context, argument texts) → SQL text.
using MacroFunc = std::function<Result<std::string>(const QueryContext&, const std::vector<std::string>&)>;
using MacroMap = std::map<std::string, MacroFunc, std::less<>>;

struct MacroOptions {
  std::string prefix = "$__";
  CommentStyle comments = kDashComments | kBlockComments;
  // Macros that never take parenthesised arguments.
  std::set<std::string, std::less<>> zero_arg;
  // Upper bound of any expanded text: a macro that repeats its argument
  // (timeFilter writes the column twice) doubles the text per nesting
  // level, so without a bound a short query could exhaust memory.
  size_t max_length = size_t{16} << 20;

  MacroOptions WithComments(CommentStyle style) const {
    MacroOptions o = *this;
    o.comments = style;
    return o;
  }
};

// The default options with the given comment style.
inline MacroOptions WithComments(CommentStyle style) { return MacroOptions{}.WithComments(style); }

// Expands every macro of sql. Text without the prefix (outside a trailing
// annotation comment) comes back as it was. With the prefix, comments are
// blanked first, then macros are expanded; the trailing key='value'
// annotation comment is kept byte for byte. On failure the input SQL comes
// back with the error.
std::pair<std::string, Error> Interpolate(std::string sql, const MacroMap& macros, const MacroOptions& options,
                                          const QueryContext& ctx);

// Comments of the enabled kinds replaced by as many spaces (byte positions
// and line breaks kept); strings and quoted identifiers untouched.
std::string StripComments(std::string_view text, CommentStyle style);

// Splits off a trailing /*key='value',...*/ annotation comment (and any
// semicolons and white space after it): body + trailer == text. The trailer
// is empty when there is no such comment.
std::pair<std::string_view, std::string_view> SplitTrailingSQLCommenter(std::string_view text, CommentStyle style);

// The default handlers: interval, interval_ms, timeFrom, timeTo,
// timeFilter, timeGroup, table, column.
MacroMap DefaultMacros();

// The default "timeGroup": FLOOR(UNIX_TIMESTAMP(col)/secs)*secs.
Result<std::string> TimeGroupUnixTimestamp(const QueryContext& ctx, const std::vector<std::string>& args);

// An instant as macros write it: UTC, whole seconds, "2024-01-02T03:04:05Z".
std::string FormatMacroTime(model::TimePoint t);

// Building blocks, exposed for tests.
namespace macro_detail {
// Index of the ')' matching the '(' at open, skipping quoted strings.
Result<size_t> FindClosingParen(std::string_view text, size_t open);
// Top-level comma split of an argument text, each part trimmed.
Result<std::vector<std::string>> ParseArgs(std::string_view text);
}  // namespace macro_detail

}  // namespace vbq::sql
