// Stale copies of the plugin left behind by earlier developer sessions: a
// standalone server that was never stopped, or the copies the host started
// that still point it at an old address. They are found by the file they
// run, never by a pattern over command lines, and only among our own user's
// processes (every user's when we run as root).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace vbq::plugin {

// The executable named by "executable" of dir/plugin.json; when that is
// missing or empty, by dir/datasource/plugin.json, whose "executable" must
// start with "../" (removed). An empty text when neither names one.
Result<std::string> PluginExecutableName(const std::string& dir);

// The absolute path, symbolic links resolved, of the executable name
// (relative to dir) when that path lies inside dir; an error for an
// absolute name or one that leads out ("../", a link to elsewhere).
Result<std::string> ExecutableInside(const std::string& dir, const std::string& name);

// Whether the target of a /proc/PID/exe link is one of targets. A copy
// whose file was replaced since it started (a rebuild) shows the old path
// followed by " (deleted)" and still counts.
bool RunsOneOf(const std::string& exe_link, const std::vector<std::string>& targets);

// The processes under proc_root (normally "/proc"), other than self, whose
// real and effective user ids are uid (any, when uid is 0) and whose executable is one of
// targets (absolute paths with symbolic links resolved). Processes that
// end or cannot be inspected while listing are skipped.
Result<std::vector<pid_t>> FindCopies(const std::string& proc_root, const std::vector<std::string>& targets, pid_t self,
                                      uid_t uid);

// Ends (SIGKILL) every copy of the plugin's executable in dir (only when
// it resolves inside dir) and of our own executable, each logged as "Killing process: <pid>", and waits
// briefly for them to go so that their port is free again. Problems are
// written out and otherwise ignored; a process table that cannot be listed
// as "error running pgrep: <error> (<executable>)", the text developers'
// tools look for whatever lists the processes.
void KillStaleCopies(const std::string& dir, const std::string& proc_root = "/proc");

}  // namespace vbq::plugin
