/*
 * Picks a MIME type for a response body by checking its first kSniffLen bytes against an ordered
 * signature table and returning the type of the first entry that matches. Each entry's Kind
 * selects the matcher: a case-insensitive HTML tag, bytes under a mask, an exact prefix, an MP4
 * box check, or a final text test. HTML entries, whitespace-skipping masked entries and the text
 * test see the data with leading whitespace removed. Exact, other masked and MP4 entries see it
 * untouched.
 */
#include "resource/sniff.h"

#include <array>
#include <cstdint>

namespace vbq::resource {

namespace {

using namespace std::string_view_literals;

// Shared by the UTF-8 byte-order-mark entry and the final text entry.
constexpr std::string_view kTextUTF8 = "text/plain; charset=utf-8";

// The leading bytes skipped before the HTML, text and whitespace-skipping masked checks: tab, LF,
// form feed, CR and space.
bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
// Bytes that end a tag name.
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

enum class Kind { kHTML, kMasked, kExact, kMP4, kText };

// One table entry. Fields its Kind ignores stay empty, and type is what DetectContentType returns
// on a match.
struct Sig {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // kMasked only
  bool skip_ws;           // kMasked only
  std::string_view type;
};

constexpr Sig Html(std::string_view tag) { return {Kind::kHTML, tag, {}, false, "text/html; charset=utf-8"}; }
constexpr Sig Exact(std::string_view p, std::string_view type) { return {Kind::kExact, p, {}, false, type}; }
constexpr Sig Masked(std::string_view mask, std::string_view p, std::string_view type, bool skip_ws = false) {
  return {Kind::kMasked, p, mask, skip_ws, type};
}

// Order matters: the first match wins.
constexpr std::array kSignatures = {
    Html("<!DOCTYPE HTML"),
    Html("<HTML"),
    Html("<HEAD"),
    Html("<SCRIPT"),
    Html("<IFRAME"),
    Html("<H1"),
    Html("<DIV"),
    Html("<FONT"),
    Html("<TABLE"),
    Html("<A"),
    Html("<STYLE"),
    Html("<TITLE"),
    Html("<B"),
    Html("<BODY"),
    Html("<BR"),
    Html("<P"),
    Html("<!--"),
    Masked("\xFF\xFF\xFF\xFF\xFF", "<?xml", "text/xml; charset=utf-8", true),
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),
    // Byte order marks.
    Masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, kTextUTF8),
    // Images.
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM", "image/bmp"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    Exact("\xFF\xD8\xFF", "image/jpeg"),
    // Audio and video.
    Masked("\xFF\xFF\xFF\xFF", ".snd", "audio/basic"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "audio/aiff"),
    Masked("\xFF\xFF\xFF", "ID3", "audio/mpeg"),
    Masked("\xFF\xFF\xFF\xFF\xFF", "OggS\x00"sv, "application/ogg"),
    Masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "video/avi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"),
    Sig{Kind::kMP4, {}, {}, false, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3", "video/webm"),
    // Fonts: embedded OpenType is 34 arbitrary bytes and then "LP".
    Masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO", "font/otf"),
    Exact("ttcf", "font/collection"),
    Exact("wOFF", "font/woff"),
    Exact("wOF2", "font/woff2"),
    // Archives. RAR follows its maker's published signatures (v1.5-4.0, v5+).
    Exact("\x1F\x8B\x08", "application/x-gzip"),
    Exact("PK\x03\x04", "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    Exact("\x00\x61\x73\x6D"sv, "application/wasm"),
    Sig{Kind::kText, {}, {}, false, kTextUTF8},
};

// Compares tag with the start of data and then needs one more byte that ends a tag name. So
// "<HTML>" and "<html " match, but "<HTMLX" and a bare "<HTML" do not.
bool MatchHTML(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(tag[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 upper-cases an ASCII letter, e.g. 'h' (0x68) becomes 'H' (0x48); bytes of
    // the tag that are not letters are compared as they are.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;  // letters match in either case
    if (b != d) return false;
  }
  return IsTT(static_cast<unsigned char>(data[tag.size()]));
}

bool MatchMasked(std::string_view data, const Sig& sig) {
  // Each pattern byte is compared with the data byte ANDed with the mask byte at the same
  // position, so a zero mask byte accepts any data byte.
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
        static_cast<unsigned char>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

// Reads the first four bytes as a big-endian number, e.g. 00 00 00 18 gives 24; the caller has
// already checked that at least four bytes are present.
uint32_t BigEndian32(std::string_view d) {
  return uint32_t{static_cast<unsigned char>(d[0])} << 24 | uint32_t{static_cast<unsigned char>(d[1])} << 16 |
         uint32_t{static_cast<unsigned char>(d[2])} << 8 | uint32_t{static_cast<unsigned char>(d[3])};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  size_t box_size = BigEndian32(data);
  // The box must lie within the sniffed bytes and be a multiple of 4 long. A size of 0 passes this
  // check, but the loop then finds nothing.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are 4-byte fields starting at offset 8. With box_size 24 the loop checks offsets 8, 16
  // and 20, and only the first 3 bytes of each must read "mp4".
  for (size_t st = 8; st < box_size; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Counts as text unless a byte is a control byte other than tab, LF, form feed, CR or 0x1B; empty
// data counts as text.
bool LooksLikeText(std::string_view data) {
  for (char ch : data) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWS(static_cast<unsigned char>(data[first_non_ws]))) ++first_non_ws;
  std::string_view trimmed = data.substr(first_non_ws);
  // Table order decides: the first matching entry wins. The closing kText entry catches anything
  // free of rejected control bytes, so empty data yields the UTF-8 text type.
  for (const Sig& sig : kSignatures) {
    bool match = false;
    switch (sig.kind) {
      case Kind::kHTML:
        match = MatchHTML(trimmed, sig.pattern);
        break;
      case Kind::kMasked:
        // Only the XML entry sets skip_ws, so byte-order marks and the other masked prefixes must
        // start at offset 0.
        match = MatchMasked(sig.skip_ws ? trimmed : data, sig);
        break;
      case Kind::kExact:
        match = data.starts_with(sig.pattern);
        break;
      case Kind::kMP4:
        match = MatchMP4(data);
        break;
      case Kind::kText:
        match = LooksLikeText(trimmed);
        break;
    }
    if (match) return sig.type;
  }
  // Reached only when the text test fails, that is, when the data holds a rejected control byte.
  return "application/octet-stream";
}

}  // namespace vbq::resource
