/*
 * Drives Interpolate, StripComments, SplitTrailingSQLCommenter, the argument parsers and the
 * default macro handlers through table-driven cases against one fixed query context. RunCases
 * feeds each Case through Interpolate with comment stripping in that case's style. It then checks
 * either the expanded text, or the error text plus the rule that a failed expansion hands back the
 * input unchanged. Later tests cover the nesting and length limits, handler exceptions, and each
 * helper on its own, so a failure can be traced to the layer that produced it.
 */
#include "sql/macro_engine.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vbq::sql {
namespace {

using namespace std::chrono_literals;

// Builds a UTC time point from calendar fields through sys_days, so At(2024, 1, 1) is midnight of
// that day, and the hour, minute and second offsets are added on top.
model::TimePoint At(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return model::TimePoint(std::chrono::sys_days(std::chrono::year(y) / m / d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// One context shared by the cases: a one-day range, so $__timeFrom and $__timeTo expand to the two
// midnights, and a 90 s interval whose millisecond field is set separately to 90000. The tests
// expect $__interval to render 90s as 1m. No table is set; tests that need $__table add one.
QueryContext Ctx() {
  QueryContext ctx;
  ctx.time_range = {At(2024, 1, 1), At(2024, 1, 2)};
  ctx.interval = 90s;
  ctx.interval_ms = 90'000;
  ctx.column = "ts";
  return ctx;
}

std::string Spaces(size_t n) { return std::string(n, ' '); }

// Expected expansion of a bare $__timeFrom under Ctx(): the range start in whole seconds,
// single-quoted.
constexpr const char* kFrom = "'2024-01-01T00:00:00Z'";
constexpr CommentStyle kBigQueryStyle = 0xa7;

struct Case {
  std::string name;
  std::string sql;
  // Passed to WithComments; the case "no comment style: nothing stripped" shows that 0 strips
  // nothing.
  CommentStyle style;
  std::string want;  // expansion, or the error text when err is set
  bool err = false;
};

// An ASSERT failure returns from RunCases and skips the remaining cases, while EXPECT failures let
// them run on.
void RunCases(const std::vector<Case>& cases, const MacroMap& macros, const QueryContext& ctx) {
  for (const auto& c : cases) {
    auto [out, err] = Interpolate(c.sql, macros, WithComments(c.style), ctx);
    if (c.err) {
      ASSERT_FALSE(err.ok()) << c.name << ": " << out;
      EXPECT_EQ(err.str(), c.want) << c.name;
      EXPECT_EQ(out, c.sql) << c.name << ": the input comes back on failure";
    } else {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.str();
      EXPECT_EQ(out, c.want) << c.name;
    }
  }
}

// Comments are blanked byte for byte, so output offsets match the input: "-- $__timeFilter(t)" is
// 3 + 16 = 19 bytes and becomes 19 spaces, and the newline stays. When the SQL holds no macro
// prefix at all, comments are left as written. A well-formed trailing key='value' comment
// survives, but a plain or malformed trailing comment is blanked like any other.
TEST(InterpolateTest, CommentsAndTrailingAnnotation) {
  // In "without backslash escapes the quote closes", 'it\' ends at the escaped quote, so "-- no',
  // $__interval" (8 + 11 = 19 bytes) becomes a comment and the macro inside it disappears with it.
  RunCases(
      {
          {"no prefix keeps comments", "SELECT 1 -- note\n/* x */ # y", 3, "SELECT 1 -- note\n/* x */ # y"},
          {"macro only in a comment", "SELECT 1 -- $__timeFilter(t)\nFROM x", 3, "SELECT 1 " + Spaces(19) + "\nFROM x"},
          {"dash comment with macros", "SELECT $__interval -- abcd", 3, "SELECT 1m " + Spaces(7)},
          {"block comment with macros", "SELECT /* $__x */ $__interval", 3, "SELECT " + Spaces(10) + " 1m"},
          {"annotation with semicolon", "SELECT $__timeFrom() /*action='run',route='%2Fq'*/;", 3,
           std::string("SELECT ") + kFrom + " /*action='run',route='%2Fq'*/;"},
          {"annotation, spaces, escapes, semicolons", "SELECT $__interval\n/* a='x\\'y' , b-c.d='' */ ; ;\n", 3,
           "SELECT 1m\n/* a='x\\'y' , b-c.d='' */ ; ;\n"},
          {"annotation without macros", "SELECT 1 -- c\n/*a='b'*/", 3, "SELECT 1 -- c\n/*a='b'*/"},
          {"annotation holding the prefix is not expanded", "SELECT $__interval /*a='$__interval'*/", 3,
           "SELECT 1m /*a='$__interval'*/"},
          {"plain trailing comment is blanked", "SELECT $__interval /* plain */;", 3, "SELECT 1m " + Spaces(11) + ";"},
          {"not key='value'", "SELECT $__interval /*a=b*/", 3, "SELECT 1m " + Spaces(7)},
          {"annotation inside a line comment", "SELECT $__interval -- x /*a='b'*/", 3, "SELECT 1m " + Spaces(14)},
          {"hash comments in BigQuery style", "SELECT $__interval # $__timeFilter(x)\nFROM t", kBigQueryStyle,
           "SELECT 1m " + Spaces(18) + "\nFROM t"},
          {"hash is text without hash comments", "SELECT $__interval # x", 3, "SELECT 1m # x"},
          {"comment markers inside strings", "SELECT '-- $__interval', \"/* a */\" -- c", 3,
           "SELECT '-- 1m', \"/* a */\"" + Spaces(5)},
          {"backslash escape keeps the string open", "SELECT 'it\\'s -- no', $__interval -- yes", kBigQueryStyle,
           "SELECT 'it\\'s -- no', 1m" + Spaces(7)},
          {"without backslash escapes the quote closes", "SELECT 'it\\'s -- no', $__interval", 3,
           "SELECT 'it\\'s " + Spaces(19)},
          {"backtick identifiers", "SELECT `a--b`, $__interval FROM `p.d.t`", kBigQueryStyle,
           "SELECT `a--b`, 1m FROM `p.d.t`"},
          {"no comment style: nothing stripped", "SELECT $__interval -- $__interval_ms", 0, "SELECT 1m -- 90000"},
      },
      DefaultMacros(), Ctx());
}

// Macro names end at the first non-word byte, arguments split only on top-level commas, and nested
// macros expand inside arguments before the outer handler runs. Unknown macros stay as text, but
// known ones inside them still expand. For timeGroup the interval becomes whole seconds rounded
// half away from zero: '5m' gives 300, 1500ms gives 2, 500ms gives 1, and 400ms rounds to 0, which
// is rejected as not positive.
TEST(InterpolateTest, MacroCallsAndArguments) {
  QueryContext ctx = Ctx();
  // Only this test sets a table, which the "table and column" case needs.
  ctx.table = "events";
  // Error texts show the call as "$__name(" plus the trimmed arguments joined by ", ", so
  // "$__timeTo(a,b,c)" reads "(a, b, c)". A failure inside an argument gains an "argument N"
  // prefix from each enclosing macro. An unbalanced or unterminated argument list makes the macro
  // expand bare and leaves the rest as text.
  RunCases(
      {
          {"no prefix", "SELECT 1", 3, "SELECT 1"},
          {"timeFilter", "WHERE $__timeFilter(time)", 3,
           "WHERE time >= '2024-01-01T00:00:00Z' AND time <= '2024-01-02T00:00:00Z'"},
          {"timeFrom bare and empty", "$__timeFrom $__timeFrom()", 3, std::string(kFrom) + " " + kFrom},
          {"timeFrom and timeTo with a column", "$__timeFrom(t) AND $__timeTo( t )", 3,
           "t >= '2024-01-01T00:00:00Z' AND t <= '2024-01-02T00:00:00Z'"},
          {"interval and interval_ms", "$__interval/$__interval_ms", 3, "1m/90000"},
          {"table and column", "SELECT $__column FROM $__table", 3, "SELECT ts FROM events"},
          {"unknown macros stay", "SELECT $__unknown(a, b), $__interval, $__x", 3, "SELECT $__unknown(a, b), 1m, $__x"},
          {"known macro inside an unknown one", "$__nope($__timeFrom())", 3, std::string("$__nope(") + kFrom + ")"},
          {"empty name", "SELECT $__ + $__(x) $__interval", 3, "SELECT $__ + $__(x) 1m"},
          {"name ends at a non-word byte", "$__interval-1 $__intervalX", 3, "1m-1 $__intervalX"},
          {"commas inside parentheses and quotes", "$__timeGroup(coalesce(a, b), '5m')", 3,
           "FLOOR(UNIX_TIMESTAMP(coalesce(a, b))/300)*300"},
          {"quoted argument with comma and paren", "$__timeFilter('a,)b')", 3,
           "'a,)b' >= '2024-01-01T00:00:00Z' AND 'a,)b' <= '2024-01-02T00:00:00Z'"},
          {"doubled quotes inside an argument", "$__timeFrom('it''s, x')", 3, "'it''s, x' >= '2024-01-01T00:00:00Z'"},
          {"nested macro", "$__timeFilter($__column)", 3,
           "ts >= '2024-01-01T00:00:00Z' AND ts <= '2024-01-02T00:00:00Z'"},
          {"nested in a nested argument", "$__timeFrom(f($__timeTo(), $__interval))", 3,
           "f('2024-01-02T00:00:00Z', 1m) >= '2024-01-01T00:00:00Z'"},
          {"macro inside a string literal", "SELECT '$__interval' AS i", 3, "SELECT '1m' AS i"},
          {"unbalanced: no arguments", "SELECT $__timeFrom(a", 3, std::string("SELECT ") + kFrom + "(a"},
          {"unterminated quote: no arguments", "$__timeFrom('a)", 3, std::string(kFrom) + "('a)"},
          {"timeGroup 500ms rounds to 1", "$__timeGroup(t, 500ms)", 3, "FLOOR(UNIX_TIMESTAMP(t)/1)*1"},
          {"timeGroup 1.5s rounds half away", "$__timeGroup(t, \"1500ms\")", 3, "FLOOR(UNIX_TIMESTAMP(t)/2)*2"},
          {"timeGroup fixed-length day", "$__timeGroup(t, 1d)", 3, "FLOOR(UNIX_TIMESTAMP(t)/86400)*86400"},
          {"timeFilter without arguments", "WHERE $__timeFilter()", 3,
           "macro $__timeFilter(): $__timeFilter requires exactly 1 argument (column name), got 0", true},
          {"timeFilter with two", "$__timeFilter(a, b)", 3,
           "macro $__timeFilter(a, b): $__timeFilter requires exactly 1 argument (column name), got 2", true},
          {"timeFrom with two", "$__timeFrom(a, b)", 3,
           "macro $__timeFrom(a, b): $__timeFrom accepts at most 1 argument (column name), got 2", true},
          {"timeTo with three", "$__timeTo(a,b,c)", 3,
           "macro $__timeTo(a, b, c): $__timeTo accepts at most 1 argument (column name), got 3", true},
          {"timeGroup one argument", "$__timeGroup(t)", 3,
           "macro $__timeGroup(t): requires 2 arguments (column, interval), got 1", true},
          {"timeGroup empty column", "$__timeGroup( , 5m)", 3,
           "macro $__timeGroup(, 5m): requires a column expression, got an empty first argument", true},
          {"timeGroup bad interval", "$__timeGroup(t, 5x)", 3,
           "macro $__timeGroup(t, 5x): invalid interval \"5x\": unknown unit \"x\" in duration \"5x\"", true},
          {"timeGroup below half a second", "$__timeGroup(t, 400ms)", 3,
           "macro $__timeGroup(t, 400ms): interval must be positive, got \"400ms\"", true},
          {"error inside a nested argument", "$__timeFrom($__timeFilter())", 3,
           "macro $__timeFrom argument 1: macro $__timeFilter(): $__timeFilter requires exactly 1 argument "
           "(column name), got 0",
           true},
          {"error after a good macro", "$__interval $__timeGroup(t)", 3,
           "macro $__timeGroup(t): requires 2 arguments (column, interval), got 1", true},
      },
      DefaultMacros(), ctx);
}

// Ctx() carries no table and the column is cleared here, so both macros fail rather than expand to
// empty text.
TEST(InterpolateTest, TableAndColumnNeedTheContext) {
  QueryContext ctx = Ctx();
  ctx.column.clear();
  RunCases({{"table", "$__table", 3, "macro $__table(): $__table: no table name in query context", true},
            {"column", "$__column", 3, "macro $__column(): $__column: no column name in query context", true}},
           DefaultMacros(), ctx);
}

// Neither an empty macro map nor an empty prefix alters the text: the unbalanced parenthesis and
// the line comment both come back as given, with no error.
TEST(InterpolateTest, EmptyMapOrPrefixLeavesTextAlone) {
  const std::string sql = "SELECT $__timeFilter( -- x";
  EXPECT_EQ(Interpolate(sql, {}, MacroOptions{}, Ctx()).first, sql);
  MacroOptions no_prefix;
  no_prefix.prefix.clear();
  auto [out, err] = Interpolate(sql, DefaultMacros(), no_prefix, Ctx());
  EXPECT_EQ(out, sql);
  EXPECT_TRUE(err.ok());
}

// Names in zero_arg never take an argument list, so "(5)" after $__interval stays as text, while
// timeFrom still consumes its "(t)".
TEST(InterpolateTest, ZeroArgumentMacrosLeaveParenthesesAsText) {
  MacroOptions options;
  options.zero_arg = {"interval"};
  auto [out, err] = Interpolate("$__interval(5) $__timeFrom(t)", DefaultMacros(), options, Ctx());
  ASSERT_TRUE(err.ok()) << err.str();
  EXPECT_EQ(out, "1m(5) t >= '2024-01-01T00:00:00Z'");
}

// Macro n wraps its first argument in parentheses, or yields 0 when called bare, so the output
// shows how many levels expanded.
MacroMap IdentityMacros() {
  MacroMap m;
  m["n"] = [](const QueryContext&, const std::vector<std::string>& args) -> Result<std::string> {
    return args.empty() ? std::string("0") : "(" + args[0] + ")";
  };
  return m;
}

// Nest(2) is "$__n($__n(x))": levels calls wrapped around x.
std::string Nest(int levels) {
  std::string sql;
  for (int i = 0; i < levels; ++i) sql += "$__n(";
  sql += "x";
  for (int i = 0; i < levels; ++i) sql += ")";
  return sql;
}

TEST(InterpolateTest, NestingLimit) {
  // 129 macros are 128 levels of nesting below the outermost call.
  auto [ok, ok_err] = Interpolate(Nest(129), IdentityMacros(), MacroOptions{}, Ctx());
  ASSERT_TRUE(ok_err.ok()) << ok_err.str().substr(0, 200);
  EXPECT_EQ(ok, std::string(129, '(') + "x" + std::string(129, ')'));

  // One more call nests 129 levels deep.
  const std::string deep = Nest(130);
  // On the way out the error is wrapped once per enclosing call, which gives 129 "argument 1"
  // prefixes ahead of the limit message.
  auto [out, err] = Interpolate(deep, IdentityMacros(), MacroOptions{}, Ctx());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(out, deep);
  std::string want;
  for (int i = 0; i < 129; ++i) want += "macro $__n argument 1: ";
  want += "macro nesting exceeds 128 levels";
  EXPECT_EQ(err.str(), want);
}

// The default cap is 16777216 bytes (2^24); forty doublings of even a one-byte column pass it, so
// expansion has to stop partway and return the input unchanged.
TEST(InterpolateTest, RepeatedArgumentsCannotExhaustMemory) {
  // timeFilter writes its column twice: every level doubles the text.
  std::string sql = "x";
  for (int i = 0; i < 40; ++i) sql = "$__timeFilter(" + sql + ")";
  auto [out, err] = Interpolate(sql, DefaultMacros(), MacroOptions{}, Ctx());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(out, sql);
  EXPECT_TRUE(err.str().ends_with("macro expansion exceeds 16777216 bytes")) << err.str().substr(0, 300);

  // With max_length 100, the inner call alone yields 59 bytes: two 27-byte comparisons joined by "
  // AND ". The outer call writes that column twice and passes the cap. This message carries no
  // "macro ..." prefix, unlike handler errors.
  MacroOptions small;
  small.max_length = 100;
  auto [out2, err2] = Interpolate("$__timeFilter($__timeFilter(a))", DefaultMacros(), small, Ctx());
  ASSERT_FALSE(err2.ok());
  EXPECT_EQ(err2.str(), "macro expansion exceeds 100 bytes");
}

// Handler failures of every kind come back as errors instead of escaping Interpolate. A thrown
// std::exception reports its what(), any other thrown value reports "unknown exception", and a
// null handler reports bad_function_call. A returned failure keeps its own text after the call
// prefix.
TEST(InterpolateTest, HandlerErrorsAndCrashes) {
  const Error cause = Error::New("no such thing");
  MacroMap m;
  m["boom"] = [](const QueryContext&, const std::vector<std::string>&) -> Result<std::string> {
    throw std::runtime_error("kaput");
  };
  m["odd"] = [](const QueryContext&, const std::vector<std::string>&) -> Result<std::string> { throw 42; };
  m["fail"] = [cause](const QueryContext&, const std::vector<std::string>&) -> Result<std::string> {
    return Fail(cause);
  };
  m["none"] = nullptr;
  RunCases({{"throws", "SELECT $__boom(x, 'y')", 3, "macro $__boom(x, 'y'): handler panicked: kaput", true},
            {"throws a non-exception", "$__odd", 3, "macro $__odd(): handler panicked: unknown exception", true},
            {"empty handler", "$__none", 3, "macro $__none(): handler panicked: bad_function_call", true},
            {"plain failure", "$__fail(a)", 3, "macro $__fail(a): no such thing", true}},
           m, Ctx());
  auto [out, err] = Interpolate("$__fail(a)", m, MacroOptions{}, Ctx());
  EXPECT_TRUE(Is(err, cause)) << "the handler's error stays in the chain";
}

TEST(StripCommentsTest, KeepsEveryBytePosition) {
  struct C {
    std::string in;
    CommentStyle style;
    std::string want;
  } cases[] = {
      {"a -- b\nc", kDashComments, "a     \nc"},
      {"a -- b\r\nc", kDashComments, "a     \r\nc"},
      {"a - b -c", kDashComments, "a - b -c"},
      {"a /* b */ c", kBlockComments, "a " + Spaces(7) + " c"},
      {"a /* b", kBlockComments, "a " + Spaces(4)},
      {"a /*/ b */c", kBlockComments, "a " + Spaces(8) + "c"},
      {"a /* x /* y */ z */ b", kBlockComments, "a " + Spaces(12) + " z */ b"},
      {"a /* x /* y */ z */ b", kNestedBlockComments, "a " + Spaces(17) + " b"},
      {"a /* x /* y */ z", kNestedBlockComments, "a " + Spaces(14)},
      {"a # b\nc", kHashComments, "a    \nc"},
      {"a # b\nc", kDashComments, "a # b\nc"},
      {"a // b\nc / d", kSlashComments, "a     \nc / d"},
      {"a // b", kBlockComments, "a // b"},
      {"-- h\xC3\xA9llo", kDashComments, Spaces(9)},
      {"'--x' \"/*y*/\" -- z", 3, "'--x' \"/*y*/\"" + Spaces(5)},
      {"'it''s -- a' -- b", 3, "'it''s -- a'" + Spaces(5)},
      {"'a\\' -- b' -- c", 3 | kBackslashEscapes, "'a\\' -- b'" + Spaces(5)},
      {"'a\\' -- b' -- c", 3, "'a\\' " + Spaces(10)},
      {"'unterminated -- x", 3, "'unterminated -- x"},
      {"`a``--b` -- c", 3 | kBacktickQuoting, "`a``--b`" + Spaces(5)},
      {"`a` -- c", 3, "`a` " + Spaces(4)},
      {"[a]]--b] -- c", 3 | kBracketQuoting, "[a]]--b]" + Spaces(5)},
      {"$$ -- x $$ -- y", 3 | kDollarQuoting, "$$ -- x $$" + Spaces(5)},
      {"$q_1$ -- $q_1$ -- y", 3 | kDollarQuoting, "$q_1$ -- $q_1$" + Spaces(5)},
      {"$a -- b", 3 | kDollarQuoting, "$a " + Spaces(4)},
      {"$q$ -- x", 3 | kDollarQuoting, "$q$ " + Spaces(4)},
      {"$q$ -- x", 3, "$q$ " + Spaces(4)},
      {"a -- b /* c", 0, "a -- b /* c"},
      {"a -- b", kBacktickQuoting | kBackslashEscapes, "a -- b"},
  };
  for (const auto& c : cases) {
    const std::string got = StripComments(c.in, c.style);
    EXPECT_EQ(got, c.want) << c.in << " style " << c.style;
    EXPECT_EQ(got.size(), c.in.size());
  }
}

TEST(SplitTrailingSQLCommenterTest, OnlyAnnotationsOutsideLineComments) {
  struct C {
    std::string in;
    CommentStyle style;
    size_t body;  // length of the body; the rest is the trailer
  } cases[] = {
      {"SELECT 1 /*a='b'*/", 3, 9},
      {"SELECT 1 /*a='b'*/ ;\t; \r\n", 3, 9},
      {"SELECT 1 /* a='x\\'y' , b%2F.c-d_e='' */", 3, 9},
      {"SELECT 1 /*a='b''*/", 3, 19},  // unbalanced value quotes
      {"SELECT 1 /*a='b',*/", 3, 19},
      {"SELECT 1 /*a=b*/", 3, 16},
      {"SELECT 1 /* plain */", 3, 20},
      {"SELECT 1 /**/", 3, 13},
      {"SELECT 1 /*/", 3, 12},
      {"SELECT 1 /*a='b'*/ x", 3, 20},
      {"SELECT /* x */ a='b' */", 3, 23},  // the comment would contain */
      {"/*a='*/'*/", 3, 10},
      {"SELECT 1 -- /*a='b'*/", 3, 21},
      {"SELECT 1 -- c\n/*a='b'*/", 3, 14},
      {"SELECT 1 # /*a='b'*/", 0xa7, 20},
      {"SELECT 1 # /*a='b'*/", 3, 11},
      {"SELECT 1 // /*a='b'*/", 3 | kSlashComments, 21},
      {"/*a='b'*/", 3, 0},
  };
  for (const auto& c : cases) {
    auto [body, trailer] = SplitTrailingSQLCommenter(c.in, c.style);
    EXPECT_EQ(body.size(), c.body) << c.in;
    EXPECT_EQ(std::string(body) + std::string(trailer), c.in);
  }
}

// FindClosingParen takes the index of an opening parenthesis and returns the index of its match.
// In "f(a, ')', (b)) x" the quoted ')' at 6 and the pair at 10 to 12 are skipped, giving 13.
// Reaching the end, even inside an open quote, is an error.
TEST(MacroArgumentsTest, FindClosingParenAndParseArgs) {
  using macro_detail::FindClosingParen;
  using macro_detail::ParseArgs;
  EXPECT_EQ(FindClosingParen("f(a, ')', (b)) x", 1).value(), 13u);
  EXPECT_EQ(FindClosingParen("f('it''s)')", 1).value(), 10u);
  EXPECT_EQ(FindClosingParen("f(a, \"(\")", 1).value(), 8u);
  EXPECT_EQ(FindClosingParen("f(a", 1).error().str(), "unbalanced parentheses");
  EXPECT_EQ(FindClosingParen("f('a)", 1).error().str(), "unbalanced parentheses");

  // ParseArgs trims each argument and splits only on commas outside parentheses and quotes. Blank
  // input gives no arguments, but each side of a comma counts, so "," gives two empty ones. A
  // stray ')' is reported at its offset after the leading blanks are trimmed: index 1 in "a)b".
  struct C {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  \n ", {}},
      {" a ", {"a"}},
      {"a, (b, c), 'd,e', \"f\"\"g,\"", {"a", "(b, c)", "'d,e'", "\"f\"\"g,\""}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"f(g(1, 2), 3) , x", {"f(g(1, 2), 3)", "x"}},
  };
  for (const auto& c : cases) {
    auto got = ParseArgs(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_EQ(ParseArgs("  a)b").error().str(), "unexpected ')' at position 1");
  EXPECT_EQ(ParseArgs("(a").error().str(), "unbalanced parentheses in arguments");
}

// Handlers are called straight from the map, with no parsing, so the argument vector is exactly as
// given.
TEST(DefaultMacrosTest, DirectCalls) {
  const MacroMap m = DefaultMacros();
  const QueryContext ctx = Ctx();
  // One empty argument counts as none for timeFrom and timeTo.
  EXPECT_EQ(m.at("timeFrom")(ctx, {""}).value(), kFrom);
  EXPECT_EQ(m.at("timeTo")(ctx, {""}).value(), "'2024-01-02T00:00:00Z'");
  EXPECT_EQ(m.at("timeFilter")(ctx, {""}).error().str(),
            "$__timeFilter requires exactly 1 argument (column name), got 1");
  // Whole seconds, zone Z, fractions dropped (also before the epoch).
  EXPECT_EQ(FormatMacroTime(At(2024, 1, 2, 3, 4, 5) + 789ms), "2024-01-02T03:04:05Z");
  // Half a second before the epoch still prints 23:59:59, so fractions go to the earlier second
  // rather than toward zero.
  EXPECT_EQ(FormatMacroTime(At(1969, 12, 31, 23, 59, 59) + 500ms), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace vbq::sql
