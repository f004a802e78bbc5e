// URL parsing for resource calls, following the generic URI syntax with the
// leniencies browsers and common HTTP stacks share: the query text is kept
// raw and only checked when it is split into values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vbq::resource {

// Query parameters: decoded key → decoded values in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" → "x"
  std::string host;    // decoded, with its port
  bool has_userinfo = false;
  std::string path;      // decoded
  std::string raw_path;  // as written
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;      // decoded
};

// An absolute or relative URL. Fails on control characters, malformed
// percent-escapes outside the query, a leading ":", a colon in the first
// segment of a relative path, bad ports and characters not allowed in host
// names.
Result<Url> ParseUrl(std::string_view raw);

// A request target that always names a path ("//a" is the path "//a", not
// the host "a"), followed by an optional query and fragment.
Result<Url> ParseRequestTarget(std::string_view raw);

// The path in escaped form: raw_path when it is a valid encoding of path,
// otherwise path escaped.
std::string EscapedPath(std::string_view path, std::string_view raw_path);

// Decodes a query component: "+" is a space, percent-escapes must be valid.
Result<std::string> QueryUnescape(std::string_view s);

// Splits a raw query at "&" and "=" and decodes each part. Pairs that are
// malformed (bad escapes, a ";" separator) are skipped.
QueryValues ParseQuery(std::string_view raw_query);

// Percent-encodes bytes outside ASCII, for header values such as Location.
std::string HexEscapeNonASCII(std::string_view s);

}  // namespace vbq::resource
