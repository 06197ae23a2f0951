// Child processes: started with posix_spawn, every descriptor of ours close-on-exec, standard streams on
// /dev/null unless inherited or collected.
//
//   base::Command c{.path = *base::LookPath("pkexec"), .args = {"pkexec", "/bin/sh", script}};
//   base::Collected out = base::RunCollected(c);   // one pipe for both streams
//   if (!out.result) { if (const auto* x = out.result.error().As<base::ExitError>(); x && x->status == 126) ... }
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace calvimere::base {

// Every member has a default, so designated initializers may leave any of them out.
struct Command {
  std::string path{};                              // the program file to run
  std::vector<std::string> args{};                 // argv, args[0] included (empty: just `path`)
  std::optional<std::vector<std::string>> env{};   // "K=V" entries; none inherits ours
  std::string dir{};                               // working folder; empty keeps ours
  bool inheritStdio = false;                       // false: stdin, stdout and stderr on /dev/null
  bool collectStderr = true;                       // RunCollected: false leaves stderr out, on /dev/null
};

// How a child ended when it did not succeed: the error text is "exit status N" or "signal: NAME" ("signal: killed").
struct ExitError : ErrorDetail {
  int status = -1;  // exit status, -1 when ended by a signal
  int signal = 0;   // the signal number, 0 when it exited
};

struct Collected {
  std::string output;    // standard output and standard error together, in the order written (stdout only
                         // when the command's collectStderr is false)
  Result<void> result;   // Ok, ExitError, or the failure to start ("fork/exec PATH: reason")
};

// Runs and waits, collecting both streams through one pipe (stdin on /dev/null).
Collected RunCollected(const Command& c);
// Runs and waits with the streams as `inheritStdio` says.
Result<void> Run(const Command& c);
// Starts without waiting; the caller reaps it with Wait (or leaves it to be reaped by DetachReaper).
Result<pid_t> Start(const Command& c);
Result<void> Wait(pid_t pid);
// Reaps the child in a task of its own, so that a child nobody waits for leaves no zombie behind.
void DetachReaper(pid_t pid);

// PATH look-up as a shell does it: empty and relative entries skipped; a regular file with an execute bit.
// The error text is "exec: \"NAME\": executable file not found in $PATH".
Result<std::string> LookPath(std::string_view name);

// The file that a process's exe link (/proc/PID/exe) names, links resolved by the kernel: the link's target without
// a trailing " (deleted)".
Result<std::string> ExecutableOf(const std::string& exeLink);
// The running program's file: ExecutableOf("/proc/self/exe").
Result<std::string> ExecutablePath();

}  // namespace calvimere::base
