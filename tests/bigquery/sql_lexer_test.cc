// The SQL lexer: every quoting and comment form, keywords where they are
// and are not keywords, and paths written every way BigQuery accepts.
#include "bigquery/sql_lexer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vbq::bigquery::sqllex {
namespace {

// One letter per kind, then the token's text: "K:SELECT I:a".
std::string Render(std::string_view sql, LexOptions options = {}) {
  auto tokens = Lex(sql, options);
  if (!tokens) return "error: " + std::string(tokens.error().message());
  std::string out;
  for (const Token& t : *tokens) {
    static constexpr char kLetter[] = {'I', 'Q', 'K', 'S', 'B', 'N', 'P', 'C', 'O'};
    if (!out.empty()) out += ' ';
    out += fmt::format("{}:{}", kLetter[static_cast<int>(t.kind)], t.text);
  }
  return out;
}

TEST(Lex, TokensOfEveryForm) {
  struct Case {
    std::string sql;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SELECT a FROM t", "K:SELECT I:a K:FROM I:t"},
      {"select Model, information_schema", "K:select I:Model O:, I:information_schema"},
      // Strings: every quote and prefix; keywords inside are text.
      {"'ORDER BY'", "S:'ORDER BY'"},
      {R"("it's")", R"(S:"it's")"},
      {R"('a\'b' x)", R"(S:'a\'b' I:x)"},
      {"'''a ' '' b''' x", "S:'''a ' '' b''' I:x"},
      {"\"\"\"multi\nline \"\" \"\"\" x", "S:\"\"\"multi\nline \"\" \"\"\" I:x"},
      {R"(r'\d+' R"a\"b")", R"(S:r'\d+' S:R"a\"b")"},
      {"b'x' B\"y\" rb'\\z' BR'''w''' Rb\"\"\"v\"\"\"", "B:b'x' B:B\"y\" B:rb'\\z' B:BR'''w''' B:Rb\"\"\"v\"\"\""},
      {"br 'x'", "I:br S:'x'"},
      {"xr'a'", "I:xr S:'a'"},
      // Comments are dropped, or kept when asked.
      {"a -- ORDER BY\nb # x\nc /* d\n e */ f", "I:a I:b I:c I:f"},
      {"a--x\nb", "I:a I:b"},
      {"a - -1", "I:a O:- O:- N:1"},
      // Backquoted names: dots, dashes, keywords and escapes inside.
      {"`my-proj.ds.t`", "Q:my-proj.ds.t"},
      {"`select` `a\\`b`", "Q:select Q:a\\`b"},
      // After a dot a reserved word is a name.
      {"t.order, t.by", "I:t O:. I:order O:, I:t O:. I:by"},
      // Numbers, and digits after a path's dot.
      {"1 1.5 .5 1e10 2.5E-3 0x1F 1.", "N:1 N:1.5 N:.5 N:1e10 N:2.5E-3 N:0x1F N:1."},
      {"ds.2024_t x.5", "I:ds O:. I:2024_t I:x O:. I:5"},
      {"my-proj-1.ds.t", "I:my O:- I:proj O:- N:1 O:. I:ds O:. I:t"},
      // Parameters and operators.
      {"@p @@dataset_id ? a<=b<>c!=d||e=>f", "P:@p P:@@dataset_id P:? I:a O:<= I:b O:<> I:c O:!= I:d O:|| I:e O:=> I:f"},
      {"f(a)[OFFSET(0)];", "I:f O:( I:a O:) O:[ I:OFFSET O:( N:0 O:) O:] O:;"},
      // What cannot be read.
      {"'open", "error: unterminated string literal at offset 0"},
      {"'a\nb'", "error: string literal spans lines at offset 0"},
      {"'''open ''", "error: unterminated string literal at offset 0"},
      {"`open", "error: unterminated quoted identifier at offset 0"},
      {"``", "error: empty quoted identifier at offset 0"},
      {"a /* open", "error: unterminated comment at offset 2"},
      {"a $b", "error: unexpected character at offset 2"},
      {"'\\", "error: unterminated string literal at offset 0"},
      {"SELECT \xc3\xa9", "error: unexpected character at offset 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.sql), c.want) << c.sql;
  EXPECT_EQ(Render("a -- x\nb /* y */", {.keep_comments = true}), "I:a C:-- x I:b C:/* y */");
}

TEST(PathAt, SplitsEveryWayOfWritingAPath) {
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"p3.d3.INFORMATION_SCHEMA.TABLES", {"p3", "d3", "INFORMATION_SCHEMA", "TABLES"}},
      {"`p3.d3.INFORMATION_SCHEMA.TABLES`", {"p3", "d3", "INFORMATION_SCHEMA", "TABLES"}},
      {"`p3`.`d3`.INFORMATION_SCHEMA.`TABLES`", {"p3", "d3", "INFORMATION_SCHEMA", "TABLES"}},
      {"`p3.d3`.information_schema.tables", {"p3", "d3", "information_schema", "tables"}},
      {"`p3`.`region-us`.INFORMATION_SCHEMA.JOBS", {"p3", "region-us", "INFORMATION_SCHEMA", "JOBS"}},
      {"region-us.INFORMATION_SCHEMA.JOBS_BY_ORGANIZATION",
       {"region-us", "INFORMATION_SCHEMA", "JOBS_BY_ORGANIZATION"}},
      {"my-proj-1.ds.t", {"my-proj-1", "ds", "t"}},
      {"p . d . t", {"p", "d", "t"}},
      {"d.2024_t", {"d", "2024_t"}},
      {"`example.com:p4.d4.t`", {"example.com:p4", "d4", "t"}},
      {"`example.com:p4`.d4.INFORMATION_SCHEMA.TABLES", {"example.com:p4", "d4", "INFORMATION_SCHEMA", "TABLES"}},
      {"p.d.t_* ", {"p", "d", "t_"}},
      {"a - b", {"a"}},
      {"x.select.from", {"x", "select", "from"}},
      // Escapes in backquoted names are decoded, an escaped dot splits.
      {R"(`p3\x2ed3`.`\x49NFORMATION\137SCHEMA`.`\u0054ABLES`)", {"p3", "d3", "INFORMATION_SCHEMA", "TABLES"}},
      {R"(`a\`b`)", {"a`b"}},
  };
  for (const auto& c : cases) {
    auto tokens = Lex(c.sql);
    ASSERT_TRUE(tokens) << c.sql;
    auto path = PathAt(*tokens, 0);
    ASSERT_TRUE(path) << c.sql;
    EXPECT_EQ(path->parts, c.want) << c.sql;
  }
  for (const char* bad : {R"(`a\qb`)", R"(`a\x4`)", R"(`\uD800`)", R"(`\400`)"}) {
    auto lexed = Lex(bad);
    ASSERT_TRUE(lexed) << bad;
    EXPECT_TRUE(PathAt(*lexed, 0)->bad_escape) << bad;
  }
  auto tokens = Lex("SELECT 1");
  EXPECT_FALSE(PathAt(*tokens, 0));
  EXPECT_FALSE(PathAt(*tokens, 1));
}

TEST(SortsRows, FindsOrderByWhateverLiesBetween) {
  const struct {
    std::string sql;
    bool sorts;
  } cases[] = {
      {"SELECT n FROM t ORDER BY n", true},
      {"select n from t order\n\tby n", true},
      {"SELECT n FROM t ORDER/*x*/BY n", true},
      {"SELECT n FROM t ORDER -- c\n BY n", true},
      {"SELECT n FROM t ORDER # c\nBY n", true},
      {"SELECT ROW_NUMBER() OVER (ORDER BY n) FROM t", true},
      {"SELECT 'ORDER BY' FROM t", false},
      {"SELECT n FROM t -- ORDER BY n", false},
      {"SELECT `order` AS `by` FROM t", false},
      {"SELECT t.order FROM t", false},
      {"SELECT recorder, by_day FROM t", false},
      {"SELECT 'unterminated FROM t", true},  // unreadable: one stream, in order
  };
  for (const auto& c : cases) EXPECT_EQ(SortsRows(c.sql), c.sorts) << c.sql;
}

TEST(Lex, RefusesTextsLargerThanAnyStatement) {
  EXPECT_FALSE(Lex(std::string(kMaxLexBytes + 1, ' ')));
  EXPECT_TRUE(Lex(std::string(1 << 20, ' ')));
}

}  // namespace
}  // namespace vbq::bigquery::sqllex
