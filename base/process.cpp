/*
 * Starts child programs with posix_spawn, waits for them and turns a failed end into an Error, and
 * finds executables. spawn builds file actions and attributes from a Command: the standard streams
 * go to /dev/null, stay inherited, or go onto a pipe that RunCollected reads until every write end
 * is closed. Wait then reaps the child, and exitError writes out a non-zero status or a signal.
 * LookPath searches only absolute PATH entries, and ExecutableOf reads a /proc exe link.
 */
#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "base/oserror.h"
#include "base/path.h"
#include "base/tasks.h"
#include "base/text.h"

extern char** environ;

namespace calvimere::base {

namespace {

// Owns a descriptor.
class Fd {
 public:
  // -1 means no descriptor; reset closes at most once, so early returns in RunCollected close both
  // pipe ends.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A pipe end that landed on 0, 1 or 2 (our own standard streams were closed) would be changed by the child's
// dup2 onto those numbers: keep our ends above them.
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  // F_DUPFD_CLOEXEC takes the lowest free number from 3 up and keeps close-on-exec; the low number
  // is closed either way, so on failure -1 comes back.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

std::vector<char*> cArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  // The pointers point into v's strings and are valid only while v lives; the trailing nullptr
  // ends the list as posix_spawn needs.
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Pairs each init with its destroy, so every return from spawn frees both.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// `output`: the write end of the pipe that collects both streams, or -1.
Result<pid_t> spawn(const Command& c, int output) {
  SpawnSetup s;
  int err = 0;
  // Keeps the first non-zero code, so the error names the first setup step that failed; later
  // steps still run.
  auto check = [&err](int rc) {
    if (err == 0 && rc != 0) err = rc;
  };
  if (output >= 0) {
    // When collecting, stdin is /dev/null, and stdout (and stderr if wanted) go onto the same
    // pipe, so they interleave in one string.
    check(posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
    check(posix_spawn_file_actions_adddup2(&s.actions, output, 1));
    if (c.collectStderr) {
      check(posix_spawn_file_actions_adddup2(&s.actions, output, 2));
    } else {
      check(posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0));
    }
  } else if (!c.inheritStdio) {
    check(posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
    check(posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0));
    check(posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0));
  }
  // Close-on-exec is set on all of ours; this also stops descriptors that a library opened without it.
  check(posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));
  if (!c.dir.empty()) check(posix_spawn_file_actions_addchdir_np(&s.actions, c.dir.c_str()));

  // The child starts with no blocked signals and default actions (we may ignore SIGPIPE; it must not).
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig) {
    // SIGKILL and SIGSTOP are left out because their action cannot be changed.
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  check(posix_spawnattr_setsigmask(&s.attr, &none));
  check(posix_spawnattr_setsigdefault(&s.attr, &defaults));
  check(posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (err != 0) return PathError("fork/exec", c.path, err);

  // With no args, argv holds only the path.
  const std::vector<std::string> args = c.args.empty() ? std::vector<std::string>{c.path} : c.args;
  std::vector<char*> argv = cArgs(args);
  std::vector<char*> envp;
  if (c.env) envp = cArgs(*c.env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, c.path.c_str(), &s.actions, &s.attr, argv.data(), c.env ? envp.data() : environ);
  // posix_spawn returns its error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) return PathError("fork/exec", c.path, rc);
  return pid;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    // exitError writes "signal N" for a number not named here.
    default: return nullptr;
  }
}

Error exitError(int status) {
  auto detail = std::make_shared<ExitError>();
  std::string text;
  if (WIFSIGNALED(status)) {
    detail->signal = WTERMSIG(status);
    const char* name = signalName(detail->signal);
    // SIGKILL gives "signal: killed"; a SIGSEGV with a core gives "signal: segmentation fault
    // (core dumped)".
    text = "signal: " + (name != nullptr ? std::string(name) : "signal " + std::to_string(detail->signal));
    if (WCOREDUMP(status)) text += " (core dumped)";
  } else {
    detail->status = WEXITSTATUS(status);
    // exit(3) gives "exit status 3", with status 3 in the detail.
    text = "exit status " + std::to_string(detail->status);
  }
  return Error::WithDetail(std::move(text), std::move(detail));
}

}  // namespace

Result<pid_t> Start(const Command& c) { return spawn(c, -1); }

Result<void> Wait(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    // Retries only when interrupted; any other failure, such as ECHILD, becomes "wait: reason".
    if (errno != EINTR) return SyscallError("wait", errno);
  }
  // Only a normal exit with status 0 is success.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  return exitError(status);
}

void DetachReaper(pid_t pid) {
  // No thread to spare: the child stays a zombie until the program ends, which harms nobody.
  (void)StartDetached([pid] { (void)Wait(pid); });
}

Result<void> Run(const Command& c) {
  auto pid = Start(c);
  if (!pid) return pid.error();
  return Wait(*pid);
}

Collected RunCollected(const Command& c) {
  int ends[2];
  // Both ends start close-on-exec so other children never inherit them; spawn's dup2 gives the
  // child its copy.
  if (::pipe2(ends, O_CLOEXEC) != 0) return Collected{"", SyscallError("pipe", errno)};
  Fd readEnd(aboveStdio(ends[0]));
  Fd writeEnd(aboveStdio(ends[1]));
  // aboveStdio returns -1 when it could not move an end.
  if (readEnd.get() < 0 || writeEnd.get() < 0) return Collected{"", SyscallError("pipe", errno)};

  auto pid = spawn(c, writeEnd.get());
  writeEnd.reset();  // the child holds the only write end now, so reading ends when it (and its children) finish
  if (!pid) return Collected{"", pid.error()};

  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  readEnd.reset();
  // Reaped only after end of file, so a child writing more than the pipe holds is never waited on
  // while blocked.
  return Collected{std::move(output), Wait(*pid)};
}

Result<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& file) -> int {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return errno;
    // A regular file with at least one execute bit; a folder or a non-executable file counts as
    // EACCES.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
    return 0;
  };
  const std::string prefix = "exec: " + Quote(name) + ": ";
  if (name.find('/') != std::string_view::npos) {
    // A path names the file itself.
    const std::string file(name);
    const int err = executable(file);
    if (err == 0) return file;
    if (err == EACCES) {
      // Permission is reported without a "stat" step, as prefix plus "permission denied".
      return Error::Wrap(prefix, Error::WithDetail(ErrnoText(EACCES), std::make_shared<SystemError>(EACCES)));
    }
    return Error::Wrap(prefix, PathError("stat", file, err));
  }
  if (!name.empty()) {
    const char* path = std::getenv("PATH");
    const std::string_view entries = path != nullptr ? path : "";
    std::size_t i = 0;
    // "<=" visits the entry after the last ':', so a trailing empty entry is seen and skipped; an
    // unset PATH yields only one empty entry.
    while (i <= entries.size()) {
      std::size_t j = entries.find(':', i);
      if (j == std::string_view::npos) j = entries.size();
      const std::string_view dir = entries.substr(i, j - i);
      i = j + 1;
      // Empty and relative entries would find programs in whatever folder we happen to be in.
      if (dir.empty() || dir.front() != '/') continue;
      const std::string file = JoinPath({dir, name});
      // The first matching entry in PATH order wins.
      if (executable(file) == 0) return file;
    }
  }
  // An empty name skips the search and gets this error too.
  return Error::New(prefix + "executable file not found in $PATH");
}

Result<std::string> ExecutablePath() { return ExecutableOf("/proc/self/exe"); }

Result<std::string> ExecutableOf(const std::string& exeLink) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(exeLink.c_str(), buf.data(), buf.size());
    if (n < 0) return PathError("readlink", exeLink, errno);
    // readlink neither terminates nor reports truncation, so a result filling the buffer may be
    // cut off; the buffer then doubles and the read repeats.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view deleted = " (deleted)";
  // Linux appends " (deleted)" to the link target when the file was removed; it is stripped, but a
  // target that is only that suffix is left as it is.
  if (buf.size() > deleted.size() && buf.compare(buf.size() - deleted.size(), deleted.size(), deleted) == 0) {
    buf.resize(buf.size() - deleted.size());
  }
  return buf;
}

}  // namespace calvimere::base
