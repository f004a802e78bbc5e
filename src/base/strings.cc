/*
 * Byte-level text helpers: UTF-8 validation lets Quote pass valid non-ASCII text through, and
 * ParseBool uses Quote to show rejected input in its error.
 */
#include "base/strings.h"

namespace vbq {

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t need = 0;
  // Other lead bytes leave need at 0: continuation bytes, 0xC0 and 0xC1 (which only start overlong
  // two-byte forms) and 0xF5 upwards (beyond U+10FFFF).
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
  }
  // A sequence cut off by the end of s is invalid; this check also keeps the continuation-byte
  // reads in bounds.
  if (need == 0 || i + need > s.size()) return 0;
  for (size_t k = 1; k < need; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  auto c1 = static_cast<unsigned char>(s[i + 1]);
  // Second-byte limits reject overlong three- and four-byte forms, surrogates and code points
  // above U+10FFFF; e.g. ED A0 80 (U+D800) returns 0.
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) {
    return 0;
  }
  return need;
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are encoded one at a time, so a UTF-8 character such as C3 A9 becomes %C3%A9.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~' ||
                            keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // A byte that does not start valid UTF-8 falls through to the switch, where it is written as
    // \xhh and the loop advances by one byte.
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        // DEL (0x7F) is escaped too; e.g. byte 0x1B becomes \x1b.
        if (c < 0x20 || c >= 0x7F) {
          out.append("\\x");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

Result<bool> ParseBool(std::string_view s) {
  // Comparison is exact, so "tRUE" or " true" fail.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Failf("strconv.ParseBool: parsing {}: invalid syntax", Quote(s));
}

}  // namespace vbq
