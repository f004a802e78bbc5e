#include "plugin/plain_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/logger.h"

namespace vbq::plugin {

std::string PlainLine(std::string_view text, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, text);
}

void LogPlain(std::string_view text) {
  std::string line = PlainLine(text, std::time(nullptr));
  // The standard error captured at start: the developer modes never
  // redirect the streams, but this keeps the lines beside the JSON ones.
  WriteAll(log::CapturedStderr(), line);
}

}  // namespace vbq::plugin
