/*
 * Canonicalises header names and maps forwarded HTTP headers into and out of two header shapes.
 * Request maps hold one text per key, with forwarded names under an "http_" prefix; resource maps
 * hold a list per key. Every lookup and delete compares names after CanonicalHeaderKey, so case
 * and prefix spelling in stored keys do not matter. The setters store names as given.
 */
#include "model/headers.h"

namespace vbq::model {

namespace {
bool ValidHeaderByte(unsigned char c) {
  // RFC 7230 token characters.
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}
constexpr std::string_view kPrefix = "http_";
}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!ValidHeaderByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  // A letter is upper-cased only at the start or right after a '-', and lower-cased everywhere
  // else. For example, "x_ID" becomes "X_id", because '_' does not start a new word.
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

void SetHTTPHeader(RequestHeaders& headers, std::string_view name, std::string value) {
  headers[std::string(kPrefix) + std::string(name)] = std::move(value);
}

void DeleteHTTPHeader(RequestHeaders& headers, std::string_view name) {
  std::string plain = CanonicalHeaderKey(name);
  std::string prefixed = CanonicalHeaderKey(std::string(kPrefix) + std::string(name));
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    std::string key = CanonicalHeaderKey(it->first);
    if (key == plain || key == prefixed) {
      // Returns right after erasing, since the iterator is invalid afterwards. For the name "foo",
      // both a stored "http_foo" (canonical "Http_foo") and a plain "Foo" match.
      headers.erase(it);
      return;
    }
  }
}

HTTPHeader GetHTTPHeaders(const RequestHeaders& headers) {
  HTTPHeader out;
  for (const auto& [key, value] : headers) {
    std::string canonical = CanonicalHeaderKey(key);
    // These three are matched by canonical name whether or not they carry the prefix. For
    // "http_x-custom" the prefix is cut and "X-Custom" is stored. Keys that canonicalise alike
    // overwrite one another, so the last in key order wins.
    if (canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie") {
      out[canonical] = {value};
    } else if (key.starts_with(kPrefix)) {
      out[CanonicalHeaderKey(std::string_view(key).substr(kPrefix.size()))] = {value};
    }
  }
  return out;
}

std::string GetHTTPHeader(const RequestHeaders& headers, std::string_view name) {
  HTTPHeader all = GetHTTPHeaders(headers);
  auto it = all.find(CanonicalHeaderKey(name));
  return it == all.end() || it->second.empty() ? std::string() : it->second.front();
}

void SetHTTPHeader(ResourceHeaders& headers, std::string_view name, std::string value) {
  headers[std::string(name)] = {std::move(value)};
}

void DeleteHTTPHeader(ResourceHeaders& headers, std::string_view name) {
  std::string canonical = CanonicalHeaderKey(name);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (CanonicalHeaderKey(it->first) == canonical) {
      headers.erase(it);
      return;
    }
  }
}

HTTPHeader GetHTTPHeaders(const ResourceHeaders& headers) {
  HTTPHeader out;
  for (const auto& [key, values] : headers) {
    // Keys that canonicalise alike merge their lists in map order. "Content-Type" sorts before
    // "content-type", so its values come first.
    auto& list = out[CanonicalHeaderKey(key)];
    list.insert(list.end(), values.begin(), values.end());
  }
  return out;
}

std::string GetHTTPHeader(const ResourceHeaders& headers, std::string_view name) {
  HTTPHeader all = GetHTTPHeaders(headers);
  auto it = all.find(CanonicalHeaderKey(name));
  return it == all.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace vbq::model
