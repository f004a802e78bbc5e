/*
 * Expands prefixed macros in SQL text using a handler table. Interpolate first sets aside a
 * trailing key='value' annotation comment, then blanks comments of the chosen styles in the rest
 * so that macros inside comments are not expanded. It hands the body to Expander, which copies
 * text, looks up each prefix-plus-name and parses its parenthesised arguments. Expander expands
 * nested macros in those arguments first and then appends the handler's result. The default
 * handlers format the query's interval, the time range bounds, a UNIX_TIMESTAMP grouping and the
 * context's table and column.
 */
#include "sql/macro_engine.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <tuple>

#include "base/strings.h"
#include "sql/interval.h"

namespace vbq::sql {

namespace {

// Nesting only grows through macro arguments, so this bounds how deeply one argument may contain
// another.
constexpr int kMaxNestingDepth = 128;
constexpr CommentStyle kAnyComment =
    kDashComments | kBlockComments | kHashComments | kSlashComments | kNestedBlockComments;

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// White space as SQL texts and argument lists use it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// ---- comment handling ----------------------------------------------------

// Index just past a '...' or "..." string starting at i (a doubled quote is
// an escaped quote; with backslash escapes \x is one pair). Unterminated
// strings run to the end.
size_t SkipString(std::string_view t, size_t i, bool backslash) {
  const char q = t[i];
  size_t j = i + 1;
  while (j < t.size()) {
    const char c = t[j];
    // With backslash escapes, a backslash and the character after it are skipped as a pair, so an
    // escaped quote does not close the string.
    if (backslash && c == '\\') {
      j += 2;
      continue;
    }
    if (c == q) {
      if (j + 1 < t.size() && t[j + 1] == q) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return t.size();
}

// Index just past an identifier quoted up to closer (a doubled closer is
// an escape).
size_t SkipQuotedIdentifier(std::string_view t, size_t i, char closer) {
  size_t j = i + 1;
  while (j < t.size()) {
    if (t[j] == closer) {
      if (j + 1 < t.size() && t[j + 1] == closer) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return t.size();
}

// Index just past a $tag$...$tag$ string at i, or i + 1 when there is none.
size_t SkipDollarQuote(std::string_view t, size_t i) {
  // The tag runs from the first $ through the second, so $$ and $x$ are both tags, and the string
  // ends at the next copy of the same tag. When there is no second $ or no closing tag, as with
  // $1, scanning resumes at the next character.
  size_t j = i + 1;
  while (j < t.size() && IsWordChar(t[j])) ++j;
  if (j >= t.size() || t[j] != '$') return i + 1;
  const std::string_view tag = t.substr(i, j - i + 1);
  const size_t close = t.find(tag, j + 1);
  if (close == std::string_view::npos) return i + 1;
  return close + tag.size();
}

size_t LineEnd(std::string_view t, size_t i) {
  const size_t e = t.find_first_of("\n\r", i);
  return e == std::string_view::npos ? t.size() : e;
}

size_t BlockCommentEnd(std::string_view t, size_t i, bool nested) {
  size_t j = i + 2;
  int depth = 1;
  while (j < t.size()) {
    // Only with nesting does an inner opener raise the depth; otherwise the first closer ends the
    // comment. An unterminated comment runs to the end of the text.
    if (nested && t[j] == '/' && j + 1 < t.size() && t[j + 1] == '*') {
      ++depth;
      j += 2;
    } else if (t[j] == '*' && j + 1 < t.size() && t[j + 1] == '/') {
      j += 2;
      if (--depth == 0) return j;
    } else {
      ++j;
    }
  }
  return t.size();
}

bool NeedsStripping(std::string_view text, CommentStyle style) {
  // A quick scan: if none of the characters that could start a comment or a dollar quote appears,
  // blanking is skipped.
  if ((style & kAnyComment) == 0) return false;
  for (char c : text) {
    if ((c == '-' && (style & kDashComments)) ||
        (c == '/' && (style & (kBlockComments | kSlashComments | kNestedBlockComments))) ||
        (c == '#' && (style & kHashComments)) || (c == '$' && (style & kDollarQuoting))) {
      return true;
    }
  }
  return false;
}

// Blanks comments of text in place.
void BlankComments(std::string& out, CommentStyle style) {
  const std::string_view t = out;
  const bool dash = style & kDashComments;
  const bool hash = style & kHashComments;
  const bool slash = style & kSlashComments;
  const bool nested = style & kNestedBlockComments;
  const bool block = (style & kBlockComments) || nested;
  const bool backslash = style & kBackslashEscapes;
  const bool backtick = style & kBacktickQuoting;
  const bool bracket = style & kBracketQuoting;
  const bool dollar = style & kDollarQuoting;
  // Comments become spaces of the same length, so every offset in the text stays valid; line
  // comments stop before the line break, which keeps the line structure.
  auto blank = [&](size_t from, size_t to) { std::memset(out.data() + from, ' ', to - from); };
  size_t i = 0;
  const size_t n = t.size();
  while (i < n) {
    const char c = t[i];
    const char next = i + 1 < n ? t[i + 1] : '\0';
    // Quoted strings and identifiers are stepped over whole, so comment markers inside them are
    // left alone.
    if (c == '\'' || c == '"') {
      i = SkipString(t, i, backslash);
    } else if (c == '`' && backtick) {
      i = SkipQuotedIdentifier(t, i, '`');
    } else if (c == '[' && bracket) {
      i = SkipQuotedIdentifier(t, i, ']');
    } else if (c == '$' && dollar) {
      i = SkipDollarQuote(t, i);
    } else if ((c == '-' && next == '-' && dash) || (c == '#' && hash) || (c == '/' && next == '/' && slash)) {
      const size_t e = LineEnd(t, i);
      blank(i, e);
      i = e;
    } else if (c == '/' && next == '*' && block) {
      const size_t e = BlockCommentEnd(t, i, nested);
      blank(i, e);
      i = e;
    } else {
      ++i;
    }
  }
}

bool IsAnnotationSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool IsKeyChar(char c) { return IsWordChar(c) || c == '%' || c == '.' || c == '-'; }

// Whether inner (the text between the comment markers) is a list of
// key='value' pairs separated by commas, white space allowed around.
bool IsAnnotationBody(std::string_view inner) {
  size_t i = 0;
  const size_t n = inner.size();
  auto skip_space = [&] {
    while (i < n && IsAnnotationSpace(inner[i])) ++i;
  };
  skip_space();
  while (true) {
    const size_t key_start = i;
    while (i < n && IsKeyChar(inner[i])) ++i;
    // Each pair needs a non-empty key made of word characters, %, . or -, then =' and a value
    // closed by an unescaped quote; for example app='x', route='/y' passes, and an empty body
    // fails.
    if (i == key_start || i + 1 >= n || inner[i] != '=' || inner[i + 1] != '\'') return false;
    i += 2;
    while (i < n && inner[i] != '\'') {
      if (inner[i] == '\\') {
        if (i + 1 >= n) return false;
        i += 2;
      } else {
        ++i;
      }
    }
    if (i >= n) return false;  // no closing quote
    ++i;
    skip_space();
    if (i < n && inner[i] == ',') {
      ++i;
      skip_space();
      continue;
    }
    // After the last pair, only white space may remain.
    return i == n;
  }
}

// ---- expansion -------------------------------------------------------------

struct Expander {
  const MacroMap& macros;
  const MacroOptions& options;
  const QueryContext& ctx;

  static Result<std::string> CallHandler(const MacroFunc& fn, const QueryContext& ctx,
                                         const std::vector<std::string>& args) {
    // A faulty handler must fail one query, not the plugin process.
    try {
      return fn(ctx, args);
    } catch (const std::exception& e) {
      return Failf("handler panicked: {}", e.what());
    } catch (...) {
      return Failf("handler panicked: {}", "unknown exception");
    }
  }

  Result<std::string> Expand(std::string_view text, int depth) const {
    if (depth > kMaxNestingDepth) return Failf("macro nesting exceeds {} levels", kMaxNestingDepth);
    const std::string_view prefix = options.prefix;
    // The limit is never below the input length, so an expansion that only shrinks the text or
    // keeps its size never exceeds it.
    const size_t limit = std::max(options.max_length, text.size());
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
      const size_t p = text.find(prefix, pos);
      if (p == std::string_view::npos) {
        out.append(text.substr(pos));
        return out;
      }
      out.append(text.substr(pos, p - pos));
      const size_t name_start = p + prefix.size();
      size_t name_end = name_start;
      while (name_end < text.size() && IsWordChar(text[name_end])) ++name_end;
      // A prefix with no name after it is copied, and scanning resumes right after it.
      if (name_end == name_start) {
        out.append(prefix);
        pos = name_start;
        continue;
      }
      const std::string_view name = text.substr(name_start, name_end - name_start);
      const auto it = macros.find(name);
      // Names not in the table are copied verbatim with their prefix, and any parenthesis after
      // them is scanned as ordinary text.
      if (it == macros.end()) {
        out.append(text.substr(p, name_end - p));
        pos = name_end;
        continue;
      }
      std::string_view arg_text;
      pos = name_end;
      // Names in zero_arg never take a list. An unclosed list leaves pos at the name, so the ( and
      // what follows are copied as plain text while the handler gets no arguments.
      if (name_end < text.size() && text[name_end] == '(' && !options.zero_arg.contains(name)) {
        if (auto close = macro_detail::FindClosingParen(text, name_end)) {
          arg_text = text.substr(name_end + 1, *close - name_end - 1);
          pos = *close + 1;
        }
      }
      auto args = macro_detail::ParseArgs(arg_text);
      if (!args) return Failf("macro {}{}: {}", prefix, name, args.error());
      // Arguments are expanded before the call, each one level deeper; the handler's own result is
      // appended without being scanned again.
      for (size_t i = 0; i < args->size(); ++i) {
        std::string& arg = (*args)[i];
        if (!Contains(arg, prefix)) continue;
        auto expanded = Expand(arg, depth + 1);
        if (!expanded) return Failf("macro {}{} argument {}: {}", prefix, name, i + 1, expanded.error());
        arg = std::move(*expanded);
      }
      auto result = CallHandler(it->second, ctx, *args);
      if (!result) return Failf("macro {}{}({}): {}", prefix, name, fmt::join(*args, ", "), result.error());
      out.append(*result);
      // The size is checked after each macro, so text copied between macros is counted together
      // with the next macro.
      if (out.size() > limit) return Failf("macro expansion exceeds {} bytes", limit);
    }
  }
};

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

// timeFrom / timeTo of the default table.
Result<std::string> TimeBound(std::string_view name, std::string_view op, model::TimePoint t,
                              const std::vector<std::string>& args) {
  if (args.size() > 1) return Failf("{} accepts at most 1 argument (column name), got {}", name, args.size());
  // With no argument or an empty one, only the quoted time is produced; with ts, the result
  // becomes ts >= '<time>' or ts <= '<time>'.
  if (args.empty() || args[0].empty()) return fmt::format("'{}'", FormatMacroTime(t));
  return fmt::format("{} {} '{}'", args[0], op, FormatMacroTime(t));
}

}  // namespace

namespace macro_detail {

Result<size_t> FindClosingParen(std::string_view text, size_t open) {
  int depth = 0;
  // open must index the ( itself, which brings depth to 1 on the first step.
  size_t j = open;
  while (j < text.size()) {
    const char c = text[j];
    if (c == '\'' || c == '"') {
      // A string running to the end leaves nothing to close the list.
      j = SkipString(text, j, false);
      continue;
    }
    // Only parentheses outside quoted strings count.
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return j;
    }
    ++j;
  }
  return Failf("unbalanced parentheses");
}

Result<std::vector<std::string>> ParseArgs(std::string_view text) {
  const std::string_view t = Trim(text);
  std::vector<std::string> args;
  // Blank text gives no arguments, but a lone , gives two empty ones, and a trailing comma adds an
  // empty last one.
  if (t.empty()) return args;
  int depth = 0;
  size_t start = 0;
  size_t j = 0;
  while (j < t.size()) {
    const char c = t[j];
    if (c == '\'' || c == '"') {
      j = SkipString(t, j, false);
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A ) with no matching ( fails instead of being kept in the argument.
      if (depth == 0) return Failf("unexpected ')' at position {}", j);
      --depth;
    } else if (c == ',' && depth == 0) {
      // Only commas outside nested parentheses and strings split, so a, f(b, c) gives a and f(b,
      // c).
      args.emplace_back(Trim(t.substr(start, j - start)));
      start = j + 1;
    }
    ++j;
  }
  if (depth != 0) return Failf("unbalanced parentheses in arguments");
  args.emplace_back(Trim(t.substr(start)));
  return args;
}

}  // namespace macro_detail

std::string StripComments(std::string_view text, CommentStyle style) {
  std::string out(text);
  // The copy is made either way; only texts that could hold a comment are scanned.
  if (NeedsStripping(text, style)) BlankComments(out, style);
  return out;
}

std::pair<std::string_view, std::string_view> SplitTrailingSQLCommenter(std::string_view text, CommentStyle style) {
  const std::pair<std::string_view, std::string_view> none{text, {}};
  auto trim_end = [](std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
      s.remove_suffix(1);
    }
    return s;
  };
  std::string_view view = trim_end(text);
  // Trailing semicolons, and the white space between them, are looked past, so the annotation may
  // sit before a final ;.
  while (!view.empty() && view.back() == ';') {
    view.remove_suffix(1);
    view = trim_end(view);
  }
  if (!view.ends_with("*/")) return none;
  const size_t start = view.rfind("/*");
  if (start == std::string_view::npos) return none;
  const std::string_view comment = view.substr(start);
  if (comment.size() <= 3) return none;
  const std::string_view inner = comment.substr(2, comment.size() - 4);
  if (Contains(inner, "*/") || !IsAnnotationBody(inner)) return none;

  // Inside a line comment the annotation is part of that comment.
  const size_t line_break = text.substr(0, start).find_last_of("\n\r");
  const size_t line_start = line_break == std::string_view::npos ? 0 : line_break + 1;
  const std::string_view before = text.substr(line_start, start - line_start);
  if (((style & kDashComments) && Contains(before, "--")) || ((style & kHashComments) && Contains(before, "#")) ||
      ((style & kSlashComments) && Contains(before, "//"))) {
    return none;
  }
  // The split point is the opener, so the trailer keeps the comment and anything after it,
  // semicolons included.
  return {text.substr(0, start), text.substr(start)};
}

std::pair<std::string, Error> Interpolate(std::string sql, const MacroMap& macros, const MacroOptions& options,
                                          const QueryContext& ctx) {
  // An empty prefix would match everywhere without ever advancing.
  if (macros.empty() || options.prefix.empty()) return {std::move(sql), Error()};
  std::string_view body = sql;
  std::string_view trailer;
  // The trailer is set apart only when block comments are on; it is neither stripped nor expanded,
  // and it is appended unchanged at the end.
  if (options.comments & (kBlockComments | kNestedBlockComments)) {
    std::tie(body, trailer) = SplitTrailingSQLCommenter(sql, options.comments);
  }
  // Without the prefix in the body, the original text is returned, comments included.
  if (!Contains(body, options.prefix)) return {std::move(sql), Error()};

  std::string stripped;
  if (options.comments != 0 && NeedsStripping(body, options.comments)) {
    stripped.assign(body);
    BlankComments(stripped, options.comments);
    body = stripped;
    // If blanking removed every occurrence of the prefix, the comment-blanked body is returned
    // with its trailer.
    if (!Contains(body, options.prefix)) {
      stripped.append(trailer);
      return {std::move(stripped), Error()};
    }
  }

  const Expander expander{macros, options, ctx};
  auto expanded = expander.Expand(body, 0);
  // On failure the caller gets the original, unexpanded SQL.
  if (!expanded) return {std::move(sql), expanded.error()};
  expanded->append(trailer);
  return {std::move(*expanded), Error()};
}

std::string FormatMacroTime(model::TimePoint t) {
  using namespace std::chrono;
  // The time is truncated to whole seconds. Days are floored first, so times before the epoch
  // still get the right date and a non-negative time of day.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Result<std::string> TimeGroupUnixTimestamp(const QueryContext&, const std::vector<std::string>& args) {
  if (args.size() != 2) return Failf("requires 2 arguments (column, interval), got {}", args.size());
  const std::string_view column = Trim(args[0]);
  if (column.empty()) return Failf("requires a column expression, got an empty first argument");
  const std::string_view interval = TrimQuotes(Trim(args[1]));
  auto d = ParseDuration(interval);
  if (!d) return Failf("invalid interval {}: {}", Quote(interval), d.error());
  constexpr int64_t kSecond = 1'000'000'000;
  // Whole seconds and the remainder are converted separately so large counts keep their fraction,
  // and the sum is then rounded: 1500ms gives 2, 5m gives 300, and 400ms rounds to 0 and fails
  // below.
  const double seconds = static_cast<double>(d->count() / kSecond) + static_cast<double>(d->count() % kSecond) / 1e9;
  const long long whole = std::llround(seconds);
  if (whole <= 0) return Failf("interval must be positive, got {}", Quote(interval));
  // For ts and 5m, the result is FLOOR(UNIX_TIMESTAMP(ts)/300)*300.
  return fmt::format("FLOOR(UNIX_TIMESTAMP({})/{})*{}", column, whole, whole);
}

MacroMap DefaultMacros() {
  MacroMap m;
  m["interval"] = [](const QueryContext& ctx, const std::vector<std::string>&) -> Result<std::string> {
    return FormatDuration(ctx.interval);
  };
  m["interval_ms"] = [](const QueryContext& ctx, const std::vector<std::string>&) -> Result<std::string> {
    // ctx.interval_ms is printed as given, not derived from ctx.interval.
    return fmt::format("{}", ctx.interval_ms);
  };
  m["timeFrom"] = [](const QueryContext& ctx, const std::vector<std::string>& args) {
    return TimeBound("$__timeFrom", ">=", ctx.time_range.from, args);
  };
  m["timeTo"] = [](const QueryContext& ctx, const std::vector<std::string>& args) {
    return TimeBound("$__timeTo", "<=", ctx.time_range.to, args);
  };
  m["timeFilter"] = [](const QueryContext& ctx, const std::vector<std::string>& args) -> Result<std::string> {
    // An empty first argument, as in $__timeFilter(), counts as missing.
    if (args.size() != 1 || args[0].empty()) {
      return Failf("$__timeFilter requires exactly 1 argument (column name), got {}", args.size());
    }
    return fmt::format("{} >= '{}' AND {} <= '{}'", args[0], FormatMacroTime(ctx.time_range.from), args[0],
                       FormatMacroTime(ctx.time_range.to));
  };
  m["timeGroup"] = TimeGroupUnixTimestamp;
  m["table"] = [](const QueryContext& ctx, const std::vector<std::string>&) -> Result<std::string> {
    // An empty name fails the macro rather than expanding to nothing.
    if (ctx.table.empty()) return Failf("$__table: no table name in query context");
    return ctx.table;
  };
  m["column"] = [](const QueryContext& ctx, const std::vector<std::string>&) -> Result<std::string> {
    if (ctx.column.empty()) return Failf("$__column: no column name in query context");
    return ctx.column;
  };
  return m;
}

}  // namespace vbq::sql
