#include "resource/router.h"

#include "base/strings.h"
#include "model/model.h"

namespace vbq::resource {

const Error kRouteExists = Error::New("route already registered");

namespace {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool ContainsEscapedSlash(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '%' && s[i + 1] == '2' && (s[i + 2] == 'F' || s[i + 2] == 'f')) return true;
  }
  return false;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  const size_t n = rooted.size();
  std::string out = "/";
  for (size_t r = 1; r < n;) {
    if (rooted[r] == '/') {
      ++r;
    } else if (rooted[r] == '.' && (r + 1 == n || rooted[r + 1] == '/')) {
      ++r;
    } else if (rooted[r] == '.' && rooted[r + 1] == '.' && (r + 2 == n || rooted[r + 2] == '/')) {
      r += 2;
      // Drop the last element; ".." at the root stays at the root.
      size_t cut = out.rfind('/');
      out.resize(cut == 0 ? 1 : cut);
    } else {
      if (out.size() != 1) out.push_back('/');
      while (r < n && rooted[r] != '/') out.push_back(rooted[r++]);
    }
  }
  // Keep a trailing slash: "/a/" and "/a" are different routes.
  if (rooted.back() == '/' && out != "/") out.push_back('/');
  return out;
}

Error Router::Handle(std::string path, HttpHandler handler) {
  if (path.empty() || path[0] != '/') return Errorf("route path {} does not begin with \"/\"", Quote(path));
  if (!handler) return Errorf("route {} has no handler", Quote(path));
  if (routes_.contains(path)) return Errorf("{}: {}", Quote(path), kRouteExists);
  routes_.emplace(std::move(path), std::move(handler));
  return {};
}

void Router::ServeHTTP(ResponseWriter& w, const HttpRequest& r) const {
  std::string escaped = r.EscapedPath();
  std::string clean = CleanPath(escaped);
  if (clean != escaped) {
    if (!r.raw_query.empty()) clean += "?" + r.raw_query;
    Redirect(w, r, clean, 301);
    return;
  }
  // Routes are compared segment by segment, so an escaped "/" inside a
  // segment never matches a route boundary.
  if (!ContainsEscapedSlash(escaped)) {
    if (auto it = routes_.find(r.path); it != routes_.end()) {
      it->second(w, r);
      return;
    }
  }
  NotFound(w, r);
}

void NotFound(ResponseWriter& w, const HttpRequest&) { HttpError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const HttpRequest& r, std::string_view url, int code) {
  HeaderMap& h = w.Header();
  // Old clients may not follow the status alone, so GET answers carry a
  // short link, unless the handler already chose a content type.
  bool had_type = h.entries().contains("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    std::string body = "<a href=\"" + HtmlEscape(url) + "\">" + std::string(model::Status{code}.Text()) + "</a>.\n\n";
    w.Write(body);
  }
}

}  // namespace vbq::resource
