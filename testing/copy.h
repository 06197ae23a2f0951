// Runs a piece of a test in a fresh copy of the test program, never in a plain fork of it: a child forked from a
// process with threads can wait for ever on a lock that another thread held at the fork (the allocator's, stdio's, a
// logger's), and library code in it is not safe. The copy is an exec of the same program for the running test alone
// (a gtest filter); it runs the test from its start again, up to the same call, and runs the call's body there. Only
// system calls come between the fork and the exec.
//
// What may come before a call, as it runs twice (here, and again in the copy):
// - Code that does the same each time: no clock, random number or process id that the body relies on.
// - Work on the test's temporary folders: testing::TempDir objects that the test makes are, in the copy, the same
//   folders as here (the k-th made in the test is the k-th here), so the body works on this process's files and the
//   checks after the call see what it did. Writes before the call must therefore put the same bytes again.
// - Earlier calls of the test: they do not run again in the copy, and answer 0 (no failure) there, or (StartCopy) a
//   Copy that runs nothing.
// What the copy makes of its own (a fake service's port, threads, sockets) is the copy's; only the folders are shared.
// Call it on the test's own thread, from the test body. Header-only, for the tests of every package.
//
//   const int status = testing::RunInCopy([&] { return store.Update(change) ? 0 : 1; });
//   EXPECT_EQ(status, 0);
//
// StartCopy starts one without waiting for it (a server beside the test, peers that flood it):
//
//   testing::Copy server = testing::StartCopy([&]() -> int { serveUnderLimits(dir.path); });
//   ...  // exchanges with it while it runs; it is ended and reaped with `server`
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

extern char** environ;

namespace calvimere::testing {

// How the copy runs the body.
struct CopyOptions {
  int processes = -1;      // >= 0: the copy may start at most this many more threads or processes at once
  bool ownUserID = false;  // the body's thread takes a real user id of its own that the limit counts (needs root)
  bool nobody = false;     // the body runs as user and group nobody, without root's right to ignore file modes
  unsigned bound = 300;    // seconds; a copy still running then is ended by SIGALRM
  bool unwind = false;     // once the body has answered, the copy's test ends as at a failure (its objects are
                           // destroyed, its fixture torn down) instead of the copy ending at once
};

// Exit statuses of the copy that are not the body's answer.
inline constexpr int copyUnprepared = 120;  // the copy could not be made or set up as asked
inline constexpr int copyMissedCall = 121;  // the copy ended without reaching the call
inline constexpr int copyNotNobody = 100;   // the copy could not become nobody

// Words shared by this process and the copy's body: set before the call, read after it, kept whatever way the copy
// ended.
struct CopyWords {
  long word[4] = {};
};

namespace copy {

// Set in the copy: "CALL:FILE", the number of the call within its test whose body it runs, and the file that holds
// the shared words; and the test's folders, one a line.
inline constexpr std::string_view callVariable = "CALVIMERE_TEST_COPY";
inline constexpr std::string_view dirsVariable = "CALVIMERE_TEST_COPY_DIRS";

// The answer file's layout.
struct Shared {
  int reached;   // the copy came to the call
  int answered;  // and the body returned `status`
  int status;
  CopyWords words;
};

// Thrown in the copy once the body has answered, when the copy's test is to unwind.
struct Answered {};

// Numbers the calls of the running test from 0, and tells TempDir where the test starts.
class Calls : public ::testing::EmptyTestEventListener {
 public:
  static Calls& Get() {
    static Calls* calls = [] {
      auto* c = new Calls;  // owned by gtest from here on
      ::testing::UnitTest::GetInstance()->listeners().Append(c);
      return c;
    }();
    return *calls;
  }
  int Next() { return next_++; }

 private:
  void OnTestStart(const ::testing::TestInfo&) override {
    next_ = 0;
    std::vector<std::string> adopted;
    if (const char* dirs = std::getenv(std::string(dirsVariable).c_str())) {
      for (std::string_view rest = dirs; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        adopted.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      }
    }
    TempDir::StartTest(std::move(adopted));
  }
  int next_ = 0;
};

// Registered before any test starts, so that the first test's folders are counted too.
inline const bool registered = (Calls::Get(), true);

// The limit counts the processes of the real user id, and never those of root or of a holder of CAP_SYS_RESOURCE or
// CAP_SYS_ADMIN: this thread takes an unused real id and drops those two, keeping the effective id (and the file
// access). The raw system calls change this thread alone, so the threads the test made before keep root's id and are
// not counted; the threads the body makes inherit the new one.
inline bool ownUserID() {
  const uid_t own = 3000000000u + static_cast<uid_t>(::getpid());
  if (::syscall(SYS_setresuid, own, 0, 0) != 0) return false;
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &head, caps) != 0) return false;
  for (const int cap : {CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
    const unsigned bit = 1u << (cap % 32);
    caps[cap / 32].effective &= ~bit;
    caps[cap / 32].permitted &= ~bit;
    caps[cap / 32].inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &head, caps) == 0;
}

// Every thread of the copy becomes nobody (the C library changes them all).
inline bool becomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
}

// In the copy: runs the body of call `call` when it is the one asked for and ends the copy with its answer; answers
// false for the other calls.
inline bool runInCopy(const char* asked, int call, const std::function<int(CopyWords&)>& body, const CopyOptions& o) {
  char* rest = nullptr;
  if (std::strtol(asked, &rest, 10) != call || *rest != ':') return false;
  const int fd = ::open(rest + 1, O_RDWR | O_CLOEXEC);
  void* mem = fd >= 0 ? ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (fd >= 0) ::close(fd);
  if (mem == MAP_FAILED) ::_exit(copyUnprepared);
  auto* shared = static_cast<Shared*>(mem);
  shared->reached = 1;
  if (o.nobody && ::geteuid() == 0 && !becomeNobody()) ::_exit(copyNotNobody);
  if (o.ownUserID && !ownUserID()) ::_exit(copyUnprepared);
  int status = 0;
  try {
    status = body(shared->words);
  } catch (...) {
    std::abort();  // what an exception that escapes does to the program
  }
  shared->status = status;
  shared->answered = 1;
  if (o.unwind) throw Answered{};
  // Else the test's objects are left as they are.
  ::_exit(status);
}

}  // namespace copy

// Numbers a call of the running test (each call that runs a copy takes one, in order).
inline int NextCopyCall() { return copy::Calls::Get().Next(); }

// True in a copy: every call but the one the copy runs answers without running its body.
inline bool InCopy() { return std::getenv(std::string(copy::callVariable).c_str()) != nullptr; }

class Copy;

// Starts `body` of call `call` (from NextCopyCall) in a copy of the test program, with `words` shared, and answers
// at once, the copy still running. In a copy that runs another call, answers a Copy that runs none.
inline Copy StartCallInCopy(int call, const std::function<int(CopyWords&)>& body, const CopyOptions& o = {},
                            const CopyWords& words = {});

// A copy started without waiting for it, which ends with the thread that started it (unless its body changes its
// effective user), and is ended (SIGKILL) and reaped when dropped still running.
class Copy {
 public:
  Copy() = default;
  Copy(Copy&& other) noexcept { take(other); }
  Copy& operator=(Copy&& other) noexcept {
    if (this != &other) {
      end();
      take(other);
    }
    return *this;
  }
  ~Copy() { end(); }

  // -1 when no copy runs: it could not be started, or has been waited for, or this is a copy that runs another call.
  pid_t Pid() const { return pid_; }
  // Whether the copy still runs; asking leaves its end to Wait.
  bool Running() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  void Kill(int signal = SIGKILL) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // Waits for the copy to end; answers its exit status as RunCallInCopy does, and the shared words into `words`.
  int Wait(CopyWords* words = nullptr) {
    if (pid_ <= 0) return status_;
    int status = 0;
    pid_t ended = -1;
    while ((ended = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = ended < 0 ? copyUnprepared : answer(status, words);
    removeAnswer();
    return status_;
  }

 private:
  friend Copy StartCallInCopy(int, const std::function<int(CopyWords&)>&, const CopyOptions&, const CopyWords&);

  int answer(int status, CopyWords* words) const {
    copy::Shared shared{};
    const int fd = ::open(answerFile_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && ::read(fd, &shared, sizeof shared) == static_cast<ssize_t>(sizeof shared);
    if (fd >= 0) ::close(fd);
    if (!read) return copyUnprepared;
    if (words != nullptr) *words = shared.words;
    // The body's answer, once it gave one, whatever the rest of the copy's run did.
    if (shared.answered != 0) return shared.status;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (shared.reached == 0) return WEXITSTATUS(status) == copyUnprepared ? copyUnprepared : copyMissedCall;
    return WEXITSTATUS(status);
  }
  void removeAnswer() {
    if (!answerFile_.empty()) ::unlink(answerFile_.c_str());
    answerFile_.clear();
  }
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    removeAnswer();
  }
  void take(Copy& other) {
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    answerFile_ = std::exchange(other.answerFile_, std::string());
  }

  pid_t pid_ = -1;
  int status_ = copyUnprepared;  // what Wait answers when no copy runs
  std::string answerFile_;       // the shared words and the body's answer, removed with this
};

inline Copy StartCallInCopy(int call, const std::function<int(CopyWords&)>& body, const CopyOptions& o,
                            const CopyWords& words) {
  Copy started;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return started;
  const std::string variable(copy::callVariable);
  if (const char* asked = std::getenv(variable.c_str())) {
    // This is a copy: the call asked for never returns; the others run in copies of their own.
    (void)copy::runInCopy(asked, call, body, o);
    started.status_ = 0;
    return started;
  }

  char answerFile[] = "/tmp/calvimere-copy-XXXXXX";
  const int answerFd = ::mkstemp(answerFile);
  if (answerFd < 0) return started;
  started.answerFile_ = answerFile;
  const copy::Shared shared{0, 0, 0, words};
  const bool written = ::write(answerFd, &shared, sizeof shared) == static_cast<ssize_t>(sizeof shared);
  ::close(answerFd);
  if (!written) return started;

  // Everything the child needs is made before the fork: between fork and exec it only makes system calls.
  char self[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return started;
  std::vector<std::string> args = {self, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  // The copy runs the one test, writes no report of its own and is not sharded away.
  const std::string dirs(copy::dirsVariable);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.substr(0, 6) != "GTEST_" && entry.substr(0, variable.size() + 1) != variable + "=" &&
        entry.substr(0, dirs.size() + 1) != dirs + "=") {
      env.emplace_back(entry);
    }
  }
  env.push_back(variable + "=" + std::to_string(call) + ":" + answerFile);
  std::string folders = dirs + "=";
  for (const std::string& d : TempDir::OfThisTest()) folders += d + "\n";
  env.push_back(folders);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const rlim_t most = o.processes >= 0 ? static_cast<rlim_t>(o.processes) + 1 : 0;
  const rlimit lim{most, most};
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return started;
  if (pid == 0) {
    // A copy left behind by a test program that ended (killed at its time limit) would run on unwatched.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(copyUnprepared);
    ::alarm(o.bound);  // kept across exec
    // The limit holds for the copy's root threads too, which it never counts.
    if (o.processes >= 0 && ::setrlimit(RLIMIT_NPROC, &lim) != 0) ::_exit(copyUnprepared);
    // The copy's own report of the test is of no use here; what the body prints on standard error stays.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(copyUnprepared);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(copyUnprepared);
  }
  started.pid_ = pid;
  return started;
}

// Runs `body` of call `call` (from NextCopyCall) in a copy of the test program, with `words` shared; answers the
// copy's exit status: what `body` returned, 128 + N when signal N ended it (an exception escaping `body` aborts, as it
// would the program), or one of the statuses above. In a copy that runs another call, answers 0 at once.
inline int RunCallInCopy(int call, const std::function<int(CopyWords&)>& body, const CopyOptions& o = {},
                         CopyWords* words = nullptr) {
  return StartCallInCopy(call, body, o, words != nullptr ? *words : CopyWords{}).Wait(words);
}

// Starts `body` in a copy of the test program (see the top of this file) and answers at once; the copy's end is
// the holder's to wait for, or it ends with the Copy.
inline Copy StartCopy(const std::function<int()>& body, const CopyOptions& o = {}) {
  return StartCallInCopy(NextCopyCall(), [&](CopyWords&) { return body(); }, o);
}

// Runs `body` in a copy of the test program (see the top of this file); its answer as RunCallInCopy gives it.
inline int RunInCopy(const std::function<int()>& body, const CopyOptions& o = {}) {
  return RunCallInCopy(NextCopyCall(), [&](CopyWords&) { return body(); }, o);
}

}  // namespace calvimere::testing
