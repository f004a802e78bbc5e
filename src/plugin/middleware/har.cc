/*
 * Records a query's outgoing HTTP calls as HAR 1.2 entries. The outgoing middleware copies each
 * request and captures its body up to the per-body limit. It also swaps the response body for one
 * that still yields every byte to the caller, times the call and hands the entry to
 * HARCapture::Add. Add turns bodies into UTF-8 or Base64 text and keeps them only while the
 * request's retained total stays within its limit, all under the capture's mutex. Render later
 * walks the stored entries under the same mutex and writes the JSON archive, redacting secret
 * headers, cookie values and secret query values both in the query list and in the URL.
 */
#include "plugin/middleware/har.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/json.h"
#include "model/headers.h"

namespace vbq::plugin {

namespace {

using httpclient::Body;
using httpclient::HTTPHeader;
using httpclient::Request;
using httpclient::RequestSender;
using httpclient::Response;

// Written in place of every secret header value, every cookie value and every secret query
// parameter value.
constexpr std::string_view kRedacted = "REDACTED";
constexpr std::string_view kCreatorName = "vbq-plugin-runtime";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Callers must pass i < s.size().
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // A byte below 0x80 is a complete one-byte sequence.
  if (c < 0x80) return 1;
  size_t len;
  uint32_t min;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // A lead byte whose sequence would run past the end of the string is invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates; e.g. C0 80 has the two-byte
  // shape but decodes to 0, below the minimum 0x80, so it yields 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Steps over whole sequences and fails on the first invalid one; the empty string counts as valid.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Sized to the padded encoded length 4 * ceil(n / 3), e.g. 5 input bytes give 4 * (7 / 3) = 8
// characters. The count EVP_EncodeBlock returns then trims the string, and a negative count leaves
// it empty.
std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Case-insensitive match against a fixed list of header names whose values get redacted.
bool SecretHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"authorization", "proxy-authorization", "cookie",
                                                             "set-cookie", "x-api-key"};
  std::string l = Lower(name);
  return std::find(kNames.begin(), kNames.end(), l) != kNames.end();
}

// Case-insensitive match against a fixed list of secret parameter names; callers pass the already
// unescaped name.
bool SecretQueryParam(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "api_key", "apikey", "api-key", "access_token", "token", "sig", "signature", "x-amz-signature", "key"};
  std::string l = Lower(name);
  return std::find(kNames.begin(), kNames.end(), l) != kNames.end();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: "+" is a space, "%XX" a byte; bad escapes stay as they are.
std::string QueryUnescape(std::string_view s) {
  // An escape needs two hex digits after the '%', so "a%20b" gives "a b", while "%zz" or a
  // trailing "%4" is copied literally.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Yields pairs in URL order with names and values unescaped. Text after '#' is ignored, empty
// parts are skipped, and a part without '=' gets an empty value; "?a=1&&b" gives (a, 1) and (b,
// "").
std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string name = QueryUnescape(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : QueryUnescape(part.substr(eq + 1));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The URL with the values of secret query parameters replaced, so that the
// recorded URL does not give away what the query string list hides.
std::string RedactURL(std::string_view url) {
  // A URL without a query is returned unchanged.
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  size_t hash = url.find('#', q);
  std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  // Rebuilds the query part by part, keeping each part's raw spelling and every '&', even around
  // empty parts, so only secret values change. E.g. "/x?token=abc&a=1#f" becomes
  // "/x?token=REDACTED&a=1#f". A secret name without '=' also gains "=REDACTED".
  std::string out(url.substr(0, q + 1));
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = part.find('=');
    // The name is unescaped before matching, so an escaped spelling of a secret name is still
    // redacted.
    if (!part.empty() && SecretQueryParam(QueryUnescape(part.substr(0, eq)))) {
      out.append(part.substr(0, eq));
      out.append("=");
      out.append(kRedacted);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Names of the cookies in Cookie header values ("a=1; b=2").
std::vector<std::string> CookieNames(const model::HTTPHeader& h) {
  // Looks the header up under the exact key "Cookie". Each value is split on ';' and each name is
  // the trimmed text before '=', so "a=1; b=2" yields a and b; empty names are dropped.
  std::vector<std::string> out;
  auto it = h.find("Cookie");
  if (it == h.end()) return out;
  for (const std::string& v : it->second) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::string_view name = Trim(part.substr(0, part.find('=')));
      if (!name.empty()) out.emplace_back(name);
    }
  }
  return out;
}

// Names of the cookies set by Set-Cookie header values.
std::vector<std::string> SetCookieNames(const model::HTTPHeader& h) {
  // Only the part of each value before the first ';' names the cookie; the attributes after it are
  // ignored.
  std::vector<std::string> out;
  auto it = h.find("Set-Cookie");
  if (it == h.end()) return out;
  for (const std::string& v : it->second) {
    std::string_view first = std::string_view(v).substr(0, v.find(';'));
    std::string_view name = Trim(first.substr(0, first.find('=')));
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

// Returns an empty string when the header is absent or has no values.
std::string FirstValue(const model::HTTPHeader& h, std::string_view name) {
  auto it = h.find(std::string(name));
  return it == h.end() || it->second.empty() ? std::string() : it->second.front();
}

// RFC 3339 in UTC with up to nine fraction digits (trailing zeros dropped).
std::string RFC3339UTC(std::chrono::system_clock::time_point t) {
  // Splits nanoseconds into whole seconds and a fraction kept in [0, 1e9). Before the epoch the
  // remainder is negative, so -1 ns becomes second -1 with fraction 999999999.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000, secs -= 1;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The fraction is zero-padded to nine digits and then loses its trailing zeros, so 500000000
    // ns prints as ".5".
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  out += "Z";
  return out;
}

std::string StatusText(int code) {
  std::string_view text = model::Status{code}.Text();
  // Codes without a reason phrase read as 500's; leave those empty.
  if (code != 500 && text == model::Status{500}.Text()) return {};
  return std::string(text);
}

// A body that first yields bytes already read, then either the rest of
// the original body or the error that stopped the capture.
class ReplayBody final : public Body {
 public:
  ReplayBody(std::string prefix, std::unique_ptr<Body> rest, Error err)
      : prefix_(std::move(prefix)), rest_(std::move(rest)), err_(std::move(err)) {}
  // Destroying the replay body closes the original body it wraps.
  ~ReplayBody() override { Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    // Serves the buffered bytes first, over several reads when buf is smaller than what remains of
    // the prefix.
    if (pos_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    // After the prefix, a stored error is returned on every read and is never cleared.
    if (!err_.ok()) return Fail(err_);
    // Without an original body left to read, the prefix is the whole body and reads report its
    // end.
    if (!rest_) return size_t{0};
    return rest_->Read(buf);
  }
  void Close() override {
    if (rest_) rest_->Close();
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::unique_ptr<Body> rest_;
  Error err_;
};

// A negative limit counts as 0, and size is the captured length. E.g. limit 3 and body "hello"
// give ("hel", 3, cut).
CapturedBody CaptureRequestBody(const std::string& body, int64_t limit) {
  auto l = static_cast<size_t>(std::max<int64_t>(limit, 0));
  if (body.size() > l) return {body.substr(0, l), l, true};
  return {body, body.size(), false};
}

// Reads at most limit+1 bytes of body and replaces it by a body that
// still yields everything, so the caller sees the complete response.
CapturedBody CaptureResponseBody(std::unique_ptr<Body>& body, int64_t limit) {
  // Reads one byte beyond the limit so that a body of exactly limit bytes can be told from a
  // longer one. With limit 10, an 11th byte proves the body was cut.
  const size_t want = static_cast<size_t>(std::max<int64_t>(limit, 0)) + 1;
  std::string buf;
  Error err;
  constexpr size_t kChunk = 64 * 1024;
  // Reads in chunks of at most 64 KiB until want bytes are held or a read returns 0, taken as the
  // end of the body.
  while (buf.size() < want) {
    size_t old = buf.size();
    size_t n_want = std::min(kChunk, want - old);
    buf.resize(old + n_want);
    auto n = body->Read(std::span<char>(buf.data() + old, n_want));
    if (!n) {
      // Drops the unfilled tail, so buf holds only bytes actually read.
      buf.resize(old);
      err = n.error();
      break;
    }
    buf.resize(old + *n);
    if (*n == 0) break;
  }
  const size_t l = want - 1;
  // On a read error the caller still gets every byte read so far and then the same error, through
  // a ReplayBody. The capture is marked cut because the end was never seen.
  if (!err.ok()) {
    CapturedBody captured{buf.substr(0, std::min(buf.size(), l)), std::min(buf.size(), l), true};
    body = std::make_unique<ReplayBody>(std::move(buf), std::move(body), err);
    return captured;
  }
  // With more than limit bytes read, the capture keeps the first limit. The replay serves all
  // bytes read, the extra one included, before the rest of the original body.
  if (buf.size() > l) {
    CapturedBody captured{buf.substr(0, l), l, true};
    body = std::make_unique<ReplayBody>(std::move(buf), std::move(body), Error());
    return captured;
  }
  // The whole body fit, so the original is closed and replaced by a buffer body over the same
  // bytes.
  body->Close();
  CapturedBody captured{buf, buf.size(), false};
  body = std::make_unique<httpclient::BufferBody>(std::move(buf));
  return captured;
}

// Writes one name/value object per header value; every value of a secret header becomes the
// redaction text.
void WriteHeaders(json::Writer& w, const model::HTTPHeader& h) {
  w.BeginArray();
  for (const auto& [name, values] : h) {
    bool secret = SecretHeader(name);
    for (const std::string& v : values) {
      w.BeginObject();
      w.Key("name");
      w.String(name);
      w.Key("value");
      w.String(secret ? kRedacted : std::string_view(v));
      w.EndObject();
    }
  }
  w.EndArray();
}

// Only cookie names are kept; every value is written as the redaction text.
void WriteCookies(json::Writer& w, const std::vector<std::string>& names) {
  w.BeginArray();
  for (const std::string& n : names) {
    w.BeginObject();
    w.Key("name");
    w.String(n);
    w.Key("value");
    w.String(kRedacted);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

int64_t JSONStringLength(std::string_view s) {
  int64_t n = 2;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
        case '\\':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t':
          n += 2;
          break;
        case '<':
        case '>':
        case '&':
          n += 6;
          break;
        default:
          n += c < 0x20 ? 6 : 1;
      }
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      n += 6;
      ++i;
      continue;
    }
    bool line_sep = len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                    (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
    n += line_sep ? 6 : static_cast<int64_t>(len);
    i += len;
  }
  return n;
}

// ---- Buffer -------------------------------------------------------------------

namespace {
// The archive text of a body: as is when it is UTF-8, else Base64.
struct BodyText {
  std::string text;
  bool base64 = false;
};
// Valid UTF-8 stays as text; anything else is Base64-encoded and flagged, so Render adds encoding
// "base64".
BodyText TextOf(std::string bytes) {
  if (ValidUtf8(bytes)) return {std::move(bytes), false};
  return {Base64(bytes), true};
}
}  // namespace

void HARCapture::Add(HAREntry entry) {
  // Bodies become their archive texts before the lock; raw bytes are
  // not kept twice.
  BodyText req = TextOf(std::move(entry.request_body.bytes));
  BodyText resp = TextOf(std::move(entry.response_body.bytes));
  // Each non-empty body counts as the size it will take in the rendered archive, quotes and
  // escapes included; empty bodies count nothing.
  int64_t payload =
      (req.text.empty() ? 0 : JSONStringLength(req.text)) + (resp.text.empty() ? 0 : JSONStringLength(resp.text));
  std::lock_guard lock(mu_);
  Stored s{std::move(entry), false};
  // The limit check and the update of retained_ happen under one lock, so two concurrent Adds
  // cannot both use the same headroom. An entry that would pass the limit keeps its metadata but
  // loses both bodies; e.g. with limit 100, retained_ 90 and payload 20, retained_ stays 90.
  if (retained_ + payload > limits_.retained) {
    s.bodies_dropped = true;
    s.entry.request_body.bytes.clear();
    s.entry.response_body.bytes.clear();
  } else {
    retained_ += payload;
    s.entry.request_body.bytes = std::move(req.text);
    s.entry.response_body.bytes = std::move(resp.text);
    s.req_base64 = req.base64;
    s.resp_base64 = resp.base64;
  }
  entries_.push_back(std::move(s));
}

bool HARCapture::Empty() const {
  std::lock_guard lock(mu_);
  return entries_.empty();
}

// Holds the lock for the whole walk, so concurrent Adds wait until rendering ends.
Result<std::string> HARCapture::Render() const {
  std::lock_guard lock(mu_);
  std::string out;
  json::Writer w(out);
  // Accumulates the result of each w.Double call; a non-finite time fails the render only after
  // the whole document is written.
  bool finite = true;
  w.BeginObject();
  w.Key("log");
  w.BeginObject();
  w.Key("version");
  w.String("1.2");
  w.Key("creator");
  w.BeginObject();
  w.Key("name");
  w.String(kCreatorName);
  w.Key("version");
  w.String("1.0");
  w.EndObject();
  w.Key("entries");
  w.BeginArray();
  for (const Stored& s : entries_) {
    const HAREntry& e = s.entry;
    w.BeginObject();
    w.Key("startedDateTime");
    w.String(RFC3339UTC(e.started));
    w.Key("time");
    finite = w.Double(e.time_ms) && finite;

    w.Key("request");
    w.BeginObject();
    w.Key("method");
    w.String(e.method);
    w.Key("url");
    w.String(RedactURL(e.url));
    w.Key("httpVersion");
    w.String("HTTP/1.1");
    w.Key("headers");
    WriteHeaders(w, e.request_header);
    w.Key("queryString");
    w.BeginArray();
    // The query list is parsed from the raw URL, and each value is redacted by its unescaped name.
    for (const auto& [name, value] : QueryPairs(e.url)) {
      w.BeginObject();
      w.Key("name");
      w.String(name);
      w.Key("value");
      w.String(SecretQueryParam(name) ? kRedacted : std::string_view(value));
      w.EndObject();
    }
    w.EndArray();
    w.Key("cookies");
    WriteCookies(w, CookieNames(e.request_header));
    // postData appears whenever request bytes were captured; its text is empty when Add dropped
    // the bodies.
    if (e.request_body.size > 0) {
      w.Key("postData");
      w.BeginObject();
      w.Key("mimeType");
      w.String(FirstValue(e.request_header, "Content-Type"));
      w.Key("text");
      w.String(e.request_body.bytes);
      if (s.req_base64) {
        w.Key("encoding");
        w.String("base64");
      }
      w.EndObject();
    }
    w.Key("headersSize");
    w.Int(-1);
    w.Key("bodySize");
    // Reports -1 for a cut body, since its full size is unknown.
    w.Int(e.request_body.cut ? -1 : static_cast<int64_t>(e.request_body.size));
    w.EndObject();

    w.Key("response");
    w.BeginObject();
    // A call without a response, such as one failing in transport, gets empty or null response
    // fields and a bodySize of -1.
    if (e.has_response) {
      w.Key("status");
      w.Int(e.status);
      w.Key("statusText");
      w.String(StatusText(e.status));
      w.Key("httpVersion");
      w.String(e.proto.empty() ? std::string_view("HTTP/1.1") : std::string_view(e.proto));
      w.Key("headers");
      WriteHeaders(w, e.response_header);
      w.Key("cookies");
      WriteCookies(w, SetCookieNames(e.response_header));
      w.Key("content");
      w.BeginObject();
      w.Key("size");
      w.Int(static_cast<int64_t>(e.response_body.size));
      w.Key("mimeType");
      w.String(FirstValue(e.response_header, "Content-Type"));
      // Text is written only when non-empty, which covers both empty bodies and bodies dropped for
      // the retained limit.
      if (!e.response_body.bytes.empty()) {
        w.Key("text");
        w.String(e.response_body.bytes);
        if (s.resp_base64) {
          w.Key("encoding");
          w.String("base64");
        }
      }
      w.EndObject();
      w.Key("redirectURL");
      w.String(FirstValue(e.response_header, "Location"));
      w.Key("headersSize");
      w.Int(-1);
      w.Key("bodySize");
      w.Int(e.response_body.cut ? -1 : static_cast<int64_t>(e.response_body.size));
    } else {
      w.Key("status");
      w.Int(0);
      w.Key("statusText");
      w.String("");
      w.Key("httpVersion");
      w.String("");
      w.Key("headers");
      w.Null();
      w.Key("cookies");
      w.Null();
      w.Key("content");
      w.BeginObject();
      w.Key("size");
      w.Int(0);
      w.Key("mimeType");
      w.String("");
      w.EndObject();
      w.Key("redirectURL");
      w.String("");
      w.Key("headersSize");
      w.Int(-1);
      w.Key("bodySize");
      w.Int(-1);
    }
    w.EndObject();

    w.Key("cache");
    w.BeginObject();
    w.EndObject();
    w.Key("timings");
    // The whole measured time is reported as wait; send and receive stay 0.
    w.BeginObject();
    w.Key("send");
    w.Int(0);
    w.Key("wait");
    finite = w.Double(e.time_ms) && finite;
    w.Key("receive");
    w.Int(0);
    w.EndObject();
    // A failed call keeps its transport error as the entry's comment.
    if (!e.transport_error.ok()) {
      w.Key("comment");
      w.String(fmt::format("transport error: {}", e.transport_error));
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  if (!finite) return Failf("HAR capture: entry time is not a finite number");
  return out;
}

// ---- Outgoing middleware ------------------------------------------------------

httpclient::MiddlewarePtr HARCaptureHTTPMiddleware(std::shared_ptr<HARCapture> capture) {
  return httpclient::NamedMiddleware(
      std::string(kHARMiddlewareName), [capture](const httpclient::Options&, RequestSender next) -> RequestSender {
        return [capture, next = std::move(next)](Request& req) -> Result<Response> {
          // Reads the per-body limit from the capture, so all calls of one request use the same
          // limits.
          const int64_t limit = capture->limits().body;
          HAREntry e;
          e.method = req.method;
          e.url = req.url;
          e.request_header = req.header;
          // A set host override replaces any recorded Host entry, so the archive shows the host
          // actually sent.
          if (!req.host.empty()) e.request_header["Host"] = {req.host};
          e.request_body = CaptureRequestBody(req.body, limit);
          // Wall-clock time gives startedDateTime, while the steady clock measures the duration,
          // so clock adjustments cannot skew it.
          e.started = std::chrono::system_clock::now();
          auto t0 = std::chrono::steady_clock::now();
          auto resp = next(req);
          if (!resp) {
            e.transport_error = resp.error();
          } else {
            e.has_response = true;
            e.status = resp->status;
            e.proto = resp->proto;
            e.response_header = resp->header;
            // Replaces resp->body so the caller still reads the whole response; a response without
            // a body keeps an empty capture.
            if (resp->body) e.response_body = CaptureResponseBody(resp->body, limit);
          }
          // The measured time includes reading the captured part of the response body.
          e.time_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          // The entry is recorded whether or not the call failed, and the result of next is
          // returned unchanged.
          capture->Add(std::move(e));
          return resp;
        };
      });
}

}  // namespace vbq::plugin
