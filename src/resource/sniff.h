// Content-type detection for responses that do not name one (the WHATWG
// MIME sniffing algorithm, as common HTTP servers apply it).
#pragma once

#include <string_view>

namespace vbq::resource {

// How many leading bytes detection looks at.
inline constexpr size_t kSniffLen = 512;

// A MIME type for data, judged from its first kSniffLen bytes;
// "application/octet-stream" when nothing more specific fits.
std::string_view DetectContentType(std::string_view data);

}  // namespace vbq::resource
