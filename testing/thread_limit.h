// Runs a piece of a test in a process that may make only a few more threads, so that code meeting a machine short of
// threads can be watched without starving the test run. The process is a fresh copy of the test program, started for
// the running test alone (a gtest filter) with the limit set before exec: a lock that another thread of the test
// held when it forked can never stop that copy, as it could a plain child of a process with threads. The copy runs
// the test from its start again, up to the same call, and runs the call's body there; the test's own threads and
// objects are made again in the copy, so the body uses them as it would here. Its calls that come before are not run
// again (they answer 0 there). The copy keeps root's file access but runs the body under a real user id of its own,
// which the thread limit counts alone. Header-only, so that tests of every package can use it; call it on the test's
// own thread, from the test body.
//
//   const int status = testing::WithThreadLimit(2, [&] { return list.Refresh(ctx, account, false) ? 0 : 1; });
//   EXPECT_EQ(status, 0);   // 128 + N when signal N ended the copy (6: an abort)
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace calvimere::testing {

// True where the limit can be set up: only root can take a user id of its own.
inline bool ThreadLimitAvailable() { return ::geteuid() == 0; }

namespace threadlimit {

// Set in the copy: "CALL:FILE", the number of the call within its test whose body it runs, and the file that gets
// the body's answer.
inline constexpr std::string_view callVariable = "CALVIMERE_THREAD_LIMIT_CALL";

// Numbers the calls of the running test from 0.
class Calls : public ::testing::EmptyTestEventListener {
 public:
  static int Next() {
    static Calls* calls = [] {
      auto* c = new Calls;  // owned by gtest from here on
      ::testing::UnitTest::GetInstance()->listeners().Append(c);
      return c;
    }();
    return calls->next_++;
  }

 private:
  void OnTestStart(const ::testing::TestInfo&) override { next_ = 0; }
  int next_ = 0;
};

// Thrown in the copy once the body has answered: the test ends there as at any failure, and its objects are
// destroyed.
struct Answered {};

// The limit counts the processes of the real user id, and never those of root or of a holder of CAP_SYS_RESOURCE or
// CAP_SYS_ADMIN: this thread takes an unused real id and drops those two, keeping the effective id (and the file
// access). The raw system calls change this thread alone, so the threads the test made before keep root's id and are
// not counted; the threads the body makes inherit the new one.
inline bool limitThisThread() {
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

// In the copy: runs the body of call `call` when it is the one asked for, and ends the test; answers for the calls
// before it.
inline void runInCopy(const char* asked, int call, const std::function<int()>& body) {
  char* rest = nullptr;
  if (std::strtol(asked, &rest, 10) != call || *rest != ':') return;
  int status = 120;
  if (limitThisThread()) {
    try {
      status = body();
    } catch (...) {
      std::abort();  // what an exception that escapes does to the program
    }
  }
  (void)::syscall(SYS_setresuid, 0, 0, 0);  // the test's objects are destroyed without the limit
  const std::string text = std::to_string(status);
  const int fd = ::open(rest + 1, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  throw Answered{};
}

}  // namespace threadlimit

// Runs `body` in a copy of the test program that may start at most `threads` threads (or processes) at once; answers
// the copy's exit status: what `body` returned, 128 + N when signal N ended it (an exception escaping `body` aborts,
// as it would the program), 120 when the limit could not be set up, or 121 when the copy ended without reaching the
// call. A copy still running after `bound` seconds is ended by SIGALRM (a hang reads as 128 + 14).
inline int WithThreadLimit(int threads, const std::function<int()>& body, unsigned bound = 60) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return 120;
  const int call = threadlimit::Calls::Next();
  const std::string variable(threadlimit::callVariable);
  if (const char* asked = std::getenv(variable.c_str())) {
    // This is a copy: the call asked for never returns; the others already ran in copies of their own.
    threadlimit::runInCopy(asked, call, body);
    return 0;
  }

  char answerFile[] = "/tmp/calvimere-thread-limit-XXXXXX";
  const int answerFd = ::mkstemp(answerFile);
  if (answerFd < 0) return 120;
  ::close(answerFd);
  struct Remove {
    const char* path;
    ~Remove() { ::unlink(path); }
  } removeAnswer{answerFile};

  // Everything the child needs is made before the fork: between fork and exec it only makes system calls.
  char self[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 120;
  std::vector<std::string> args = {self, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  // The copy runs the one test, writes no report of its own and is not sharded away.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.substr(0, 6) != "GTEST_" && entry.substr(0, variable.size() + 1) != variable + "=") env.emplace_back(entry);
  }
  env.push_back(variable + "=" + std::to_string(call) + ":" + answerFile);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const rlimit lim{static_cast<rlim_t>(threads) + 1, static_cast<rlim_t>(threads) + 1};

  const pid_t pid = ::fork();
  if (pid < 0) return 120;
  if (pid == 0) {
    ::alarm(bound);  // kept across exec
    // The limit holds for the copy's root threads too, which it never counts.
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0) ::_exit(120);
    // The copy's own report of the test is of no use here; what the body prints on standard error stays.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(120);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(120);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 120;
  }
  // The body's answer, once it gave one, whatever the rest of the copy's run did.
  char text[16] = {};
  const int fd = ::open(answerFile, O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) ::close(fd);
  if (n > 0) return std::atoi(text);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status) == 120 ? 120 : 121;
}

}  // namespace calvimere::testing
