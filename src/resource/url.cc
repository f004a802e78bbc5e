/*
 * Parses URLs and request targets and converts between their raw and decoded forms. Parse cuts off
 * the fragment. ParseWithoutFragment then rejects control bytes, takes an optional scheme, splits
 * off the query, reads an authority after "//" and decodes the path, keeping both path and
 * raw_path. Request targets skip the scheme and authority steps. Unescape and Escape share
 * ShouldEscape's per-part rules, selected by Mode, so validation and escaping agree. ParseQuery
 * and EscapedPath build on them for query values and for the escaped path the router cleans.
 */
#include "resource/url.h"

#include <algorithm>

#include "base/result.h"
#include "base/strings.h"

namespace vbq::resource {

namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only called after IsHex has accepted c, so anything that is not a digit or a lowercase letter is
// an uppercase A-F.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether c must be percent-encoded in the given part of a URL (RFC 3986
// unreserved and sub-delimiter rules, per part).
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Hosts and zones also keep sub-delimiters, ':', brackets, '<', '>' and '"' unescaped.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    // Reserved characters depend on the part. A path escapes only '?'. Userinfo escapes '@', '/',
    // '?' and ':'. A query component escapes all of them, and a fragment none. Hosts and zones
    // reach here only with '/', '?' or '@', which fall through to being escaped.
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  // Fragments also keep '!', '(', ')' and '*'. Everything else left, space included, needs
  // escaping.
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Error EscapeError(std::string_view s) { return Errorf("invalid URL escape {}", Quote(s)); }

// Decodes in two passes. The first validates every escape and notes whether decoding would change
// anything, so unchanged input is returned as a plain copy. The second pass can read both hex
// digits without bounds checks because the first proved they exist.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  bool changes = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // A '%' needs two hex digits after it: "%4" at the end or "%zz" fails, and the error quotes
      // up to three bytes starting at the '%'.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return Fail(EscapeError(s.substr(i, 3)));
      std::string_view esc = s.substr(i, 3);
      // A first hex digit below 8 means a byte below 0x80, so in host mode "%41" fails while "%C3"
      // passes.
      int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
      // In host names only escapes of non-ASCII bytes make sense (and "%25"
      // introduces an IPv6 zone).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") return Fail(EscapeError(esc));
      // A zone accepts "%25", an escaped space, and escapes of bytes a host may hold raw. For
      // example, "%2F" fails because '/' needs escaping in a host.
      if (mode == Mode::kZone && esc != "%25" && v != ' ' && ShouldEscape(static_cast<unsigned char>(v), Mode::kHost)) {
        return Fail(EscapeError(esc));
      }
      changes = true;
      i += 3;
      continue;
    }
    // '+' counts as a change only in query components, where the second pass turns it into a
    // space.
    if (c == '+') {
      changes = changes || mode == Mode::kQueryComponent;
    } else if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Failf("invalid character {} in host name", Quote(s.substr(i, 1)));
    }
    ++i;
  }
  if (!changes) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Escapes with uppercase hex and turns a space in a query component into '+'. So "a b/c" becomes
// "a+b%2Fc" in query mode and "a%20b/c" in path mode.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, mode)) {
      if (c == ' ' && mode == Mode::kQueryComponent) {
        out.push_back('+');
        continue;
      }
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Whether s is acceptable as an already-escaped path.
bool ValidEncodedPath(std::string_view s) {
  // '%' and the listed sub-delimiters are accepted as they are. Any other byte must be one that
  // ShouldEscape leaves alone in a path, so a raw space or '?' rejects the path.
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), Mode::kPath)) return false;
    }
  }
  return true;
}

bool ContainsCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// Splits at the first sep. Without one, all of s is the first part and the second is empty, and
// *found tells that apart from an empty tail.
std::pair<std::string_view, std::string_view> Cut(std::string_view s, char sep, bool* found = nullptr) {
  size_t i = s.find(sep);
  if (found) *found = i != std::string_view::npos;
  if (i == std::string_view::npos) return {s, {}};
  return {s.substr(0, i), s.substr(i + 1)};
}

// Splits "scheme:rest". A text that does not start like a scheme has none.
Result<std::pair<std::string, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Failf("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](char x) { return x >= 'A' && x <= 'Z' ? static_cast<char>(x + 32) : x; });
      return std::pair<std::string, std::string_view>{scheme, raw.substr(i + 1)};
    }
    break;
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> ParseHost(std::string_view host) {
  // A bracketed host takes its port after the last ']'. A "%25" inside the brackets starts a zone,
  // so the text before it, the zone, and the rest from ']' onward are each unescaped under their
  // own mode and then joined.
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Failf("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) return Failf("invalid port {} after host", Quote(colon_port));
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) return Failf("invalid port {} after host", Quote(colon_port));
  }
  // The whole host, port included, is unescaped in host mode, where ':' and brackets are allowed
  // raw.
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    if (IsAlnum(static_cast<unsigned char>(c))) return true;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        return true;
      default:
        return false;
    }
  });
}

Error ParseAuthority(std::string_view authority, Url& url) {
  // The last '@' separates userinfo from host, so "a@b@h" has userinfo "a@b", which ValidUserinfo
  // accepts.
  size_t at = authority.rfind('@');
  VBQ_ASSIGN_OR_RETURN(auto host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  url.host = std::move(host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Errorf("invalid userinfo");
  auto [user, password] = Cut(userinfo, ':');
  // User and password are decoded only to check their escapes. The decoded text is not kept; only
  // has_userinfo is set.
  if (auto u = Unescape(user, Mode::kUserPassword); !u) return u.error();
  if (auto p = Unescape(password, Mode::kUserPassword); !p) return p.error();
  url.has_userinfo = true;
  return {};
}

// Splits off the query: a lone trailing "?" marks an empty but present query.
std::string_view SplitQuery(std::string_view rest, Url& url) {
  // A single '?' that ends rest marks an empty query as present, so "/a?" sets force_query. With
  // "/a?b?" the query is "b?", everything after the first '?'.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    return rest.substr(0, rest.size() - 1);
  }
  auto [before, query] = Cut(rest, '?');
  url.raw_query = std::string(query);
  return before;
}

Error SetPath(std::string_view rest, Url& url) {
  VBQ_ASSIGN_OR_RETURN(auto path, Unescape(rest, Mode::kPath));
  url.path = std::move(path);
  url.raw_path = std::string(rest);
  return {};
}

Result<Url> ParseWithoutFragment(std::string_view raw, bool path_only) {
  Url url;
  if (ContainsCTL(raw)) return Failf("invalid control character in URL");
  if (raw == "*") {
    url.path = url.raw_path = "*";
    return url;
  }
  std::string_view rest = raw;
  if (!path_only) {
    VBQ_ASSIGN_OR_RETURN(auto scheme, GetScheme(raw));
    url.scheme = std::move(scheme.first);
    rest = scheme.second;
  }
  rest = SplitQuery(rest, url);
  if (!path_only) {
    if (rest.empty() || rest[0] != '/') {
      // With a scheme and no leading '/', the rest is opaque: "mailto:a@b" keeps "a@b" there and
      // has no path.
      if (!url.scheme.empty()) {
        url.opaque = std::string(rest);
        return url;
      }
      // "a:b/c" would read as a scheme; relative paths must not look like one.
      if (Cut(rest, '/').first.find(':') != std::string_view::npos) {
        return Failf("first path segment in URL cannot contain colon");
      }
    }
    // An authority follows "//", except that without a scheme "///" starts a plain path. Request
    // targets never reach this code, so for them "//x" stays a path.
    if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
      std::string_view authority = rest.substr(2);
      rest = {};
      if (size_t i = authority.find('/'); i != std::string_view::npos) {
        rest = authority.substr(i);
        authority = authority.substr(0, i);
      }
      VBQ_RETURN_IF_ERROR(ParseAuthority(authority, url));
    }
  }
  VBQ_RETURN_IF_ERROR(SetPath(rest, url));
  return url;
}

Result<Url> Parse(std::string_view raw, bool path_only) {
  // The fragment starts at the first '#'. Errors while parsing quote the text before it, and
  // fragment errors quote the whole input.
  auto [before, fragment] = Cut(raw, '#');
  auto url = ParseWithoutFragment(before, path_only);
  if (!url) return Failf("parse {}: {}", Quote(before), url.error());
  if (!fragment.empty()) {
    auto frag = Unescape(fragment, Mode::kFragment);
    if (!frag) return Failf("parse {}: {}", Quote(raw), frag.error());
    url->fragment = std::move(*frag);
  }
  return url;
}

}  // namespace

Result<Url> ParseUrl(std::string_view raw) { return Parse(raw, false); }

Result<Url> ParseRequestTarget(std::string_view raw) { return Parse(raw, true); }

std::string EscapedPath(std::string_view path, std::string_view raw_path) {
  // Returns raw_path when it is a valid escaped path that decodes back to path, e.g. raw "/a%2Fb"
  // for path "/a/b", which keeps the escaped slash visible. Otherwise path is re-escaped, with "*"
  // as the one exception.
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto decoded = Unescape(raw_path, Mode::kPath);
    if (decoded && *decoded == path) return std::string(raw_path);
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues values;
  while (!raw_query.empty()) {
    auto [pair, rest] = Cut(raw_query, '&');
    raw_query = rest;
    // Pairs are split on '&'. An empty pair, one containing ';' and one with a bad escape are
    // dropped, so "a=1&a=2;x&b" gives a: ["1"] and b: [""].
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    auto [key, value] = Cut(pair, '=');
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) continue;
    values[std::move(*k)].push_back(std::move(*v));
  }
  return values;
}

std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Only bytes of 0x80 and above are escaped, in lowercase hex; all ASCII, spaces included,
    // passes through unchanged.
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace vbq::resource
