/*
 * Formats structured log entries as one JSON object per line and hands each line to a sink.
 * Logger::Log checks the level; FormatLine then writes the fixed @level, @message and @timestamp
 * fields and merges the logger's stored attributes with the call's key/value list, later keys
 * replacing earlier ones. With and FromContext build new loggers with longer attribute lists, and
 * the context helpers keep a growing list under one context key. The default logger and sink are
 * created once, on first use, and write to a duplicate of standard error.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/json.h"

namespace vbq::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kNoLevel:
      break;
  }
  // kNoLevel and any value outside the enum give an empty name.
  return "";
}

// Dispatches on the variant's held type; only the double case can fail.
bool Value::AppendJson(std::string& out) const {
  struct Visitor {
    std::string& out;
    bool operator()(std::monostate) const {
      out.append("null");
      return true;
    }
    bool operator()(bool v) const {
      out.append(v ? "true" : "false");
      return true;
    }
    bool operator()(int64_t v) const {
      out.append(std::to_string(v));
      return true;
    }
    bool operator()(uint64_t v) const {
      out.append(std::to_string(v));
      return true;
    }
    bool operator()(double v) const { return json::AppendDouble(out, v); }
    bool operator()(const std::string& v) const {
      json::AppendString(out, v);
      return true;
    }
    // An ok Error prints as null, a failed one as its message string.
    bool operator()(const vbq::Error& v) const {
      if (!v.ok()) {
        json::AppendString(out, v.message());
      } else {
        out.append("null");
      }
      return true;
    }
    bool operator()(const std::vector<std::string>& v) const {
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        json::AppendString(out, v[i]);
      }
      out.push_back(']');
      return true;
    }
    bool operator()(const RawJson& v) const {
      // Appended as is, so the text must already be valid JSON.
      out.append(v.text);
      return true;
    }
  };
  return std::visit(Visitor{out}, v_);
}

std::string Value::Text() const {
  // Strings come back bare, without quotes, so a key "id" stays id; other kinds use their JSON
  // text.
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* e = std::get_if<vbq::Error>(&v_)) return e->str();
  std::string out;
  if (!AppendJson(out)) return "<invalid>";
  return out;
}

void FdSink::Write(std::string_view line) {
  std::string buf;
  // Line and line feed share one buffer so a single write usually carries both.
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // The lock spans every partial write, so lines from different threads never interleave on fd_.
  std::lock_guard lock(mu_);
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + off, buf.size() - off);
    if (n < 0) {
      // Interrupted writes are retried; any other error drops the rest of the line.
      if (errno == EINTR) continue;
      if (errno == EPIPE) NoteBrokenPipe();
      return;  // Logging failures are never reported.
    }
    // A short write advances off and the loop writes the remainder.
    off += static_cast<size_t>(n);
  }
}

namespace {

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point now) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1'000'000);
  // Before the epoch the remainder is negative: us = -1 gives secs 0 and frac -1, adjusted to secs
  // -1 and frac 999999.
  long frac = static_cast<long>(us % 1'000'000);
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  n = static_cast<size_t>(std::snprintf(buf, sizeof buf, ".%06ld", frac));
  out.append(buf, n);
  // tm_gmtoff is the local offset east of UTC in seconds; 0 prints as Z, and -19800 prints as
  // -05:30.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  n = static_cast<size_t>(std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60));
  out.append(buf, n);
}

struct Member {
  std::string key;
  const Value* value;
};

// Merges the lists into members; a later duplicate key replaces an earlier
// one, an odd list ends with EXTRA_VALUE_AT_END.
void CollectMembers(std::vector<Member>& members, const Args& list) {
  // Pairs are taken two at a time: {"a", 1, "b"} yields a:1 and EXTRA_VALUE_AT_END:"b".
  for (size_t i = 0; i < list.size(); i += 2) {
    std::string key;
    const Value* value;
    if (i + 1 < list.size()) {
      key = list[i].Text();
      value = &list[i + 1];
    } else {
      key = "EXTRA_VALUE_AT_END";
      value = &list[i];
    }
    bool replaced = false;
    // A replaced key keeps the position where it first appeared.
    for (Member& m : members) {
      if (m.key == key) {
        m.value = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) members.push_back({std::move(key), value});
  }
}

void AppendHead(std::string& out, Level level, std::string_view message, std::chrono::system_clock::time_point now) {
  out.append("{\"@level\":");
  json::AppendString(out, LevelName(level));
  out.append(",\"@message\":");
  json::AppendString(out, message);
  out.append(",\"@timestamp\":\"");
  AppendTimestamp(out, now);
  out.push_back('"');
}

}  // namespace

std::string FormatLine(Level level, std::string_view message, const Args& attrs, const Args& args,
                       std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(128);
  AppendHead(out, level, message, now);
  std::vector<Member> members;
  // attrs go first so a call's args override a logger attribute with the same key.
  CollectMembers(members, attrs);
  CollectMembers(members, args);
  // head marks the end of the fixed fields, so one bad value rolls back every member.
  size_t head = out.size();
  for (const Member& m : members) {
    out.push_back(',');
    json::AppendString(out, m.key);
    out.push_back(':');
    if (!m.value->AppendJson(out)) {
      // One value with no JSON form (NaN, infinity) drops all members, leaving the fixed fields
      // and the warning.
      out.resize(head);
      out.append(",\"@warn\":\"logging contained values that don't serialize to json\"}");
      return out;
    }
  }
  out.push_back('}');
  return out;
}

void Logger::Log(Level level, std::string_view message, const Args& args) const {
  // The level check comes first, so disabled lines are never formatted.
  if (!Enabled(level) || !sink_) return;
  sink_->Write(FormatLine(level, message, attrs_, args, std::chrono::system_clock::now()));
}

Logger Logger::With(const Args& args) const {
  Args attrs = attrs_;
  // An odd list is padded so that later keys stay keys.
  attrs.insert(attrs.end(), args.begin(), args.end());
  if (args.size() % 2 != 0) {
    // Inserting before the last element turns [..., v] into [..., "EXTRA_VALUE_AT_END", v], giving
    // the stray value a key.
    attrs.insert(attrs.end() - 1, Value("EXTRA_VALUE_AT_END"));
  }
  return Logger(sink_, min_level_, std::move(attrs));
}

Logger Logger::FromContext(const Context& ctx) const {
  const Args* attrs = ContextualAttributes(ctx);
  // With no attributes this returns a plain copy of the logger.
  if (attrs == nullptr || attrs->empty()) return *this;
  return With(*attrs);
}

Level Logger::level() const {
  for (Level l : {Level::kDebug, Level::kTrace, Level::kInfo, Level::kWarn, Level::kError}) {
    if (Enabled(l)) return l;
  }
  return Level::kNoLevel;
}

int CapturedStderr() {
  static const int fd = [] {
    // F_DUPFD_CLOEXEC returns the lowest free fd at or above 3, closed on exec; if the duplication
    // fails, fd 2 itself is used.
    int d = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    return d < 0 ? 2 : d;
  }();
  return fd;
}

std::shared_ptr<Sink> DefaultSink() {
  // The heap-held shared_ptr is never destroyed, so the sink stays usable while statics are torn
  // down at exit.
  static const auto* sink = new std::shared_ptr<Sink>(std::make_shared<FdSink>(CapturedStderr()));
  return *sink;
}

const Logger& Default() {
  // Never destroyed, like the default sink, so logging keeps working during process exit.
  static const Logger* logger = new Logger(DefaultSink(), Level::kDebug);
  return *logger;
}

namespace {
const ContextKey<Args> kContextualAttributesKey("contextual log attributes");
}

Context WithContextualAttributes(const Context& ctx, const Args& args) {
  Args merged;
  // Existing attributes come first; a new list is stored in the derived context and the parent's
  // list is left as it was.
  if (const Args* existing = ctx.Value(kContextualAttributesKey)) merged = *existing;
  merged.insert(merged.end(), args.begin(), args.end());
  return ctx.WithValue(kContextualAttributesKey, std::move(merged));
}

const Args* ContextualAttributes(const Context& ctx) { return ctx.Value(kContextualAttributesKey); }

}  // namespace vbq::log
