// A lexer of BigQuery Standard SQL text, for code that must read statement
// text the way BigQuery does (what a statement names, whether it sorts):
// a keyword inside a string, a comment or a backquoted name is never taken
// for one outside them.
//
//   auto tokens = sqllex::Lex(text);            // comments left out
//   if (!tokens) ...                            // unterminated or unknown
//   for (size_t i = 0; i < tokens->size(); ++i)
//     if (auto path = sqllex::PathAt(*tokens, i)) ... path->parts ...
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vbq::bigquery::sqllex {

enum class TokenKind {
  kIdentifier,        // plain: letters, digits, underscores (a keyword after a dot too)
  kQuotedIdentifier,  // `...`: text is the name between the backquotes, escapes left in
  kKeyword,           // a reserved keyword; text as written
  kString,            // '...', "...", '''...''', """...""", with an r prefix or not
  kBytes,             // the same with a b prefix (b, rb, br in any case)
  kNumber,            // 12, 1.5, .5, 1e-3, 0x1F
  kParameter,         // @name, @@system_variable, ? (text as written)
  kComment,           // --, # and /* */ comments, when asked for
  kOperator,          // punctuation and operators: ( ) , . ; = <= >= <> != || << >> => etc.
};

struct Token {
  TokenKind kind;
  // A view of the lexed text: backquoted names without their backquotes,
  // everything else as written (strings with their quotes and prefix).
  std::string_view text;
  size_t offset = 0;  // of the token's first character (a backquote, a prefix)
  size_t length = 0;  // as written
};

struct LexOptions {
  bool keep_comments = false;
};

// Texts larger than this are not lexed (a statement BigQuery accepts is at
// most 1 MB).
inline constexpr size_t kMaxLexBytes = size_t{4} << 20;

// Every token of sql in order, or why it cannot be read: an unterminated
// string, backquoted name or comment, a character BigQuery does not accept
// outside them, or a text over kMaxLexBytes.
Result<std::vector<Token>> Lex(std::string_view sql, LexOptions options = {});

// Whether word is a reserved keyword of BigQuery (ignoring case).
bool IsReservedKeyword(std::string_view word);

// Whether t is a plain identifier or keyword spelled word, ignoring case
// (word in upper case).
bool IsWord(const Token& t, std::string_view word);
bool IsOperator(const Token& t, std::string_view op);

// ASCII case-insensitive equality and suffix test (b in upper case).
bool EqualsUpper(std::string_view a, std::string_view b);
bool EndsWithUpper(std::string_view a, std::string_view suffix);

// A dotted name: `a`.b.`c.d` gives a, b, c, d; escapes in backquoted names
// (`\x49NFORMATION_SCHEMA`) are decoded before the split. Unquoted parts joined by
// dashes without blanks between (my-project, region-us) are one part, and a
// part holding a colon takes in the parts before it (example.com:project is
// one domain-scoped project id).
struct Path {
  std::vector<std::string> parts;  // escapes of backquoted names decoded
  size_t first = 0;                // token index of the first part
  size_t last = 0;                 // token index of the last part
  bool quoted = false;             // some part was backquoted
  bool bad_escape = false;         // a backquoted name holds an escape BigQuery has not
};

// The path that starts at token i (an identifier or backquoted name), or
// nullopt when none does.
std::optional<Path> PathAt(std::span<const Token> tokens, size_t i);

// Whether the statement sorts its rows somewhere (ORDER BY as keywords,
// whatever comments lie between). A text that does not lex counts as
// sorted.
bool SortsRows(std::string_view sql);

}  // namespace vbq::bigquery::sqllex
