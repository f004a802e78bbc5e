// Structured logging: JSON lines that the host reads from our standard error.
//
//   log::Default().Info("Plugin Request Completed", {"status", "ok", "duration", d});
//   auto l = log::Default().With({"pluginId", id});
//
// A line is {"@level":..,"@message":..,"@timestamp":..,<key>:<value>...}.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vbq::log {

enum class Level : int { kNoLevel = 0, kTrace = 1, kDebug = 2, kInfo = 3, kWarn = 4, kError = 5 };
std::string_view LevelName(Level level);

// One element of a key/value list.
class Value {
 public:
  struct RawJson {
    std::string text;
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(uint64_t{v}) {}
  Value(unsigned long v) : v_(uint64_t{v}) {}
  Value(unsigned long long v) : v_(uint64_t{v}) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const vbq::Error& v) : v_(v) {}
  Value(std::vector<std::string> v) : v_(std::move(v)) {}
  Value(RawJson v) : v_(std::move(v)) {}

  // Appends the JSON form; false when the value has none (NaN, infinities).
  bool AppendJson(std::string& out) const;
  // Plain text, used for keys.
  std::string Text() const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, vbq::Error, std::vector<std::string>,
               RawJson>
      v_;
};

using Args = std::vector<Value>;

// Where finished lines go. Write receives one line without its line feed.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor; each line is one write, under a lock.
// Thread-safe: Write may be called concurrently.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  std::mutex mu_;  // guards no member: keeps each line's writes together on fd_
  int fd_;         // constant after construction
};

// Builds one log line (without line feed). Exposed for tests.
std::string FormatLine(Level level, std::string_view message, const Args& attrs, const Args& args,
                       std::chrono::system_clock::time_point now);

class Logger {
 public:
  Logger(std::shared_ptr<Sink> sink, Level min_level, Args attrs = {})
      : sink_(std::move(sink)), min_level_(min_level), attrs_(std::move(attrs)) {}

  void Trace(std::string_view message, const Args& args = {}) const { Log(Level::kTrace, message, args); }
  void Debug(std::string_view message, const Args& args = {}) const { Log(Level::kDebug, message, args); }
  void Info(std::string_view message, const Args& args = {}) const { Log(Level::kInfo, message, args); }
  void Warn(std::string_view message, const Args& args = {}) const { Log(Level::kWarn, message, args); }
  void Error(std::string_view message, const Args& args = {}) const { Log(Level::kError, message, args); }
  void Log(Level level, std::string_view message, const Args& args) const;

  // A logger that adds args to every line.
  Logger With(const Args& args) const;
  // This logger extended by the context's contextual attributes.
  Logger FromContext(const Context& ctx) const;

  bool Enabled(Level level) const { return level >= min_level_ && min_level_ != Level::kNoLevel; }
  // The first of debug, trace, info, warn, error that is enabled.
  Level level() const;

 private:
  std::shared_ptr<Sink> sink_;
  Level min_level_;
  Args attrs_;
};

// Duplicates the current standard error once, so that log lines keep going
// to the host after the standard streams are redirected. Returns the fd.
int CapturedStderr();

// The sink writing to the captured standard error.
std::shared_ptr<Sink> DefaultSink();

// The process-wide logger: JSON lines on the captured standard error,
// minimum level debug.
const Logger& Default();

// Contextual attributes of a request: appended to what the context has.
Context WithContextualAttributes(const Context& ctx, const Args& args);
const Args* ContextualAttributes(const Context& ctx);

}  // namespace vbq::log
