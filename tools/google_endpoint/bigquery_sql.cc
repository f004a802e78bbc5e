/*
 * Translates GoogleSQL text into SQLite SQL, runs it on an in-memory database and returns BigQuery
 * REST-shaped rows with a schema. Run tokenizes the text and classifies it with Describe, which
 * finds the statement type, tables read and written, and routines called. Statements other than
 * plain queries, and queries SQLite cannot run, are only described, and only for dry runs. Queries
 * are rewritten token by token: table paths become SQLite table names, EXTRACT and CURRENT_*
 * become registered functions, CAST types become SQLite types and timestamp literals become
 * microseconds. The result is prepared under a read-only authorizer, typed per column and stepped
 * under a time budget, with mu_ held throughout.
 */
#include "google_endpoint/bigquery_sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "base/result.h"
#include "google_endpoint/bigquery_time.h"

namespace vbq::google_endpoint::bq {
namespace {

// ASCII-only uppercasing through unsigned char; every keyword and function-name comparison in this
// file goes through it, which makes them case-insensitive.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Standard Base64 with '=' padding, used for BYTES cells. The loop encodes whole 3-byte groups
// into 4 characters; a 4-byte input gives 4 characters for its first three bytes, then 2
// characters plus "==" for the last byte, 8 in all.
std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A leftover of one byte yields two characters and "=="; a leftover of two bytes yields three
  // characters and "=". With no leftover, nothing is added.
  if (i + 1 == data.size()) {
    uint32_t n = uint8_t(data[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// ---- Tokens -------------------------------------------------------------

enum class Tok { kSpace, kIdent, kQuoted, kString, kNumber, kOp, kOther };

// For kString the text is already unescaped, for kQuoted the backticks are stripped, and every
// kSpace token holds a single blank.
struct Token {
  Tok kind;
  std::string text;  // identifier, decoded string, operator
};

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string Position(std::string_view sql, size_t at) {
  int line = 1, col = 1;
  for (size_t i = 0; i < at && i < sql.size(); ++i) {
    if (sql[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("[{}:{}]", line, col);
}

// GoogleSQL lexing: comments ("--", "#", "/* */"), single- and double-quoted
// strings with backslash escapes, backtick identifiers.
std::expected<std::vector<Token>, QueryError> Tokenize(std::string_view sql) {
  // The token list keeps spaces, so the rewrite in Engine::Run can rebuild text whose words stay
  // apart.
  std::vector<Token> out;
  // Whitespace runs and comments all collapse into one kSpace token. For example "a -- x\n b"
  // lexes as a, space, b.
  auto space = [&] {
    if (out.empty() || out.back().kind != Tok::kSpace) out.push_back({Tok::kSpace, " "});
  };
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      space();
      ++i;
    } else if (c == '#' || (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-')) {
      while (i < sql.size() && sql[i] != '\n') ++i;
      space();
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) {
        return std::unexpected(QueryError{400, "invalidQuery", "Syntax error: Unclosed comment " + Position(sql, i)});
      }
      i = end + 2;
      space();
    } else if (c == '\'' || c == '"') {
      size_t start = i++;
      std::string text;
      bool closed = false;
      while (i < sql.size()) {
        char d = sql[i++];
        if (d == c) {
          closed = true;
          break;
        }
        if (d == '\\' && i < sql.size()) {
          char e = sql[i++];
          switch (e) {
            case 'n':
              text += '\n';
              break;
            case 't':
              text += '\t';
              break;
            case 'r':
              text += '\r';
              break;
            case '0':
              text += '\0';
              break;
            default:
              text += e;
          }
        } else {
          text += d;
        }
      }
      if (!closed) {
        return std::unexpected(
            QueryError{400, "invalidQuery", "Syntax error: Unclosed string literal at " + Position(sql, start)});
      }
      out.push_back({Tok::kString, std::move(text)});
    } else if (c == '`') {
      size_t end = sql.find('`', i + 1);
      if (end == std::string_view::npos) {
        return std::unexpected(
            QueryError{400, "invalidQuery", "Syntax error: Unclosed identifier literal at " + Position(sql, i)});
      }
      out.push_back({Tok::kQuoted, std::string(sql.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (IsIdentStart(c)) {
      size_t start = i;
      while (i < sql.size() && IsIdentChar(sql[i])) ++i;
      out.push_back({Tok::kIdent, std::string(sql.substr(start, i - start))});
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
      // Number tokens take digits, letters, dots, and a sign right after e or E, so "1.5e-3" is
      // one token. "1.ds.t" is also a single token, which is why ReadPath and the rewrite split
      // number pieces at dots when joining dashed project ids.
      size_t start = i;
      while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '.' ||
                                ((sql[i] == '+' || sql[i] == '-') && (sql[i - 1] == 'e' || sql[i - 1] == 'E')))) {
        ++i;
      }
      out.push_back({Tok::kNumber, std::string(sql.substr(start, i - start))});
    } else if (c == '@' && i + 1 < sql.size() && IsIdentStart(sql[i + 1])) {
      size_t start = i++;
      while (i < sql.size() && IsIdentChar(sql[i])) ++i;
      out.push_back({Tok::kOther, std::string(sql.substr(start, i - start))});
    } else {
      // Two-character operators take precedence over their first character. Any other character,
      // such as ( ) , ; . * or -, becomes a one-character kOp.
      static constexpr std::string_view kTwo[] = {"<=", ">=", "<>", "!=", "||", "=="};
      std::string op(1, c);
      for (auto two : kTwo) {
        if (sql.substr(i, 2) == two) op = two;
      }
      i += op.size();
      out.push_back({Tok::kOp, std::move(op)});
    }
  }
  return out;
}

// Takes a pointer so callers can pass the previous or next token directly; at either end of the
// text that pointer is null, which counts as no comparison.
bool IsComparison(const Token* t) {
  if (!t || t->kind != Tok::kOp) return false;
  static constexpr std::string_view kOps[] = {"<", ">", "<=", ">=", "=", "==", "<>", "!="};
  return std::find(std::begin(kOps), std::end(kOps), t->text) != std::end(kOps);
}

// SQLite double-quoted identifier, with inner quotes doubled. SqliteTable names of other projects
// hold '@' and '/', so they need this quoting.
std::string QuoteIdent(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Re-quotes the decoded text of a string token for SQLite. 'it\'s' was decoded to it's and is
// written back as 'it''s'.
std::string QuoteString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// ---- Value encoding ----------------------------------------------------------

std::string FieldType(const json::Json& field) { return field.value("type", "STRING"); }
// A field with no mode counts as NULLABLE.
bool IsRepeated(const json::Json& field) { return field.value("mode", "NULLABLE") == "REPEATED"; }
// Both the REST spelling RECORD and the SQL spelling STRUCT count as records.
bool IsRecord(const json::Json& field) {
  std::string t = FieldType(field);
  return t == "RECORD" || t == "STRUCT";
}

// A stored JSON value (arrays, records, scalars as strings or numbers) to
// its REST cell.
json::Json JsonToCell(const json::Json& v, const json::Json& field, bool element) {
  // Builds the REST cell shape: null stays null, a repeated field becomes [{"v": ...}], a record
  // becomes {"f": [{"v": ...}]}, and scalars become strings. The element flag stops an array
  // element from being taken as a repeated value again. For example, the INTEGER REPEATED value
  // ["1","2"] becomes [{"v":"1"},{"v":"2"}].
  if (v.is_null()) return nullptr;
  // A repeated field whose stored value is not an array still yields an empty list, never null.
  if (!element && IsRepeated(field)) {
    json::Json list = json::Json::array();
    if (v.is_array()) {
      for (const auto& e : v) list.push_back({{"v", JsonToCell(e, field, true)}});
    }
    return list;
  }
  // Subfields are matched by name when the stored record is an object, and by position when it is
  // an array; a missing subfield gives a null cell. {"x":"7","y":"seven"} becomes
  // {"f":[{"v":"7"},{"v":"seven"}]}.
  if (IsRecord(field)) {
    json::Json f = json::Json::array();
    const auto& subs = field.contains("fields") ? field["fields"] : json::Json::array();
    for (size_t k = 0; k < subs.size(); ++k) {
      const json::Json* sub = nullptr;
      if (v.is_object()) {
        auto it = v.find(subs[k].value("name", ""));
        if (it != v.end()) sub = &*it;
      } else if (v.is_array() && k < v.size()) {
        sub = &v[k];
      }
      f.push_back({{"v", sub ? JsonToCell(*sub, subs[k], false) : json::Json(nullptr)}});
    }
    return {{"f", std::move(f)}};
  }
  // Strings pass through unchanged, so stored "NaN" or "-Infinity" float elements reach the client
  // as those words.
  if (v.is_string()) return v;
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return FormatFloat(v.get<double>());
  if (v.is_number()) return v.dump();
  return v.dump();
}

// Converts one SQLite column value to a REST cell, guided by the field the schema gives it. SQL
// NULL is checked first for every mode, so a NULL repeated column gives a null cell, not an empty
// list.
json::Json ValueToCell(sqlite3_stmt* stmt, int col, const json::Json& field) {
  int type = sqlite3_column_type(stmt, col);
  if (type == SQLITE_NULL) return nullptr;
  const std::string t = FieldType(field);
  auto text = [&] {
    const unsigned char* p = sqlite3_column_text(stmt, col);
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
  };
  // Repeated and record columns hold JSON text. Text that does not parse gives [] for a repeated
  // field and null for a record.
  if (IsRepeated(field) || IsRecord(field)) {
    auto parsed = json::Parse(text());
    if (!parsed) return IsRepeated(field) ? json::Json::array() : json::Json(nullptr);
    return JsonToCell(*parsed, field, false);
  }
  // A REAL value in an INTEGER column is cast to int64, which truncates toward zero (2.9 gives
  // "2").
  if (t == "INTEGER" || t == "INT64") {
    return std::to_string(type == SQLITE_FLOAT ? static_cast<int64_t>(sqlite3_column_double(stmt, col))
                                               : sqlite3_column_int64(stmt, col));
  }
  // A FLOAT column stored as text, such as 'NaN', is returned as that text.
  if (t == "FLOAT" || t == "FLOAT64") {
    if (type == SQLITE_TEXT) return text();
    return FormatFloat(sqlite3_column_double(stmt, col));
  }
  // Text booleans compare case-insensitively with TRUE; numeric ones are true when nonzero.
  if (t == "BOOLEAN" || t == "BOOL") {
    if (type == SQLITE_TEXT) return Upper(text()) == "TRUE" ? "true" : "false";
    return sqlite3_column_int64(stmt, col) != 0 ? "true" : "false";
  }
  // Stored timestamps are int64 microseconds and are returned as their decimal text. Text is
  // parsed as RFC 3339 instead, and text that fails to parse gives null.
  if (t == "TIMESTAMP") {
    if (type == SQLITE_INTEGER) return std::to_string(sqlite3_column_int64(stmt, col));
    if (type == SQLITE_FLOAT) return std::to_string(static_cast<int64_t>(sqlite3_column_double(stmt, col)));
    auto micros = ParseTimestamp(text());
    return micros ? json::Json(std::to_string(*micros)) : json::Json(nullptr);
  }
  // The bytes are read as a blob and Base64-encoded, whatever SQLite's storage class for the
  // value.
  if (t == "BYTES") {
    const void* p = sqlite3_column_blob(stmt, col);
    return Base64(std::string_view(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt, col))));
  }
  // DATE, TIME, NUMERIC, JSON and other text-stored types come back as text; REAL values are
  // formatted with FormatFloat.
  if (type == SQLITE_FLOAT) return FormatFloat(sqlite3_column_double(stmt, col));
  return text();
}

// ---- Result typing -----------------------------------------------------------

// The BigQuery type of a select-list expression, from its leading function
// or the column it names; empty when it cannot be told.
std::string InferType(const std::vector<const Token*>& expr, const std::map<std::string, json::Json>& columns,
                      json::Json* field_out) {
  // A literal's type comes from its first token: a number is INTEGER unless it contains '.', 'e'
  // or 'E', so "1e3" is FLOAT. field_out is set only when a table column matches, so the caller
  // can copy that column's whole field, including its mode and subfields.
  if (expr.empty()) return "";
  const Token* first = expr.front();
  if (first->kind == Tok::kString) return "STRING";
  if (first->kind == Tok::kNumber) {
    return first->text.find_first_of(".eE") == std::string::npos ? "INTEGER" : "FLOAT";
  }
  if (first->kind != Tok::kIdent && first->kind != Tok::kQuoted) return "";
  // A call needs "(" right after the name and ")" as the last token. "COUNT(*) + 1" ends in 1, so
  // it is no call, fails the column-path test below and stays untyped.
  bool call = expr.size() > 1 && expr[1]->kind == Tok::kOp && expr[1]->text == "(";
  std::string name = Upper(first->text);
  if (call && expr.back()->kind == Tok::kOp && expr.back()->text == ")") {
    static const std::map<std::string, std::string> kReturns = {
        {"TIMESTAMP", "TIMESTAMP"},
        {"TIMESTAMP_MILLIS", "TIMESTAMP"},
        {"TIMESTAMP_SECONDS", "TIMESTAMP"},
        {"TIMESTAMP_MICROS", "TIMESTAMP"},
        {"CURRENT_TIMESTAMP", "TIMESTAMP"},
        {"DATE", "DATE"},
        {"PARSE_DATE", "DATE"},
        {"CURRENT_DATE", "DATE"},
        {"COUNT", "INTEGER"},
        {"UNIX_MILLIS", "INTEGER"},
        {"UNIX_SECONDS", "INTEGER"},
        {"UNIX_MICROS", "INTEGER"},
        {"DIV", "INTEGER"},
        {"MOD", "INTEGER"},
        {"EXTRACT", "INTEGER"},
        {"LENGTH", "INTEGER"},
        {"AVG", "FLOAT"},
        {"STDDEV", "FLOAT"},
        {"CONCAT", "STRING"},
        {"UPPER", "STRING"},
        {"LOWER", "STRING"},
        {"FORMAT", "STRING"},
    };
    // Functions with a fixed return type are looked up here.
    if (auto it = kReturns.find(name); it != kReturns.end()) return it->second;
    // Aggregates of one argument keep its type.
    if (name == "MIN" || name == "MAX" || name == "ANY_VALUE" || name == "SUM" || name == "ROUND") {
      std::vector<const Token*> inner(expr.begin() + 2, expr.end() - 1);
      return InferType(inner, columns, field_out);
    }
    // The target type is the token before the closing parenthesis: CAST(x AS INT64) gives INTEGER.
    // A type missing from kCast leaves the expression untyped.
    if (name == "CAST" || name == "SAFE_CAST") {
      static const std::map<std::string, std::string> kCast = {
          {"STRING", "STRING"},       {"INT64", "INTEGER"},   {"FLOAT64", "FLOAT"},
          {"BOOL", "BOOLEAN"},        {"NUMERIC", "NUMERIC"}, {"BIGNUMERIC", "BIGNUMERIC"},
          {"TIMESTAMP", "TIMESTAMP"}, {"DATE", "DATE"},       {"BYTES", "BYTES"}};
      if (expr.size() >= 3) {
        auto it = kCast.find(Upper(expr[expr.size() - 2]->text));
        if (it != kCast.end()) return it->second;
      }
    }
    return "";
  }
  // A column path: its last part names the column.
  for (const Token* t : expr) {
    if (!(t->kind == Tok::kIdent || t->kind == Tok::kQuoted || (t->kind == Tok::kOp && t->text == "."))) return "";
  }
  std::string col = expr.back()->text;
  if (auto dot = col.rfind('.'); dot != std::string::npos) col = col.substr(dot + 1);
  if (auto it = columns.find(col); it != columns.end()) {
    *field_out = it->second;
    return FieldType(it->second);
  }
  return "";
}

// The expressions of the outermost select list (aliases stripped), or empty
// when it holds a star or cannot be found.
std::vector<std::vector<const Token*>> SelectItems(const std::vector<Token>& tokens) {
  // Space tokens are dropped first. The select list starts after the first SELECT at parenthesis
  // depth 0, so in "WITH x AS (SELECT a) SELECT b" only b is taken. Returned pointers point into
  // tokens and are valid only while tokens lives.
  std::vector<const Token*> sig;
  for (const auto& t : tokens) {
    if (t.kind != Tok::kSpace) sig.push_back(&t);
  }
  int depth = 0;
  size_t start = sig.size();
  for (size_t i = 0; i < sig.size(); ++i) {
    if (sig[i]->kind == Tok::kOp && sig[i]->text == "(") ++depth;
    if (sig[i]->kind == Tok::kOp && sig[i]->text == ")") --depth;
    if (depth == 0 && sig[i]->kind == Tok::kIdent && Upper(sig[i]->text) == "SELECT") {
      start = i + 1;
      break;
    }
  }
  std::vector<std::vector<const Token*>> items;
  // With no top-level SELECT, start stays at sig.size() and the result is empty.
  if (start >= sig.size()) return items;
  // A leading DISTINCT or ALL is not part of the first item.
  if (Upper(sig[start]->text) == "DISTINCT" || Upper(sig[start]->text) == "ALL") ++start;
  std::vector<const Token*> cur;
  depth = 0;
  // Alias stripping: "x AS y" gives [x], "f(x) y" gives f(x), "a b" gives [a]. In "t.c" the token
  // before c is a dot, so nothing is stripped.
  auto flush = [&] {
    // Strip "[AS] alias".
    if (cur.size() >= 2 && (cur.back()->kind == Tok::kIdent || cur.back()->kind == Tok::kQuoted)) {
      const Token* before = cur[cur.size() - 2];
      if (before->kind == Tok::kIdent && Upper(before->text) == "AS") {
        cur.resize(cur.size() - 2);
      } else if (before->kind == Tok::kOp && before->text == ")") {
        cur.pop_back();
      } else if (before->kind == Tok::kIdent || before->kind == Tok::kQuoted || before->kind == Tok::kNumber ||
                 before->kind == Tok::kString) {
        cur.pop_back();
      }
    }
    items.push_back(cur);
    cur.clear();
  };
  for (size_t i = start; i < sig.size(); ++i) {
    const Token* t = sig[i];
    if (t->kind == Tok::kOp && t->text == "(") ++depth;
    if (t->kind == Tok::kOp && t->text == ")") --depth;
    // These clause keywords at depth 0 end the select list.
    if (depth == 0 && t->kind == Tok::kIdent) {
      std::string u = Upper(t->text);
      if (u == "FROM" || u == "WHERE" || u == "GROUP" || u == "ORDER" || u == "LIMIT" || u == "UNION" ||
          u == "HAVING") {
        break;
      }
    }
    // Commas split items only at depth 0, so "f(a, b)" stays one item.
    if (depth == 0 && t->kind == Tok::kOp && t->text == ",") {
      flush();
      continue;
    }
    // A bare * or a t.* makes the items unusable, so an empty list is returned and Run types those
    // columns by other means. COUNT(*) survives, because the token before its star is "(".
    if (t->kind == Tok::kOp && t->text == "*" && cur.empty()) return {};
    if (t->kind == Tok::kOp && t->text == "*" && !cur.empty() && cur.back()->text == ".") return {};
    cur.push_back(t);
  }
  if (!cur.empty()) flush();
  return items;
}

// ---- User functions ------------------------------------------------------

std::optional<int64_t> ArgMicros(sqlite3_value* v) {
  // Integers are taken as microseconds and floats truncated to them. Text is parsed as an RFC 3339
  // timestamp, and blobs or NULL give nullopt.
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return sqlite3_value_int64(v);
    case SQLITE_FLOAT:
      return static_cast<int64_t>(sqlite3_value_double(v));
    case SQLITE_TEXT:
      return ParseTimestamp(reinterpret_cast<const char*>(sqlite3_value_text(v)));
    default:
      return std::nullopt;
  }
}

// Each function below returns NULL as soon as any argument is NULL, before checking argument
// types, which matches SQL NULL propagation.
bool AnyNull(int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return true;
  }
  return false;
}

// TIMESTAMP(x) returns int64 microseconds, the stored form of TIMESTAMP columns; text that does
// not parse fails the query, and the message quotes that text.
void FnTimestamp(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  auto m = ArgMicros(argv[0]);
  if (!m) {
    std::string msg =
        fmt::format("Invalid timestamp: '{}'", reinterpret_cast<const char*>(sqlite3_value_text(argv[0])));
    return sqlite3_result_error(ctx, msg.c_str(), -1);
  }
  sqlite3_result_int64(ctx, *m);
}

// Scales the integer argument to microseconds: TIMESTAMP_SECONDS(2) gives 2000000 and
// TIMESTAMP_MILLIS(2) gives 2000.
template <int64_t kScale>
void FnTimestampFrom(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, sqlite3_value_int64(argv[0]) * kScale);
}

// Division rounding toward negative infinity. C++ gives -1 / 1000 == 0, but FloorDiv(-1, 1000) is
// -1, so UNIX_MILLIS of one microsecond before the epoch is -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

template <int64_t kScale>
void FnUnix(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  auto m = ArgMicros(argv[0]);
  if (!m) return sqlite3_result_error(ctx, "Invalid timestamp", -1);
  sqlite3_result_int64(ctx, FloorDiv(*m, kScale));
}

// DIV(-7, 2) gives -3 by truncation. A zero divisor is an error whose message includes the
// dividend. INT64_MIN / -1 cannot be held in int64, so it is reported as an overflow.
void FnDiv(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  int64_t a = sqlite3_value_int64(argv[0]), b = sqlite3_value_int64(argv[1]);
  if (b == 0) {
    std::string msg = fmt::format("division by zero: {} / 0", a);
    return sqlite3_result_error(ctx, msg.c_str(), -1);
  }
  if (a == INT64_MIN && b == -1) return sqlite3_result_error(ctx, "integer overflow", -1);
  sqlite3_result_int64(ctx, a / b);  // rounds toward zero, as DIV does
}

// The sign follows the dividend, so MOD(-7, 2) is -1. A divisor of -1 always leaves remainder 0
// and is answered directly, which avoids evaluating INT64_MIN % -1.
void FnMod(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  int64_t a = sqlite3_value_int64(argv[0]), b = sqlite3_value_int64(argv[1]);
  if (b == 0) return sqlite3_result_error(ctx, "division by zero", -1);
  if (b == -1) return sqlite3_result_int64(ctx, 0);
  sqlite3_result_int64(ctx, a % b);
}

// Any NULL argument makes the result NULL. Other arguments are read through sqlite3_value_text, so
// numbers are concatenated in their text form.
void FnConcat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  std::string out;
  for (int i = 0; i < argc; ++i) {
    const unsigned char* p = sqlite3_value_text(argv[i]);
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(argv[i])));
  }
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, because s goes out of scope when the function
// returns.
void ResultText(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// The part name arrives as a string literal placed there by Run's rewrite, for example
// BQ_EXTRACT('YEAR', ts). DATE returns text; every other part returns an integer, and an unknown
// part name is an error.
void FnExtract(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  std::string part = Upper(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])));
  auto m = ArgMicros(argv[1]);
  if (!m) return sqlite3_result_error(ctx, "EXTRACT needs a date or timestamp", -1);
  Civil c = ToCivil(*m);
  if (part == "DATE") return ResultText(ctx, FormatDate(c.year, c.month, c.day));
  std::optional<int64_t> v;
  if (part == "YEAR") v = c.year;
  if (part == "QUARTER") v = (c.month - 1) / 3 + 1;
  if (part == "MONTH") v = c.month;
  if (part == "DAY") v = c.day;
  if (part == "HOUR") v = c.hour;
  if (part == "MINUTE") v = c.minute;
  if (part == "SECOND") v = c.second;
  if (part == "MILLISECOND") v = c.micros / 1000;
  if (part == "MICROSECOND") v = c.micros;
  // Days since the epoch are floored, then shifted by 4 so that Sunday is 1: 1970-01-01 gives
  // (0+4)%7+1 = 5 (Thursday), and 1969-12-31 gives 4.
  if (part == "DAYOFWEEK") v = (FloorDiv(*m, 86'400'000'000) + 4) % 7 + 1;  // 1970-01-01 was a Thursday
  // Counts days from January 1 of the same year: 2024-03-01 gives 31 + 29 + 1 = 61.
  if (part == "DAYOFYEAR") v = DaysFromCivil(c.year, c.month, c.day) - DaysFromCivil(c.year, 1, 1) + 1;
  if (!v) {
    std::string msg = fmt::format("A valid date part name is required but found {}", part);
    return sqlite3_result_error(ctx, msg.c_str(), -1);
  }
  sqlite3_result_int64(ctx, *v);
}

// With three arguments the date is built from year, month and day, and is checked before
// formatting. With one argument it is the civil date of a timestamp or RFC 3339 text.
void FnDate(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  if (argc == 3) {
    int64_t y = sqlite3_value_int64(argv[0]), mo = sqlite3_value_int64(argv[1]), d = sqlite3_value_int64(argv[2]);
    if (!ValidDate(y, mo, d)) {
      std::string msg = fmt::format("Input calculates to invalid date: {:04d}-{:02d}-{:02d}", y, mo, d);
      return sqlite3_result_error(ctx, msg.c_str(), -1);
    }
    return ResultText(ctx, FormatDate(y, mo, d));
  }
  auto m = ArgMicros(argv[0]);
  if (!m) return sqlite3_result_error(ctx, "Invalid date", -1);
  Civil c = ToCivil(*m);
  ResultText(ctx, FormatDate(c.year, c.month, c.day));
}

// Arguments follow PARSE_DATE(format, text); the result is the date as text.
void FnParseDate(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  std::string format = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  auto d = ParseDateFormat(format, text);
  if (!d) {
    std::string msg = fmt::format("Failed to parse input string \"{}\"", text);
    return sqlite3_result_error(ctx, msg.c_str(), -1);
  }
  ResultText(ctx, *d);
}

// Registered without SQLITE_DETERMINISTIC, so SQLite does not treat its value as constant. It
// returns epoch microseconds, the stored TIMESTAMP form.
void FnNow(sqlite3_context* ctx, int, sqlite3_value**) {
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  sqlite3_result_int64(ctx, now.count());
}

void FnToday(sqlite3_context* ctx, int, sqlite3_value**) {
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  Civil c = ToCivil(now.count());
  ResultText(ctx, FormatDate(c.year, c.month, c.day));
}

// User SQL may read and compute, nothing else: no ATTACH (files), no
// PRAGMA, no writes, no functions that reach outside the database.
int Authorize(void* enabled, int action, const char*, const char* function, const char*, const char*) {
  // enabled points at Engine::authorize_. Run sets it only around prepare, so DDL and inserts sent
  // through Exec pass unchecked. When it is set, only SELECT, table reads, recursive CTEs and
  // function calls are allowed; every other action is denied.
  if (!*static_cast<bool*>(enabled)) return SQLITE_OK;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION: {
      std::string name = function ? Upper(function) : "";
      // Denied by name: extension loading, file access functions, edit, and every sqlite_-prefixed
      // function.
      if (name == "LOAD_EXTENSION" || name == "FTS3_TOKENIZER" || name == "READFILE" || name == "WRITEFILE" ||
          name == "EDIT" || name.starts_with("SQLITE_")) {
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    }
    default:
      return SQLITE_DENY;
  }
}

// Deadline for one query's execution; Progress compares it with the current time.
struct StepBudget {
  std::chrono::steady_clock::time_point deadline;
};

// A nonzero return makes SQLite interrupt the statement; the "interrupted" error it then reports
// is mapped to timeout below.
int Progress(void* budget) {
  return std::chrono::steady_clock::now() > static_cast<StepBudget*>(budget)->deadline ? 1 : 0;
}

// Rewords SQLite messages as BigQuery errors: the prefix lengths 16, 18 and 15 strip "no such
// column: ", "no such function: " and "no such table: ". Positions are always reported as [1:1]. A
// missing table gives 404; everything else gives 400.
QueryError MapSqliteError(std::string_view msg) {
  if (msg.starts_with("no such column: ")) {
    return {400, "invalidQuery", fmt::format("Unrecognized name: {} at [1:1]", msg.substr(16))};
  }
  if (msg.starts_with("no such function: ")) {
    return {400, "invalidQuery", fmt::format("Function not found: {} at [1:1]", msg.substr(18))};
  }
  if (msg.starts_with("no such table: ")) {
    return {404, "notFound", fmt::format("Not found: Table {} was not found in location US", msg.substr(15))};
  }
  if (msg.starts_with("not authorized") || msg.find("prohibited") != std::string_view::npos) {
    return {400, "invalidQuery", "The local endpoint runs read-only queries only"};
  }
  if (msg == "interrupted") {
    return {400, "timeout", "Query exceeded the local endpoint's time limit"};
  }
  if (msg.find("syntax error") != std::string_view::npos || msg.find("incomplete input") != std::string_view::npos) {
    return {400, "invalidQuery", fmt::format("Syntax error: {} at [1:1]", msg)};
  }
  return {400, "invalidQuery", std::string(msg)};
}

}  // namespace

// NaN and the infinities use BigQuery's spellings. Other values use fmt's shortest round-trip
// form, so 3.25 gives "3.25".
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", d);
}

// Microseconds to seconds, written the way Java's Double.toString would. 1500000 gives "1.5" and
// 2000000 gives "2.0". Zero gives "0.0".
std::string FormatTimestampSeconds(int64_t micros) {
  double secs = static_cast<double>(micros) / 1e6;
  double mag = std::fabs(secs);
  char buf[64];
  if (secs == 0) return "0.0";
  // Magnitudes from 0.001 up to 10,000,000 seconds are written in plain decimal notation; smaller
  // and larger ones in scientific form.
  if (mag >= 1e-3 && mag < 1e7) {
    auto r = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // Java's Double.toString: shortest digits, "d.dddE<exp>".
  auto r = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  return fmt::format("{}E{}", mantissa, exp);
}

// Rewrites TIMESTAMP cells of a row in place, from microsecond strings to second strings,
// recursing into records and repeated records through their subfields. A cell changes only when
// its whole text parses as int64, so "1500000" becomes "1.5" and a value already in seconds is
// left alone.
void TimestampCellsToFloat(const json::Json& fields, json::Json& row) {
  auto& cells = row["f"];
  for (size_t i = 0; i < fields.size() && i < cells.size(); ++i) {
    const auto& field = fields[i];
    auto& v = cells[i]["v"];
    // Null cells and null record elements are skipped, so they stay null.
    if (v.is_null()) continue;
    auto convert_scalar = [&](json::Json& cell) {
      if (cell.is_string()) {
        int64_t m = 0;
        const std::string& s = cell.get_ref<const std::string&>();
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), m);
        if (ec == std::errc() && p == s.data() + s.size()) cell = FormatTimestampSeconds(m);
      }
    };
    if (IsRecord(field)) {
      const auto& subs = field["fields"];
      if (IsRepeated(field)) {
        for (auto& e : v) {
          if (!e["v"].is_null()) TimestampCellsToFloat(subs, e["v"]);
        }
      } else {
        TimestampCellsToFloat(subs, v);
      }
    } else if (FieldType(field) == "TIMESTAMP") {
      if (IsRepeated(field)) {
        for (auto& e : v) convert_scalar(e["v"]);
      } else {
        convert_scalar(v);
      }
    }
  }
}

namespace {

// Index of the next non-space token after i, or toks.size() when there is none.
size_t NextSig(const std::vector<Token>& toks, size_t i) {
  for (size_t j = i + 1; j < toks.size(); ++j) {
    if (toks[j].kind != Tok::kSpace) return j;
  }
  return toks.size();
}

bool IsName(const Token& t) { return t.kind == Tok::kIdent || t.kind == Tok::kQuoted; }
// Bounds-checked, so callers may pass toks.size() as a "none" index.
bool IsOpTok(const std::vector<Token>& toks, size_t i, std::string_view op) {
  return i < toks.size() && toks[i].kind == Tok::kOp && toks[i].text == op;
}

// A dotted name from token i: backquoted parts split at dots, unquoted ones
// joined by dashes (my-proj-1). end: the index after its last token.
struct NamePath {
  // Parts of the path, with backtick tokens already split at their dots.
  std::vector<std::string> parts;
  // Index just past the path's last token, for callers that skip over it.
  size_t end = 0;
};

// Reads `my-proj-1.ds.t` from the tokens my, -, proj, -, "1.ds.t". Each dash joins the next piece
// onto the last part, and a number piece is split at its dots, giving [my-proj-1, ds, t]. Dash
// joins need tokens with no space between them; dots may have spaces around them.
NamePath ReadPath(const std::vector<Token>& toks, size_t i) {
  NamePath p;
  auto add = [&](const Token& t) {
    if (t.kind != Tok::kQuoted) return p.parts.push_back(t.text);
    size_t from = 0;
    for (size_t dot; (dot = t.text.find('.', from)) != std::string::npos; from = dot + 1) {
      p.parts.push_back(t.text.substr(from, dot - from));
    }
    p.parts.push_back(t.text.substr(from));
  };
  add(toks[i]);
  size_t last = i;
  while (true) {
    if (toks[last].kind == Tok::kIdent && last + 2 < toks.size() && IsOpTok(toks, last + 1, "-") &&
        (toks[last + 2].kind == Tok::kIdent || toks[last + 2].kind == Tok::kNumber)) {
      std::string_view piece = toks[last + 2].text;
      size_t dot = piece.find('.');
      p.parts.back() += "-" + std::string(piece.substr(0, dot));
      while (dot != std::string_view::npos) {
        piece.remove_prefix(dot + 1);
        dot = piece.find('.');
        p.parts.emplace_back(piece.substr(0, dot));
      }
      last += 2;
      continue;
    }
    // A dot followed by a name continues the path, even with spaces around the dot.
    size_t dot = NextSig(toks, last);
    size_t next = NextSig(toks, dot);
    if (IsOpTok(toks, dot, ".") && next < toks.size() && IsName(toks[next])) {
      add(toks[next]);
      last = next;
      continue;
    }
    break;
  }
  p.end = last + 1;
  return p;
}

// The last three parts give project, dataset and table, so a four-part path drops its first part.
// Two parts take the given project, and one part leaves the dataset empty: [d, t] becomes
// {project, d, t}.
TableRef RefOf(const std::vector<std::string>& parts, const std::string& project) {
  if (parts.size() >= 3) return {parts[parts.size() - 3], parts[parts.size() - 2], parts.back()};
  if (parts.size() == 2) return {project, parts[0], parts[1]};
  return {project, "", parts.empty() ? "" : parts[0]};
}

// Function namespaces of BigQuery itself, not datasets holding routines.
bool BuiltinNamespace(std::string_view first) {
  static const std::set<std::string, std::less<>> kNamespaces = {
      "ML", "NET", "SAFE", "KEYS", "AEAD", "HLL_COUNT", "KLL_QUANTILES", "AI", "OBJ", "DLP", "VECTOR"};
  return kNamespaces.contains(Upper(first));
}

// What a statement is and names, as a dry run reports it.
struct Statement {
  // Defaults to SELECT, which is also the answer for empty text.
  std::string type = "SELECT";
  // Set only by CREATE, DROP and ALTER, according to the kind of object.
  std::optional<TableRef> target_table, target_dataset, target_routine;
  std::vector<TableRef> written;   // DML and LOAD targets (reported as referenced)
  std::vector<TableRef> reads;     // paths after FROM and JOIN
  std::vector<TableRef> routines;  // persistent routines called
  // Something SQLite cannot run: routines, models, external queries,
  // INFORMATION_SCHEMA views other than a dataset's TABLES.
  bool foreign = false;
  // False for a first word that starts no statement BigQuery has; Run then hands the text to
  // SQLite, which reports the syntax error.
  bool known = true;  // a statement BigQuery has
};

// The type comes from the leading words; one scan of the whole text then collects reads and
// routine calls. "INSERT INTO d.t SELECT * FROM d.s" gives type INSERT, written [proj.d.t] and
// reads [proj.d.s].
Statement Describe(const std::vector<Token>& toks, const std::string& project) {
  Statement st;
  std::vector<size_t> words;  // significant token indices
  for (size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].kind != Tok::kSpace) words.push_back(i);
  }
  // Only unquoted identifiers yield a keyword. Backtick names, strings and operators give "", so
  // they never match a keyword.
  auto word = [&](size_t k) { return k < words.size() && toks[words[k]].kind == Tok::kIdent ? Upper(toks[words[k]].text) : std::string(); };
  // A statement after a semicolon makes the text a script; a trailing
  // semicolon does not.
  bool after_semicolon = false;
  // "SELECT 1;" stays a single statement, while "SELECT 1; SELECT 2" returns SCRIPT right away,
  // with no targets or reads.
  for (size_t k : words) {
    bool semicolon = IsOpTok(toks, k, ";");
    if (after_semicolon && !semicolon) {
      st.type = "SCRIPT";
      return st;
    }
    after_semicolon = after_semicolon || semicolon;
  }
  size_t k = 0;
  // The path at word k (after IF [NOT] EXISTS), moving k past it.
  auto path_at = [&](size_t& at) -> std::optional<NamePath> {
    if (word(at) == "IF") {
      ++at;
      if (word(at) == "NOT") ++at;
      if (word(at) == "EXISTS") ++at;
    }
    if (at >= words.size() || !IsName(toks[words[at]])) return std::nullopt;
    NamePath p = ReadPath(toks, words[at]);
    while (at < words.size() && words[at] < p.end) ++at;
    return p;
  };
  // Skips the listed words in any order and any number of times, so "OR REPLACE TEMP" passes in
  // one call.
  auto skip = [&](std::initializer_list<std::string_view> optional) {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto w : optional) {
        if (word(k) == w) {
          ++k;
          moved = true;
        }
      }
    }
  };
  // Kind words are joined with "_", and AGGREGATE is dropped. "CREATE OR REPLACE MATERIALIZED VIEW
  // d.v" gives CREATE_MATERIALIZED_VIEW; "CREATE AGGREGATE FUNCTION" gives CREATE_FUNCTION; with
  // no kind word the type ends in _TABLE.
  auto ddl_object = [&](const std::string& verb) {
    // CREATE [OR REPLACE] [TEMP] [kind words] name; DROP / ALTER kind name.
    skip({"OR", "REPLACE", "TEMP", "TEMPORARY"});
    std::string kind;
    while (k < words.size()) {
      std::string w = word(k);
      static const std::set<std::string, std::less<>> kKinds = {
          "TABLE",  "VIEW",  "SCHEMA", "FUNCTION", "PROCEDURE", "MODEL", "EXTERNAL",
          "SNAPSHOT", "MATERIALIZED", "AGGREGATE", "SEARCH", "INDEX", "ROW", "ACCESS", "POLICY", "CAPACITY"};
      if (!kKinds.contains(w)) break;
      if (w != "AGGREGATE") kind += (kind.empty() ? "" : "_") + w;
      ++k;
    }
    st.type = verb + "_" + (kind.empty() ? "TABLE" : kind);
    auto p = path_at(k);
    if (!p) return;
    if (kind == "SCHEMA") {
      // A schema path is [project, dataset] or [dataset] in the default project; the table part
      // stays empty.
      TableRef d = p->parts.size() >= 2 ? TableRef{p->parts[0], p->parts[1], ""} : TableRef{project, p->parts[0], ""};
      st.target_dataset = d;
    } else if (kind == "FUNCTION" || kind == "PROCEDURE" || kind == "TABLE_FUNCTION") {
      st.target_routine = RefOf(p->parts, project);
    } else if (kind.ends_with("TABLE") || kind.ends_with("VIEW")) {
      st.target_table = RefOf(p->parts, project);
    }
  };
  const std::string w0 = word(0);
  if (w0.empty() || w0 == "SELECT" || w0 == "WITH") {
    st.type = "SELECT";
  } else if (w0 == "EXECUTE" && word(1) == "IMMEDIATE") {
    st.type = "EXECUTE_IMMEDIATE";
  } else if (w0 == "BEGIN" || w0 == "DECLARE" || w0 == "SET" || w0 == "IF" || w0 == "LOOP" || w0 == "WHILE") {
    st.type = "SCRIPT";
  } else if (w0 == "CREATE" || w0 == "DROP" || w0 == "ALTER") {
    k = 1;
    ddl_object(w0);
    // Any AS after the table name that is followed by SELECT, WITH or "(" marks a CTAS: "CREATE
    // TABLE d.t AS SELECT 1" gives CREATE_TABLE_AS_SELECT.
    if (st.type == "CREATE_TABLE") {
      for (size_t j = k; j + 1 < words.size(); ++j) {
        std::string next = word(j + 1);
        if (word(j) == "AS" && (next == "SELECT" || next == "WITH" || IsOpTok(toks, words[j + 1], "("))) {
          st.type = "CREATE_TABLE_AS_SELECT";
        }
      }
    }
  } else if (w0 == "TRUNCATE" || w0 == "INSERT" || w0 == "UPDATE" || w0 == "DELETE" || w0 == "MERGE" ||
             (w0 == "LOAD" && word(1) == "DATA")) {
    // skip lets "INSERT INTO", "DELETE FROM", "TRUNCATE TABLE" and "LOAD DATA OVERWRITE" reach the
    // target path, which is recorded as written.
    st.type = w0 == "TRUNCATE" ? "TRUNCATE_TABLE" : w0 == "LOAD" ? "LOAD_DATA" : w0;
    k = w0 == "LOAD" ? 2 : 1;
    skip({"TABLE", "INTO", "FROM", "OVERWRITE", "TEMP", "TEMPORARY"});
    if (auto p = path_at(k)) st.written.push_back(RefOf(p->parts, project));
  } else if (w0 == "EXPORT") {
    st.type = word(1) == "MODEL" ? "EXPORT_MODEL" : "EXPORT_DATA";
  } else if (w0 == "CALL") {
    st.type = "CALL";
    k = 1;
    // The called procedure is recorded as a routine. The call check in the scan below skips it,
    // because path_at moved k past it.
    if (auto p = path_at(k)) st.routines.push_back(RefOf(p->parts, project));
  } else if (w0 == "ASSERT") {
    st.type = "ASSERT";
  } else {
    // Not a statement: SQLite reports the syntax error.
    st.type = w0;
    st.known = false;
  }
  // Reads and routine calls anywhere in the text.
  for (size_t j = 0; j < words.size(); ++j) {
    const Token& t = toks[words[j]];
    if (!IsName(t)) continue;
    bool after_dot = j > 0 && IsOpTok(toks, words[j - 1], ".");
    NamePath p = ReadPath(toks, words[j]);
    size_t after = NextSig(toks, p.end - 1);
    bool call = IsOpTok(toks, after, "(");
    std::string prev = j > 0 ? word(j - 1) : "";
    for (size_t q = 0; q < p.parts.size(); ++q) {
      // Only ds.INFORMATION_SCHEMA.TABLES (q is 1) and proj.ds.INFORMATION_SCHEMA.TABLES (q is 2),
      // without a region- qualifier, can run here; any other view marks the text foreign. When q
      // is 0 the short-circuit keeps parts[q - 1] from being read.
      if (Upper(p.parts[q]) != "INFORMATION_SCHEMA") continue;
      bool dataset_tables = (q == 1 || q == 2) && q + 1 < p.parts.size() && Upper(p.parts[q + 1]) == "TABLES" &&
                            !Upper(p.parts[q - 1]).starts_with("REGION-");
      if (!dataset_tables) st.foreign = true;
    }
    // EXTERNAL_QUERY(...) and ML.* calls are marked foreign, but are not recorded as routines.
    if (call && !after_dot && !p.parts.empty() &&
        (Upper(p.parts.back()) == "EXTERNAL_QUERY" || (p.parts.size() >= 2 && Upper(p.parts[0]) == "ML"))) {
      st.foreign = true;
    }
    // The statement's own target (INSERT INTO d.t (a, b), CREATE FUNCTION
    // d.f(x)) is no call.
    const bool head = j < k;
    // A call of a path with at least two parts outside the built-in namespaces is a persistent
    // routine, for example d.my_fn(x). One-part calls such as COUNT( are ignored.
    if (call && !after_dot && !head && p.parts.size() >= 2 && !BuiltinNamespace(p.parts[0])) {
      st.routines.push_back(RefOf(p.parts, project));
      st.foreign = true;
    } else if (!call && (prev == "FROM" || prev == "JOIN" || prev == "USING") && p.parts.size() >= 2 &&
               std::none_of(p.parts.begin(), p.parts.end(),
                            [](const std::string& part) { return Upper(part) == "INFORMATION_SCHEMA"; })) {
      // Reads are paths of two or more parts after FROM, JOIN or USING. One-part names, such as
      // CTE names, are never collected. A DML or CREATE target is left out, so "DELETE FROM d.t"
      // has no reads. Reads are not deduplicated here; Run removes duplicates when it fills
      // referenced.
      TableRef ref = RefOf(p.parts, project);
      if (std::find(st.written.begin(), st.written.end(), ref) == st.written.end() &&
          (!st.target_table || *st.target_table != ref)) {
        st.reads.push_back(ref);
      }
    }
    while (j + 1 < words.size() && words[j + 1] < p.end) ++j;
  }
  return st;
}

}  // namespace

// When tokenizing fails the answer is SELECT. The empty project only affects TableRefs, and those
// are not used here.
std::string StatementTypeOf(std::string_view sql) {
  auto tokens = Tokenize(sql);
  if (!tokens) return "SELECT";
  return Describe(*tokens, "").type;
}

Engine::Engine(std::string project) : project_(std::move(project)) {}

// The database exists only in memory, so closing the connection discards all data.
Engine::~Engine() {
  if (db_) sqlite3_close(db_);
}

// Runs any number of statements with authorize_ false, so it may create and fill tables. It is
// used for the sample DDL and inserts, never for user SQL. The SQLite message is copied into the
// Error before it is freed.
Error Engine::Exec(std::string_view sql) {
  char* err = nullptr;
  std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    Error e = Errorf("sqlite: {}", err ? err : "error");
    sqlite3_free(err);
    return e;
  }
  return {};
}

// The connection is opened with NOMUTEX, so SQLite's own per-connection locking is off, and Run
// holds mu_ for every use of db_. The order is: limits and authorizer, then functions, then
// optional sample data.
Result<std::unique_ptr<Engine>> Engine::Create(std::string project, bool sample_data) {
  std::unique_ptr<Engine> engine(new Engine(std::move(project)));
  if (sqlite3_open_v2(":memory:", &engine->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return Failf("sqlite: cannot open an in-memory database");
  }
  sqlite3* db = engine->db_;
  // Nothing from a request may reach the file system or load code.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 64 << 20);
  // The authorizer gets the address of authorize_, so Run can switch the checks on and off per
  // prepare without re-registering it.
  sqlite3_set_authorizer(db, Authorize, &engine->authorize_);

  // An args value of -1 registers a variadic function. DATE is registered twice, for one and for
  // three arguments.
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
    bool deterministic = true;
  };
  // EXTRACT and the CURRENT_* functions are registered under BQ_ names. Only Run's rewrite emits
  // those names; a bare CURRENT_TIMESTAMP without parentheses is left to SQLite's own keyword.
  const Fn fns[] = {
      {"TIMESTAMP", 1, FnTimestamp},
      {"TIMESTAMP_MILLIS", 1, FnTimestampFrom<1000>},
      {"TIMESTAMP_SECONDS", 1, FnTimestampFrom<1000000>},
      {"TIMESTAMP_MICROS", 1, FnTimestampFrom<1>},
      {"UNIX_MILLIS", 1, FnUnix<1000>},
      {"UNIX_SECONDS", 1, FnUnix<1000000>},
      {"UNIX_MICROS", 1, FnUnix<1>},
      {"DIV", 2, FnDiv},
      {"MOD", 2, FnMod},
      {"CONCAT", -1, FnConcat},
      {"BQ_EXTRACT", 2, FnExtract},
      {"DATE", 1, FnDate},
      {"DATE", 3, FnDate},
      {"PARSE_DATE", 2, FnParseDate},
      {"BQ_CURRENT_TIMESTAMP", 0, FnNow, false},
      {"BQ_CURRENT_DATE", 0, FnToday, false},
  };
  // A registration failure aborts Create, and the half-built engine is freed.
  for (const auto& f : fns) {
    int flags = SQLITE_UTF8 | (f.deterministic ? SQLITE_DETERMINISTIC : 0);
    if (sqlite3_create_function_v2(db, f.name, f.args, flags, nullptr, f.fn, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Failf("sqlite: cannot register {}", f.name);
    }
  }
  // authorize_ is still false at this point, so the sample CREATE TABLE and INSERT statements pass
  // the authorizer.
  if (sample_data) {
    VBQ_RETURN_IF_ERROR(engine->LoadSampleData());
  }
  return engine;
}

// "monitoring", "metrics" in the own project gives monitoring__metrics; the same table in project
// p gives @p/monitoring/metrics.
std::string Engine::SqliteTable(std::string_view project, std::string_view dataset, std::string_view table) const {
  // The own project keeps the short name; another project's name starts
  // with '@' and separates with '/', which no dataset or table name holds,
  // so the two can never collide.
  if (project == project_) return fmt::format("{}__{}", dataset, table);
  return fmt::format("@{}/{}/{}", project, dataset, table);
}

// A linear scan that takes no lock: callers must already hold mu_, as Run and the locked accessors
// below do.
const TableInfo* Engine::FindTable(std::string_view project, std::string_view dataset, std::string_view table) const {
  for (const auto& t : tables_) {
    if (t.project == project && t.dataset == dataset && t.table == table) return &t;
  }
  return nullptr;
}

// Takes no lock either; the caller holds mu_.
bool Engine::FindDataset(std::string_view project, std::string_view dataset) const {
  return std::any_of(datasets_.begin(), datasets_.end(),
                     [&](const auto& d) { return d.project == project && d.dataset == dataset; });
}

// Returns copies made under the lock, so callers can keep them while Run changes nothing.
std::vector<DatasetInfo> Engine::Datasets(std::string_view project) const {
  std::lock_guard lock(mu_);
  std::vector<DatasetInfo> out;
  for (const auto& d : datasets_) {
    if (d.project == project) out.push_back(d);
  }
  return out;
}

bool Engine::HasDataset(std::string_view project, std::string_view dataset) const {
  std::lock_guard lock(mu_);
  return FindDataset(project, dataset);
}

std::vector<TableInfo> Engine::Tables(std::string_view project, std::string_view dataset) const {
  std::lock_guard lock(mu_);
  std::vector<TableInfo> out;
  for (const auto& t : tables_) {
    if (t.project == project && t.dataset == dataset) out.push_back(t);
  }
  return out;
}

// Returns a copy, not a pointer into tables_, so the result stays valid after the lock is
// released.
std::optional<TableInfo> Engine::Table(std::string_view project, std::string_view dataset,
                                       std::string_view table) const {
  std::lock_guard lock(mu_);
  if (const TableInfo* t = FindTable(project, dataset, table)) return *t;
  return std::nullopt;
}

// Tokenizing and Describe run before the lock. Descriptions, dry-run statistics and the rewrite
// all work on the same token list. Errors carry BigQuery status codes and reasons: 404 notFound
// for a missing dataset or table, 400 invalidQuery otherwise.
std::expected<QueryResult, QueryError> Engine::Run(std::string_view sql, std::optional<TableRef> default_dataset,
                                                   bool dry_run) {
  auto tokens = Tokenize(sql);
  if (!tokens) return std::unexpected(tokens.error());
  QueryResult result;
  // Unqualified paths resolve to the default dataset's project, or else to the engine's own.
  const std::string project = default_dataset ? default_dataset->project : project_;
  Statement described = Describe(*tokens, project);
  result.statement_type = described.type;
  // SQLite runs none of these; a dry run still answers what they are, as
  // an editor's validation asks before running them.
  if (dry_run && (result.statement_type == "SCRIPT" || result.statement_type == "EXECUTE_IMMEDIATE")) {
    return result;
  }

  // Held to the end of the call: the rewrite reads tables_, and prepare and step use db_ and
  // authorize_.
  std::lock_guard lock(mu_);
  // Statements other than queries, and queries SQLite cannot run, are only
  // described: their statistics as a dry run reports them.
  if ((described.known && result.statement_type != "SELECT") || described.foreign) {
    if (!dry_run) {
      return std::unexpected(QueryError{400, "invalidQuery",
                                        result.statement_type != "SELECT"
                                            ? "The local endpoint runs read-only queries only"
                                            : "The local endpoint runs no routines, models or external queries"});
    }
    // Only the tables read must exist; written targets are not looked up.
    for (const TableRef& ref : described.reads) {
      if (!FindTable(ref.project, ref.dataset, ref.table)) {
        return std::unexpected(QueryError{404, "notFound",
                                          fmt::format("Not found: Table {}:{}.{} was not found in location US",
                                                      ref.project, ref.dataset, ref.table)});
      }
    }
    // Written targets come first, then reads not already listed.
    result.referenced = described.written;
    for (const TableRef& ref : described.reads) {
      if (std::find(result.referenced.begin(), result.referenced.end(), ref) == result.referenced.end()) {
        result.referenced.push_back(ref);
      }
    }
    result.referenced_routines = described.routines;
    result.ddl_target_table = described.target_table;
    result.ddl_target_dataset = described.target_dataset;
    result.ddl_target_routine = described.target_routine;
    result.no_schema = true;
    return result;
  }

  // Rewrite into SQLite text.
  const auto& toks = *tokens;
  std::string out;
  // Nulled after an EXTRACT rewrite, so the token after FROM sees no preceding keyword.
  const Token* prev = nullptr;  // previous significant token (as written)
  auto next_sig = [&](size_t i) -> const Token* {
    for (size_t j = i + 1; j < toks.size(); ++j) {
      if (toks[j].kind != Tok::kSpace) return &toks[j];
    }
    return nullptr;
  };
  auto next_sig_index = [&](size_t i) {
    for (size_t j = i + 1; j < toks.size(); ++j) {
      if (toks[j].kind != Tok::kSpace) return j;
    }
    return toks.size();
  };
  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    std::string prev_kw = prev && prev->kind == Tok::kIdent ? Upper(prev->text) : "";
    if (t.kind == Tok::kSpace) {
      out += ' ';
      continue;
    }
    if (t.kind == Tok::kIdent || t.kind == Tok::kQuoted) {
      std::string upper = Upper(t.text);
      const Token* after = next_sig(i);
      bool call = after && after->kind == Tok::kOp && after->text == "(";
      // "EXTRACT(YEAR FROM ts)" becomes "BQ_EXTRACT('YEAR', ts)". The "(", the part and FROM are
      // consumed here, and the output already holds the "(" and a comma. When the shape does not
      // match, the name falls through to path handling.
      if (t.kind == Tok::kIdent && upper == "EXTRACT" && call) {
        size_t open = next_sig_index(i);
        size_t part = next_sig_index(open);
        size_t from = part < toks.size() ? next_sig_index(part) : toks.size();
        if (from < toks.size() && toks[part].kind == Tok::kIdent && toks[from].kind == Tok::kIdent &&
            Upper(toks[from].text) == "FROM") {
          out += fmt::format("BQ_EXTRACT('{}',", Upper(toks[part].text));
          i = from;
          prev = nullptr;
          continue;
        }
      }
      // Only the call form is renamed, for example CURRENT_DATE() to BQ_CURRENT_DATE(); the
      // parentheses are copied by later iterations.
      if (t.kind == Tok::kIdent && call && (upper == "CURRENT_TIMESTAMP" || upper == "CURRENT_DATE")) {
        out += "BQ_" + upper;
        prev = &t;
        continue;
      }
      // Catches the type of a CAST: CAST(x AS INT64) becomes CAST(x AS INTEGER). The rule is an
      // identifier after AS and right before ")". Types missing from the map are copied unchanged.
      if (t.kind == Tok::kIdent && prev_kw == "AS" && after && after->kind == Tok::kOp && after->text == ")") {
        static const std::map<std::string, std::string> kTypes = {
            {"STRING", "TEXT"},     {"INT64", "INTEGER"}, {"FLOAT64", "REAL"},    {"BOOL", "INTEGER"},
            {"BOOLEAN", "INTEGER"}, {"NUMERIC", "REAL"},  {"BIGNUMERIC", "REAL"}, {"BYTES", "BLOB"}};
        if (auto it = kTypes.find(upper); it != kTypes.end()) {
          out += it->second;
          prev = &t;
          continue;
        }
      }
      // A path: parts joined by dots, each plain or in backticks.
      std::vector<std::string> parts;
      bool quoted_path = false;
      auto add = [&](const Token& p) {
        if (p.kind == Tok::kQuoted) {
          size_t from = 0;
          for (size_t dot; (dot = p.text.find('.', from)) != std::string::npos; from = dot + 1) {
            parts.push_back(p.text.substr(from, dot - from));
            quoted_path = true;
          }
          parts.push_back(p.text.substr(from));
        } else {
          parts.push_back(p.text);
        }
      };
      add(t);
      size_t last = i;
      // After FROM or JOIN an unquoted project id may hold dashes
      // (my-proj-1.ds.t); the lexer split it at each one, and a digit
      // run took the dots after it into a number.
      if (t.kind == Tok::kIdent && (prev_kw == "FROM" || prev_kw == "JOIN")) {
        while (last + 2 < toks.size() && toks[last + 1].kind == Tok::kOp && toks[last + 1].text == "-" &&
               (toks[last + 2].kind == Tok::kIdent || toks[last + 2].kind == Tok::kNumber)) {
          std::string_view piece = toks[last + 2].text;
          size_t dot = piece.find('.');
          parts.back() += "-" + std::string(piece.substr(0, dot));
          while (dot != std::string_view::npos) {
            piece.remove_prefix(dot + 1);
            dot = piece.find('.');
            parts.emplace_back(piece.substr(0, dot));
          }
          last += 2;
        }
      }
      // Unlike ReadPath, this only continues through dots that touch their neighbours, with no
      // spaces.
      while (last + 2 < toks.size() && toks[last + 1].kind == Tok::kOp && toks[last + 1].text == "." &&
             (toks[last + 2].kind == Tok::kIdent || toks[last + 2].kind == Tok::kQuoted)) {
        add(toks[last + 2]);
        last += 2;
      }
      const Token* after_path = next_sig(last);
      bool path_call = after_path && after_path->kind == Tok::kOp && after_path->text == "(";
      // A path is a table when it follows FROM or JOIN, or when it is a backtick path of three or
      // more parts anywhere, such as `p.d.t` in a subquery. A path followed by "(" is never a
      // table.
      bool table_context = !path_call && (prev_kw == "FROM" || prev_kw == "JOIN" || (quoted_path && parts.size() >= 3));
      // A dataset's INFORMATION_SCHEMA.TABLES: its tables as rows.
      if (parts.size() >= 3 && parts.size() <= 4 && Upper(parts[parts.size() - 2]) == "INFORMATION_SCHEMA" &&
          Upper(parts.back()) == "TABLES") {
        TableRef ds = parts.size() == 4 ? TableRef{parts[0], parts[1], ""} : TableRef{project, parts[0], ""};
        if (!FindDataset(ds.project, ds.dataset)) {
          return std::unexpected(QueryError{
              404, "notFound",
              fmt::format("Not found: Dataset {}:{} was not found in location US", ds.project, ds.dataset)});
        }
        std::string rows;
        for (const auto& info : tables_) {
          if (info.project != ds.project || info.dataset != ds.dataset) continue;
          rows += fmt::format("{}SELECT {} AS table_catalog, {} AS table_schema, {} AS table_name, 'BASE TABLE' AS "
                              "table_type",
                              rows.empty() ? "" : " UNION ALL ", QuoteString(info.project), QuoteString(info.dataset),
                              QuoteString(info.table));
        }
        // A dataset with no tables still gives the four columns, and WHERE 0 gives no rows.
        if (rows.empty()) rows = "SELECT '' AS table_catalog, '' AS table_schema, '' AS table_name, '' AS table_type WHERE 0";
        out += "(" + rows + ")";
        i = last;
        prev = &toks[last];
        continue;
      }
      // Three parts give a full reference and two parts use the default project. One part resolves
      // only when the default dataset holds such a table; otherwise it is copied as written, so
      // CTE names and aliases keep working.
      std::optional<TableRef> ref;
      if (table_context && parts.size() == 3) {
        ref = TableRef{parts[0], parts[1], parts[2]};
      } else if (table_context && parts.size() == 2) {
        ref = TableRef{default_dataset ? default_dataset->project : project_, parts[0], parts[1]};
      } else if (table_context && parts.size() == 1 && default_dataset &&
                 FindTable(default_dataset->project, default_dataset->dataset, parts[0])) {
        ref = TableRef{default_dataset->project, default_dataset->dataset, parts[0]};
      }
      if (ref) {
        // The dataset is checked first, so a missing dataset is reported as such rather than as a
        // missing table.
        if (!FindDataset(ref->project, ref->dataset)) {
          return std::unexpected(QueryError{
              404, "notFound",
              fmt::format("Not found: Dataset {}:{} was not found in location US", ref->project, ref->dataset)});
        }
        if (!FindTable(ref->project, ref->dataset, ref->table)) {
          return std::unexpected(QueryError{404, "notFound",
                                            fmt::format("Not found: Table {}:{}.{} was not found in location US",
                                                        ref->project, ref->dataset, ref->table)});
        }
        // Each table is listed once; the list drives the bytes estimate and the column lookup for
        // typing.
        if (std::find(result.referenced.begin(), result.referenced.end(), *ref) == result.referenced.end()) {
          result.referenced.push_back(*ref);
        }
        // Always quoted, since other projects' names hold '@' and '/'.
        out += QuoteIdent(SqliteTable(ref->project, ref->dataset, ref->table));
      } else {
        // A path that is no table, such as a column or t.c, keeps its dots. Its parts are quoted
        // when the first token or some part was backtick-quoted: `t`.x becomes "t".x.
        for (size_t k = 0; k < parts.size(); ++k) {
          if (k) out += '.';
          out += t.kind == Tok::kQuoted || quoted_path ? QuoteIdent(parts[k]) : parts[k];
        }
      }
      i = last;
      prev = &toks[last];
      continue;
    }
    if (t.kind == Tok::kString) {
      // A timestamp literal compared with a TIMESTAMP column becomes the
      // stored form (microseconds), as GoogleSQL coerces it.
      const Token* after = next_sig(i);
      // A literal counts as a timestamp when character 10 is 'T' or a blank, which is where a date
      // part ends. Next to a comparison, "ts >= '2024-01-01 00:00:00'" becomes "ts >=
      // 1704067200000000". Date-only text such as '2024-01-02' and text that fails to parse stay
      // strings.
      bool has_time = t.text.size() > 10 && (t.text[10] == 'T' || t.text[10] == ' ');
      if (has_time && (IsComparison(prev) || IsComparison(after))) {
        if (auto m = ParseTimestamp(t.text)) {
          out += std::to_string(*m);
          prev = &t;
          continue;
        }
      }
      out += QuoteString(t.text);
      prev = &t;
      continue;
    }
    // Numbers, operators and @ parameters are copied verbatim.
    out += t.text;
    prev = &t;
  }

  // Estimate only: rows × columns × 8 for each referenced table. The metrics table gives 360 × 6 ×
  // 8 = 17,280 bytes.
  for (const auto& ref : result.referenced) {
    if (const TableInfo* info = FindTable(ref.project, ref.dataset, ref.table)) {
      result.bytes_processed += info->num_rows * static_cast<int64_t>(info->schema["fields"].size()) * 8;
    }
  }

  // The authorizer runs during prepare, so checks are on only for this call; they are off again
  // before any other statement runs.
  authorize_ = true;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, out.c_str(), static_cast<int>(out.size()), 0, &stmt, &tail);
  authorize_ = false;
  // Holds a reference to stmt and finalizes it on every return below, including the early ones;
  // finalizing a null statement does nothing.
  struct Finalize {
    sqlite3_stmt*& s;
    ~Finalize() { sqlite3_finalize(s); }
  } finalize{stmt};
  if (rc != SQLITE_OK) return std::unexpected(MapSqliteError(sqlite3_errmsg(db_)));
  // A null statement with OK status means the text held only blanks or comments.
  if (!stmt) return std::unexpected(QueryError{400, "invalidQuery", "Syntax error: Unexpected end of script"});
  // Anything after the first statement except blanks and semicolons is a second statement: "SELECT
  // 1;;" passes, "SELECT 1; SELECT 2" does not.
  for (const char* p = tail; p && *p; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
      return std::unexpected(QueryError{400, "invalidQuery", "The local endpoint runs one statement per query"});
    }
  }
  // A second guard beside the authorizer: statements that could write are refused even if they
  // were prepared.
  if (!sqlite3_stmt_readonly(stmt)) {
    return std::unexpected(QueryError{400, "invalidQuery", "The local endpoint runs read-only queries only"});
  }

  // Result schema: a column's own field when it comes straight from a
  // table, else the type of its expression, else its values' storage class.
  std::map<std::string, json::Json> columns;
  for (const auto& ref : result.referenced) {
    if (const TableInfo* info = FindTable(ref.project, ref.dataset, ref.table)) {
      for (const auto& f : info->schema["fields"]) columns.emplace(f.value("name", ""), f);
    }
  }
  auto items = SelectItems(toks);
  int ncols = sqlite3_column_count(stmt);
  // The parsed items are used only when their count equals SQLite's column count, for example not
  // for SELECT *.
  if (static_cast<int>(items.size()) != ncols) items.clear();
  std::vector<json::Json> fields(static_cast<size_t>(ncols));
  std::vector<bool> known(static_cast<size_t>(ncols), false);
  for (int c = 0; c < ncols; ++c) {
    const char* name = sqlite3_column_name(stmt, c);
    // Every column starts as a NULLABLE STRING named by SQLite, or f<c>_ when SQLite gives no
    // name.
    json::Json field = {{"name", name ? name : fmt::format("f{}_", c)}, {"type", "STRING"}, {"mode", "NULLABLE"}};
    const char* table = sqlite3_column_table_name(stmt, c);
    const char* origin = sqlite3_column_origin_name(stmt, c);
    bool done = false;
    // A column taken straight from a table copies that table's field, keeping its type and
    // subfields so ValueToCell decodes stored microseconds and JSON. REQUIRED becomes NULLABLE and
    // the description is dropped. The loops do not stop at the first match.
    if (table && origin) {
      for (const auto& info : tables_) {
        if (SqliteTable(info.project, info.dataset, info.table) != table) continue;
        for (const auto& f : info.schema["fields"]) {
          if (f.value("name", "") == origin) {
            json::Json copy = f;
            copy["name"] = field["name"];
            if (copy.value("mode", "") == "REQUIRED") copy["mode"] = "NULLABLE";
            copy.erase("description");
            field = std::move(copy);
            done = true;
          }
        }
      }
    }
    // Otherwise the expression's inferred field or type is used.
    if (!done && !items.empty()) {
      json::Json column_field;
      std::string type = InferType(items[static_cast<size_t>(c)], columns, &column_field);
      if (!column_field.is_null()) {
        column_field["name"] = field["name"];
        column_field.erase("description");
        if (column_field.value("mode", "") == "REQUIRED") column_field["mode"] = "NULLABLE";
        field = std::move(column_field);
        done = true;
      } else if (!type.empty()) {
        field["type"] = type;
        done = true;
      }
    }
    // Names not starting with a letter or underscore are replaced: "SELECT 1" gives a column
    // SQLite names "1", which becomes f0_.
    if (!field.value("name", "").empty() && !IsIdentStart(field.value("name", "")[0])) {
      field["name"] = fmt::format("f{}_", c);
    }
    fields[static_cast<size_t>(c)] = std::move(field);
    known[static_cast<size_t>(c)] = done;
  }

  // Execution gets 20 seconds; the progress handler checks the deadline every 10,000 SQLite
  // virtual-machine steps. Unset removes the handler on every return.
  StepBudget budget{std::chrono::steady_clock::now() + std::chrono::seconds(20)};
  sqlite3_progress_handler(db_, 10000, Progress, &budget);
  struct Unset {
    sqlite3* db;
    ~Unset() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  } unset{db_};
  // Beyond 2,000,000 rows the query fails with responseTooLarge instead of collecting more.
  constexpr size_t kMaxRows = 2'000'000;
  while (true) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(MapSqliteError(sqlite3_errmsg(db_)));
    if (result.rows.size() >= kMaxRows) {
      return std::unexpected(QueryError{403, "responseTooLarge", "Response too large to return."});
    }
    // A column still untyped takes the storage class of its first non-null value; once typed it
    // keeps that type. A column with only NULLs stays STRING.
    for (int c = 0; c < ncols; ++c) {
      if (known[static_cast<size_t>(c)]) continue;
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          fields[static_cast<size_t>(c)]["type"] = "INTEGER";
          break;
        case SQLITE_FLOAT:
          fields[static_cast<size_t>(c)]["type"] = "FLOAT";
          break;
        case SQLITE_BLOB:
          fields[static_cast<size_t>(c)]["type"] = "BYTES";
          break;
        case SQLITE_TEXT:
          fields[static_cast<size_t>(c)]["type"] = "STRING";
          break;
        default:
          continue;
      }
      known[static_cast<size_t>(c)] = true;
    }
    // A dry run still steps the whole query, so run-time errors and value-based types still
    // appear; only the rows are not kept.
    if (dry_run) continue;
    json::Json f = json::Json::array();
    // Each cell is encoded with the column's field as typed so far.
    for (int c = 0; c < ncols; ++c) f.push_back({{"v", ValueToCell(stmt, c, fields[static_cast<size_t>(c)])}});
    result.rows.push_back({{"f", std::move(f)}});
  }
  // The schema holds the fields as they stand after the last row.
  result.schema = {{"fields", fields}};
  return result;
}

}  // namespace vbq::google_endpoint::bq
