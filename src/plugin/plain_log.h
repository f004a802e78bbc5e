// Plain text lines of the developer modes on the standard error, each
// prefixed with the local date and time: "2024/05/01 13:45:07 Error: ...".
// They are meant for a person at a terminal, not for the host's log reader.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vbq::plugin {

// "YYYY/MM/DD HH:MM:SS text\n" in local time.
std::string PlainLine(std::string_view text, std::time_t now);

// Writes PlainLine(text, now) to the standard error in one write.
void LogPlain(std::string_view text);

}  // namespace vbq::plugin
