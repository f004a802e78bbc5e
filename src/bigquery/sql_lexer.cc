/*
 * Splits a BigQuery SQL statement into tokens and offers helpers that work over the token list.
 * Lexer walks the input once with a cursor and picks each token's kind from the current character.
 * For dots, digits and string prefixes it also looks back at the tokens already emitted, so the
 * order of its branches decides how ambiguous input is read. Each Token records its kind, its
 * text, its byte offset and its length. PathAt rebuilds dotted, dashed and quoted table names from
 * the tokens, Unescape decodes escapes inside quoted names, and SortsRows reports whether a
 * statement contains ORDER BY.
 */
#include "bigquery/sql_lexer.h"

#include <algorithm>

namespace vbq::bigquery::sqllex {
namespace {

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// ASCII only; any other byte comes back unchanged.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Sorted, for binary search.
constexpr std::string_view kReserved[] = {
    "ALL",       "AND",        "ANY",       "ARRAY",     "AS",        "ASC",        "ASSERT_ROWS_MODIFIED",
    "AT",        "BETWEEN",    "BY",        "CASE",      "CAST",      "COLLATE",    "CONTAINS",
    "CREATE",    "CROSS",      "CUBE",      "CURRENT",   "DEFAULT",   "DEFINE",     "DESC",
    "DISTINCT",  "ELSE",       "END",       "ENUM",      "ESCAPE",    "EXCEPT",     "EXCLUDE",
    "EXISTS",    "EXTRACT",    "FALSE",     "FETCH",     "FOLLOWING", "FOR",        "FROM",
    "FULL",      "GROUP",      "GROUPING",  "GROUPS",    "HASH",      "HAVING",     "IF",
    "IGNORE",    "IN",         "INNER",     "INTERSECT", "INTERVAL",  "INTO",       "IS",
    "JOIN",      "LATERAL",    "LEFT",      "LIKE",      "LIMIT",     "LOOKUP",     "MERGE",
    "NATURAL",   "NEW",        "NO",        "NOT",       "NULL",      "NULLS",      "OF",
    "ON",        "OR",         "ORDER",     "OUTER",     "OVER",      "PARTITION",  "PRECEDING",
    "PROTO",     "QUALIFY",    "RANGE",     "RECURSIVE", "RESPECT",   "RIGHT",      "ROLLUP",
    "ROWS",      "SELECT",     "SET",       "SOME",      "STRUCT",    "TABLESAMPLE", "THEN",
    "TO",        "TREAT",      "TRUE",      "UNBOUNDED", "UNION",     "UNNEST",     "USING",
    "WHEN",      "WHERE",      "WINDOW",    "WITH",      "WITHIN",
};

// Single use: Run advances i_ and moves out_ away, so Lex builds a fresh Lexer for each call.
class Lexer {
 public:
  Lexer(std::string_view sql, LexOptions options) : sql_(sql), options_(options) {}

  Result<std::vector<Token>> Run() {
    // Checked before reserving, so an oversized statement allocates nothing.
    if (sql_.size() > kMaxLexBytes) return Failf("the statement is larger than {} bytes", kMaxLexBytes);
    // Estimates about one token per four bytes to limit reallocation.
    out_.reserve(sql_.size() / 4 + 1);
    while (i_ < sql_.size()) {
      const char c = sql_[i_];
      if (IsSpace(c)) {
        ++i_;
      } else if (c == '#' || (c == '-' && Peek(1) == '-')) {
        // Line comments run up to, but not including, the line break, which the space branch then
        // skips. They are tried before Operator so that "--" isn't read as two minus signs.
        size_t start = i_;
        while (i_ < sql_.size() && sql_[i_] != '\n' && sql_[i_] != '\r') ++i_;
        Comment(start);
      } else if (c == '/' && Peek(1) == '*') {
        size_t end = sql_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return Where("unterminated comment", i_);
        size_t start = i_;
        i_ = end + 2;
        Comment(start);
      } else if (size_t prefix = StringPrefix(); prefix != std::string_view::npos) {
        VBQ_RETURN_IF_ERROR(String(prefix));
      } else if (c == '`') {
        VBQ_RETURN_IF_ERROR(QuotedIdentifier());
      } else if (IsIdentStart(c) || (IsDigit(c) && AfterPathDot())) {
        Word();
      } else if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)) && !AfterValue())) {
        Number();
      } else if (c == '@') {
        // Accepts @name and @@name; the token text keeps the at-signs.
        size_t start = i_++;
        if (Peek(0) == '@') ++i_;
        if (!IsIdentStart(Peek(0))) return Where("a parameter name must follow @", start);
        while (i_ < sql_.size() && IsIdentChar(sql_[i_])) ++i_;
        Emit(TokenKind::kParameter, start, i_);
      } else if (c == '?') {
        // A positional parameter is a single character.
        Emit(TokenKind::kParameter, i_, i_ + 1);
        ++i_;
      } else {
        VBQ_RETURN_IF_ERROR(Operator());
      }
    }
    return std::move(out_);
  }

 private:
  // Returns '\0' past the end, so lookahead needs no separate bounds check.
  char Peek(size_t ahead) const { return i_ + ahead < sql_.size() ? sql_[i_ + ahead] : '\0'; }

  Failure Where(std::string_view what, size_t at) const { return Failf("{} at offset {}", what, at); }

  void Emit(TokenKind kind, size_t start, size_t end) {
    // offset is start's byte position; text and length both span start to end.
    out_.push_back({kind, sql_.substr(start, end - start), start, end - start});
  }

  void Comment(size_t start) {
    // Dropped comments emit nothing, so the look-back helpers see the token before the comment.
    if (options_.keep_comments) Emit(TokenKind::kComment, start, i_);
  }

  const Token* Last() const { return out_.empty() ? nullptr : &out_.back(); }

  // The previous token is a dot that follows a name without a blank: the
  // next part of a path, which may start with a digit (dataset.2024_t).
  bool AfterPathDot() const {
    // Needs a name and then a dot, and the dot must be directly before i_, so in "ds. 2024" the
    // 2024 stays a number.
    if (out_.size() < 2) return false;
    const Token& dot = out_.back();
    const Token& name = out_[out_.size() - 2];
    return IsOperator(dot, ".") && dot.offset + 1 == i_ &&
           (name.kind == TokenKind::kIdentifier || name.kind == TokenKind::kQuotedIdentifier);
  }

  // A value ends just before: a dot here is a member access, not a number.
  bool AfterValue() const {
    const Token* t = Last();
    if (t == nullptr) return false;
    return t->kind == TokenKind::kIdentifier || t->kind == TokenKind::kQuotedIdentifier || IsOperator(*t, ")") ||
           IsOperator(*t, "]");
  }

  // The length of a string prefix (0 for none) when a string literal starts
  // here, else npos.
  size_t StringPrefix() const {
    auto quote = [](char c) { return c == '\'' || c == '"'; };
    const char c = Upper(Peek(0));
    // A bare quote gives a prefix length of 0.
    if (quote(Peek(0))) return 0;
    if (c != 'R' && c != 'B') return std::string_view::npos;
    // The prefix is a word of its own: in "xr'a'" no string starts at r.
    if (const Token* t = Last(); t != nullptr && t->offset + t->length == i_ &&
                                 (t->kind == TokenKind::kIdentifier || t->kind == TokenKind::kKeyword)) {
      return std::string_view::npos;
    }
    // r'a' gives 1, and Rb"x" or bR'x' give 2; "rx'a'" gives npos, so the r is read as part of a
    // word.
    if (quote(Peek(1))) return 1;
    const char d = Upper(Peek(1));
    if (((c == 'R' && d == 'B') || (c == 'B' && d == 'R')) && quote(Peek(2))) return 2;
    return std::string_view::npos;
  }

  Error String(size_t prefix) {
    const size_t start = i_;
    bool bytes = false;
    // Any B in the prefix makes a bytes literal, so both b'..' and rb'..' give kBytes.
    for (size_t k = 0; k < prefix; ++k) bytes = bytes || Upper(sql_[i_ + k]) == 'B';
    i_ += prefix;
    const char q = sql_[i_];
    // Three matching quotes open a triple-quoted literal, which may span lines and closes only at
    // three quotes: '''''' is an empty triple-quoted string, and '' is an empty single-quoted one.
    const bool triple = Peek(1) == q && Peek(2) == q;
    i_ += triple ? 3 : 1;
    while (true) {
      if (i_ >= sql_.size()) return Where("unterminated string literal", start);
      const char c = sql_[i_];
      // A backslash skips the next character, in raw strings too, so \' never closes a literal; a
      // backslash at the very end leaves it unterminated.
      if (c == '\\') {
        if (i_ + 1 >= sql_.size()) return Where("unterminated string literal", start);
        i_ += 2;
        continue;
      }
      if (!triple && (c == '\n' || c == '\r')) return Where("string literal spans lines", start);
      if (c == q && (!triple || (Peek(1) == q && Peek(2) == q))) {
        i_ += triple ? 3 : 1;
        break;
      }
      ++i_;
    }
    // The token text keeps the prefix and quotes, and escapes are not decoded here.
    Emit(bytes ? TokenKind::kBytes : TokenKind::kString, start, i_);
    return {};
  }

  Error QuotedIdentifier() {
    const size_t start = i_++;
    while (true) {
      if (i_ >= sql_.size()) return Where("unterminated quoted identifier", start);
      const char c = sql_[i_];
      if (c == '\\') {
        if (i_ + 1 >= sql_.size()) return Where("unterminated quoted identifier", start);
        i_ += 2;
        continue;
      }
      if (c == '\n' || c == '\r') return Where("quoted identifier spans lines", start);
      if (c == '`') break;
      ++i_;
    }
    // Rejects an empty pair of backticks.
    if (i_ == start + 1) return Where("empty quoted identifier", start);
    ++i_;
    // text leaves out the backticks but length counts them, so offset + length still ends after
    // the closing backtick, which Adjacent depends on.
    out_.push_back({TokenKind::kQuotedIdentifier, sql_.substr(start + 1, i_ - start - 2), start, i_ - start});
    return {};
  }

  void Word() {
    const size_t start = i_;
    while (i_ < sql_.size() && IsIdentChar(sql_[i_])) ++i_;
    const std::string_view word = sql_.substr(start, i_ - start);
    // After a dot even a reserved word names a member or a path part.
    const Token* t = Last();
    // t.select and t.order are read as identifiers, which keeps member names and path parts out of
    // keyword checks such as SortsRows.
    const bool after_dot = t != nullptr && IsOperator(*t, ".");
    Emit(!after_dot && IsReservedKeyword(word) ? TokenKind::kKeyword : TokenKind::kIdentifier, start, i_);
  }

  void Number() {
    const size_t start = i_;
    // 0x needs a hex digit after it; "0x" alone is read as the number 0 followed by the word x.
    if (Peek(0) == '0' && (Peek(1) == 'x' || Peek(1) == 'X') && IsHexDigit(Peek(2))) {
      i_ += 2;
      while (i_ < sql_.size() && IsHexDigit(sql_[i_])) ++i_;
      Emit(TokenKind::kNumber, start, i_);
      return;
    }
    while (i_ < sql_.size() && IsDigit(sql_[i_])) ++i_;
    // A dot before a name is a path's ("my-proj-1.dataset"), not a fraction's.
    if (Peek(0) == '.' && !IsIdentStart(Peek(1))) {
      // So 1.5 and 1. are numbers, while 1.e5 stops at 1 and leaves the dot to Operator.
      ++i_;
      while (i_ < sql_.size() && IsDigit(sql_[i_])) ++i_;
    }
    if ((Peek(0) == 'e' || Peek(0) == 'E') &&
        (IsDigit(Peek(1)) || ((Peek(1) == '+' || Peek(1) == '-') && IsDigit(Peek(2))))) {
      // Consumes the e together with its sign or first digit: in 1e+5 this step reads "e+" and the
      // loop reads 5. A bare "1e" stops before the e.
      i_ += 2;
      while (i_ < sql_.size() && IsDigit(sql_[i_])) ++i_;
    }
    Emit(TokenKind::kNumber, start, i_);
  }

  Error Operator() {
    // Two-character operators are tried first, so "<=" isn't split into "<" and "=".
    static constexpr std::string_view kTwo[] = {"<=", ">=", "<>", "!=", "||", "<<", ">>", "=>", "->"};
    for (std::string_view two : kTwo) {
      if (sql_.substr(i_, 2) == two) {
        Emit(TokenKind::kOperator, i_, i_ + 2);
        i_ += 2;
        return {};
      }
    }
    static constexpr std::string_view kOne = "()[]{},.;=<>+-*/%&|^~:!";
    // Any byte not listed here, non-ASCII included, fails with its offset.
    if (kOne.find(sql_[i_]) == std::string_view::npos) return Where("unexpected character", i_);
    Emit(TokenKind::kOperator, i_, i_ + 1);
    ++i_;
    return {};
  }

  std::string_view sql_;
  LexOptions options_;
  size_t i_ = 0;
  std::vector<Token> out_;
};

// True when b starts exactly where a ends, with nothing in between.
bool Adjacent(const Token& a, const Token& b) { return a.offset + a.length == b.offset; }

// Returns -1 for a non-hex character, which the caller's base check rejects.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard UTF-8 in one to four bytes; U+00E9 becomes C3 A9. Its only caller passes values up to
// 0x10FFFF outside the surrogate range.
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The escape sequences of BigQuery strings and quoted names: \a \b \f \n
// \r \t \v \\ \? \" \' \` \ooo \xhh \uhhhh \Uhhhhhhhh. nullopt for any other.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // A backslash at the very end makes the whole text invalid.
    if (++i >= s.size()) return std::nullopt;
    const char c = s[i];
    static constexpr std::string_view kFrom = "abfnrtv\\?\"'`";
    static constexpr std::string_view kTo = "\a\b\f\n\r\t\v\\?\"'`";
    if (size_t k = kFrom.find(c); k != std::string_view::npos) {
      out += kTo[k];
      continue;
    }
    // n digits: octal ones start at the escape's letter, others after it.
    auto digits = [&](size_t n, int base) -> std::optional<uint32_t> {
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        // Octal digits are read starting at the escape's letter, so \101 reads 1, 0, 1, which is
        // 65 ('A').
        const size_t at = base == 8 ? i + k : i + 1 + k;
        if (at >= s.size()) return std::nullopt;
        int d = HexValue(s[at]);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
      }
      return v;
    };
    std::optional<uint32_t> v;
    if (c >= '0' && c <= '7') {
      v = digits(3, 8);
      // Three octal digits can reach 0777 = 511, which doesn't fit a byte, so such values are
      // rejected.
      if (!v || *v > 0xFF) return std::nullopt;
      out += static_cast<char>(*v);
      // i stays on the last digit consumed and the loop's ++i steps past it. Octal digits start at
      // c itself, so +2 covers all three; \x digits start after the x, so +2 lands on the second
      // one.
      i += 2;
    } else if (c == 'x' || c == 'X') {
      v = digits(2, 16);
      if (!v) return std::nullopt;
      out += static_cast<char>(*v);
      i += 2;
    } else if (c == 'u' || c == 'U') {
      const size_t n = c == 'u' ? 4 : 8;
      v = digits(n, 16);
      if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      AppendUtf8(*v, out);
      i += n;
    } else {
      // Any other escaped character, such as \q, makes the whole text invalid.
      return std::nullopt;
    }
  }
  return out;
}

// Keeps empty pieces: "a..b" gives a, "", and b. A text with no dot is added whole, and an empty
// text adds one empty part.
void SplitInto(std::string_view text, std::vector<std::string>& parts) {
  size_t from = 0;
  for (size_t dot; (dot = text.find('.', from)) != std::string_view::npos; from = dot + 1) {
    parts.emplace_back(text.substr(from, dot - from));
  }
  parts.emplace_back(text.substr(from));
}

}  // namespace

// Fails on a statement longer than kMaxLexBytes or on a bad literal, comment or character; every
// error except the length one names a byte offset.
Result<std::vector<Token>> Lex(std::string_view sql, LexOptions options) { return Lexer(sql, options).Run(); }

// Only a is upper-cased, so b must already be upper case: EqualsUpper("Order", "ORDER") is true,
// but EqualsUpper("ORDER", "order") is false.
bool EqualsUpper(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != b[i]) return false;
  }
  return true;
}

bool EndsWithUpper(std::string_view a, std::string_view suffix) {
  return a.size() >= suffix.size() && EqualsUpper(a.substr(a.size() - suffix.size()), suffix);
}

bool IsReservedKeyword(std::string_view word) {
  // 20 is the length of ASSERT_ROWS_MODIFIED, the longest entry, so longer words can't match and
  // the 21-byte buffer can't overflow.
  if (word.empty() || word.size() > 20) return false;
  char upper[21];
  for (size_t i = 0; i < word.size(); ++i) upper[i] = Upper(word[i]);
  const std::string_view w(upper, word.size());
  // kReserved must stay sorted in plain byte order for lower_bound to work.
  auto it = std::lower_bound(std::begin(kReserved), std::end(kReserved), w);
  return it != std::end(kReserved) && *it == w;
}

// word must be upper case (see EqualsUpper); quoted identifiers never match.
bool IsWord(const Token& t, std::string_view word) {
  return (t.kind == TokenKind::kIdentifier || t.kind == TokenKind::kKeyword) && EqualsUpper(t.text, word);
}

bool IsOperator(const Token& t, std::string_view op) { return t.kind == TokenKind::kOperator && t.text == op; }

std::optional<Path> PathAt(std::span<const Token> tokens, size_t i) {
  if (i >= tokens.size()) return std::nullopt;
  const Token& first = tokens[i];
  // A path starts only at a name, never at a keyword; after a dot, reserved words are read as
  // identifiers anyway.
  if (first.kind != TokenKind::kIdentifier && first.kind != TokenKind::kQuotedIdentifier) return std::nullopt;
  Path path;
  path.first = i;
  auto add = [&](const Token& t) {
    if (t.kind == TokenKind::kQuotedIdentifier) {
      path.quoted = true;
      // One quoted name may hold several parts: `proj.ds.t` gives three.
      if (t.text.find('\\') == std::string_view::npos) return SplitInto(t.text, path.parts);
      auto decoded = Unescape(t.text);
      // If the escapes don't decode, bad_escape is set and the raw text is split instead.
      path.bad_escape = path.bad_escape || !decoded;
      SplitInto(decoded ? std::string_view(*decoded) : t.text, path.parts);
    } else {
      path.parts.emplace_back(t.text);
    }
  };
  add(first);
  size_t at = i;
  while (true) {
    // my-project, region-us: dashes between unquoted pieces, no blanks.
    if (tokens[at].kind != TokenKind::kQuotedIdentifier && at + 2 < tokens.size() &&
        IsOperator(tokens[at + 1], "-") && Adjacent(tokens[at], tokens[at + 1]) &&
        Adjacent(tokens[at + 1], tokens[at + 2]) &&
        (tokens[at + 2].kind == TokenKind::kIdentifier || tokens[at + 2].kind == TokenKind::kNumber ||
         tokens[at + 2].kind == TokenKind::kKeyword)) {
      // my-proj-1 is read as my, -, proj, -, 1 and rebuilt here into one part. All the tokens must
      // touch, so "a - b" stays a subtraction.
      path.parts.back().append("-").append(tokens[at + 2].text);
      at += 2;
      continue;
    }
    // Unlike dashes, dots may have blanks around them, so "ds . t" is still joined.
    if (at + 2 < tokens.size() && IsOperator(tokens[at + 1], ".") &&
        (tokens[at + 2].kind == TokenKind::kIdentifier || tokens[at + 2].kind == TokenKind::kQuotedIdentifier)) {
      add(tokens[at + 2]);
      at += 2;
      continue;
    }
    break;
  }
  // first and last are the indexes of the path's first and final tokens.
  path.last = at;
  // example.com:project is one project id, however it was split.
  for (size_t k = path.parts.size(); k-- > 1;) {
    // Parts are scanned from the last one down, so the highest part that holds a colon decides the
    // join: `example.com:proj`.ds.t splits into example, com:proj, ds and t, and becomes
    // example.com:proj, ds and t.
    if (path.parts[k].find(':') == std::string::npos) continue;
    std::string joined = path.parts[0];
    for (size_t j = 1; j <= k; ++j) joined.append(".").append(path.parts[j]);
    path.parts.erase(path.parts.begin() + 1, path.parts.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    path.parts[0] = std::move(joined);
    break;
  }
  return path;
}

bool SortsRows(std::string_view sql) {
  auto tokens = Lex(sql);
  // A statement that fails to lex is reported as sorting rows.
  if (!tokens) return true;
  for (size_t i = 0; i + 1 < tokens->size(); ++i) {
    const Token& t = (*tokens)[i];
    // Any ORDER BY pair counts, including one inside a window's OVER clause or a subquery; an
    // ORDER after a dot is an identifier and doesn't match.
    if (t.kind == TokenKind::kKeyword && IsWord(t, "ORDER") && (*tokens)[i + 1].kind == TokenKind::kKeyword &&
        IsWord((*tokens)[i + 1], "BY")) {
      return true;
    }
  }
  return false;
}

}  // namespace vbq::bigquery::sqllex
