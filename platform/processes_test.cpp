/*
 * Tests the desktop helpers against fake commands placed in the Sandbox's bin folder, and one test
 * against the real ps. Notify runs its work on a detached thread, so its tests poll with
 * Sandbox::waitFor for the file a fake writes instead of reading it at once. The fakes record
 * their arguments, and for xdg-open the environment, so the expectations show exactly what reached
 * the program. The RunningPrograms tests build a fake proc folder through Options::procDir, which
 * decides which executable links and command lines can be read.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "platform/fixture_test.h"
#include "platform/platform.h"
#include "testing/thread_limit.h"

namespace calvimere::platform {
namespace {

using testing::recordArgs;
using testing::Sandbox;

TEST(NotifyTest, RunsNotifySendWithTitleAndBody) {
  Sandbox box;
  const std::string args = box.path + "/args";
  box.fake("notify-send", recordArgs(args));
  Notify("Calvimere VPN", "two words\nand a line");
  EXPECT_EQ(Sandbox::waitFor(args), "Calvimere VPN\ntwo words\nand a line\n");

  // Texts from the service that look like options stay texts.
  std::filesystem::remove(args);
  // Both texts start with '-', so Notify puts "--" right after the program name, and the record
  // reads --, -t, --app-name=x.
  Notify("-t", "--app-name=x");
  EXPECT_EQ(Sandbox::waitFor(args), "--\n-t\n--app-name=x\n");
}

TEST(NotifyTest, FailuresAreSwallowed) {
  Sandbox box;
  const std::string ran = box.path + "/ran";
  // The fake writes its marker before exiting with 1, so the marker shows that the failing run
  // happened even though Notify reports nothing.
  box.fake("notify-send", "echo > '" + ran + "'; exit 1");
  Notify("t", "b");
  EXPECT_TRUE(Sandbox::waitFor(ran));
  // After onlyFakes and the removal of the fake, the lookup finds no notify-send, so the detached
  // task returns without running anything.
  box.onlyFakes();
  std::filesystem::remove(box.bin + "/notify-send");
  Notify("t", "b");  // not installed: nothing happens
  // No thread to spare: dropped as well, never an abort.
  if (::calvimere::testing::ThreadLimitAvailable()) {
    // With a thread limit of zero, StartDetached cannot start the task and Notify ignores that;
    // getting the lambda's 0 back shows that the call returned normally.
    EXPECT_EQ(::calvimere::testing::WithThreadLimit(0, [] {
                Notify("t", "b");
                return 0;
              }),
              0);
  }
}

TEST(NotifyConcurrencyTest, NotificationsFromManyTasksAllRun) {
  Sandbox box;
  // Each call leaves a file named after its body.
  box.fake("notify-send", "echo \"$1\" > '" + box.path + "/'\"$2\".tmp && /bin/mv '" + box.path + "/'\"$2\".tmp '" +
                              box.path + "/'\"$2\"");
  // Eight threads call Notify at once, each with its own body n0 to n7. The fake writes to a .tmp
  // file and then renames it, so waitFor never reads a half-written file.
  constexpr int kTasks = 8;
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([i] { Notify("title", "n" + std::to_string(i)); });
  }
  for (std::thread& t : tasks) t.join();
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(Sandbox::waitFor(box.path + "/n" + std::to_string(i)), "title\n") << i;
}

TEST(OpenURLTest, StartsXdgOpenWithTheHostEnvironment) {
  Sandbox box;
  const std::string args = box.path + "/args";
  const std::string env = box.path + "/env";
  // env -u PWD drops the variable the shell sets for itself, so only the environment that OpenURL
  // passed is recorded.
  box.fake("xdg-open", "/usr/bin/env -u PWD | /usr/bin/sort > '" + env + "'\n" + recordArgs(args));

  // The shell keeps the environment in its own order: the recorded list is sorted.
  // Outside an AppImage the whole environment is inherited, saved host values included.
  Options plain;
  // APPDIR is present but empty and APPIMAGE is absent, so the whole list reaches xdg-open
  // unchanged, the saved CALVIMERE_HOST_PATH included.
  plain.environment = {"PATH=/usr/bin:/bin", "CALVIMERE_HOST_PATH=/h", "APPDIR="};
  // The address reaches xdg-open as one argument, with its '?' and '&' untouched.
  ASSERT_TRUE(OpenURL("https://example.com/a?b=c&d", plain));
  EXPECT_EQ(Sandbox::waitFor(args), "https://example.com/a?b=c&d\n");
  EXPECT_EQ(testing::readFile(env), "APPDIR=\nCALVIMERE_HOST_PATH=/h\nPATH=/usr/bin:/bin\n");

  std::filesystem::remove(args);
  Options image;
  // With APPIMAGE set, the expected list shows LANG taken from CALVIMERE_HOST_LANG, the mount
  // folder gone from PATH, and APPDIR, APPIMAGE and the saved value left out.
  image.environment = {"APPDIR=/tmp/.mount_z", "APPIMAGE=/a.AppImage", "PATH=/tmp/.mount_z/bin:/usr/bin:/bin",
                       "CALVIMERE_HOST_LANG=de_DE.UTF-8", "LANG=C"};
  ASSERT_TRUE(OpenURL("mailto:support@example.com", image));
  EXPECT_EQ(Sandbox::waitFor(args), "mailto:support@example.com\n");
  EXPECT_EQ(testing::readFile(env), "LANG=de_DE.UTF-8\nPATH=/usr/bin:/bin\n");
}

TEST(OpenURLTest, MissingXdgOpenIsTheFailure) {
  Sandbox box;
  box.onlyFakes();
  // With no xdg-open to find, the lookup's own error is returned unchanged.
  auto r = OpenURL("https://example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exec: \"xdg-open\": executable file not found in $PATH");
}

TEST(RunningProgramsTest, DistinctBaseNamesInOrderWithoutKernelThreads) {
  Sandbox box;
  const std::string args = box.path + "/args";
  // Pid 2 is kthreadd with parent 0, so pids 2, 9 and 12 are skipped; kthreadd2 is a different
  // name, so 139 and its child 140 stay. 132 repeats bash and 138 repeats 135's base name, so both
  // are dropped, while 131's Bash differs in case and stays. Blank commands give no name, 120's
  // padded path is trimmed to Xvfb, and 137's path leaves 0:1.
  box.fake("ps", recordArgs(args) +
                     "\nprintf '%s\\n' '    1     0 systemd' '    2     0 kthreadd' '    9     2 kworker/0:1' "
                     "'   12     2 0' '  120     1   /usr/bin/Xvfb  ' '  130     1 bash' '  131     1 Bash' "
                     "'  132   120 bash' '  133     1 ' '  134     1    ' '  135     1 /opt/x/firefox-esr' "
                     "'  136   135 Web Content' '  137     1 tool/0:1' '  138     1 firefox-esr' '' "
                     "'  139     0 kthreadd2' '  140   139 worker'\n"
                     "echo 'warning: bad' >&2");
  // None of these processes can be looked up: the command names stand.
  Options o;
  o.procDir = box.path + "/proc";
  auto names = RunningPrograms(o);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"systemd", "Xvfb", "bash", "Bash", "firefox-esr", "Web Content", "0:1",
                                              "kthreadd2", "worker"}));
  // ps is asked for the pid, parent pid and command name of every process, with the header lines
  // suppressed.
  EXPECT_EQ(testing::readFile(args), "-A\n-o\npid=,ppid=,comm=\n");
}

// The executable's file name where it can be read; for another user's process (no readable exe link) a command name
// cut at 15 bytes is completed from the command line only when that names the same program.
TEST(RunningProgramsTest, NamesAreTheExecutablesFileNames) {
  using namespace std::string_literals;
  Sandbox box;
  const std::string proc = box.path + "/proc";
  struct Process {
    std::string pid, comm;
    std::optional<std::string> exe, cmdline;  // none: cannot be read
  } processes[] = {
      {"10", "telegram-deskto", "/opt/telegram/telegram-desktop", std::nullopt},
      {"11", "python3", "/usr/bin/python3.11", "python3\0-m\0http.server\0"s},
      {"12", "editor", "/usr/bin/vim.basic (deleted)", std::nullopt},
      {"13", "signal-desktop-", std::nullopt, "/opt/signal/signal-desktop-beta\0--no-sandbox\0"s},
      {"14", "rewritten-title", std::nullopt, "rewritten-title-daemon --worker 1"},
      {"15", "fifteen-bytes-x", std::nullopt, "fifteen-bytes-x\0"s},
      {"16", "a-daemon-with-a", std::nullopt, "/usr/sbin/other-program\0"s},
      {"17", "cut-and-unknown", std::nullopt, std::nullopt},
      {"18", "cut-and-emptyXY", std::nullopt, ""},
      {"19", "sshd", std::nullopt, "sshd: root@pts/0"},
      {"20", "python3.11", "/usr/bin/python3.11", std::nullopt},
      {"21", "Python3.11", std::nullopt, std::nullopt},
  };
  std::string lines;
  for (const Process& p : processes) {
    // Every process gets parent 1, so none of them counts as a kernel thread.
    lines += " '" + p.pid + " 1 " + p.comm + "'";
    std::filesystem::create_directories(proc + "/" + p.pid);
    // The link targets are read as text: 12's target keeps the kernel's " (deleted)" suffix, and
    // the expected vim.basic shows that it is dropped.
    if (p.exe) std::filesystem::create_symlink(*p.exe, proc + "/" + p.pid + "/exe");
    if (p.cmdline) testing::writeFile(proc + "/" + p.pid + "/cmdline", *p.cmdline);
  }
  box.fake("ps", "printf '%s\\n'" + lines);
  Options o;
  o.procDir = proc;
  auto names = RunningPrograms(o);
  ASSERT_TRUE(names);
  // 11 and 20 both resolve to python3.11, so 20 is a duplicate. 13, 14 and 15 have cut names and
  // no link, and each first command word starts with the cut name (14's words are joined by
  // blanks). 16 names another program and 17 and 18 have nothing usable, so all three drop out. 19
  // and 21 are shorter than 15 bytes, so their command names stand.
  EXPECT_EQ(*names, (std::vector<std::string>{"telegram-desktop", "python3.11", "vim.basic", "signal-desktop-beta",
                                              "rewritten-title-daemon", "fifteen-bytes-x", "sshd", "Python3.11"}));
}

TEST(RunningProgramsTest, NoneWhenPsFails) {
  Sandbox box;
  // Output followed by exit status 1 gives no list at all, because RunningPrograms returns before
  // it parses anything.
  box.fake("ps", "echo init; exit 1");
  EXPECT_FALSE(RunningPrograms());
  box.onlyFakes();
  std::filesystem::remove(box.bin + "/ps");
  EXPECT_FALSE(RunningPrograms());
}

TEST(RunningProgramsTest, RealProcessesAreListedByTheirExecutablesFileNames) {
  if (!base::LookPath("ps")) GTEST_SKIP() << "ps is not installed";
  calvimere::testing::TempDir tmp("programs");
  // A program whose name the kernel cuts at 15 bytes, and one started through a link of another name.
  const std::string longName = tmp.path() + "/a-sleeper-with-a-long-name";
  const std::string target = tmp.path() + "/linked-sleeper";
  const std::string link = tmp.path() + "/via-link";
  // The first copy's name is longer than 15 bytes, so the kernel cuts its command name to
  // a-sleeper-with-, and the full name must come from the exe link.
  std::filesystem::copy_file("/bin/sleep", longName);
  std::filesystem::copy_file("/bin/sleep", target);
  // A process started through the link has an exe link that points at the target, so it is listed
  // as linked-sleeper.
  std::filesystem::create_symlink(target, link);
  std::vector<pid_t> children;
  for (const std::string& path : {longName, link}) {
    auto pid = base::Start({.path = path, .args = {path, "60"}});
    ASSERT_TRUE(pid) << pid.error().text();
    children.push_back(*pid);
  }
  auto names = RunningPrograms();
  // The children are killed and reaped before any assertion, so a failing check cannot leave them
  // running.
  for (const pid_t pid : children) {
    ::kill(pid, SIGKILL);
    (void)base::Wait(pid);
  }
  ASSERT_TRUE(names);
  auto listed = [&](const std::string& name) { return std::find(names->begin(), names->end(), name) != names->end(); };
  EXPECT_TRUE(listed("a-sleeper-with-a-long-name"));
  EXPECT_FALSE(listed("a-sleeper-with-"));
  EXPECT_TRUE(listed("linked-sleeper"));
  EXPECT_FALSE(listed("via-link"));
  // The test binary's own process is listed by its file name as well.
  EXPECT_TRUE(listed("calvimere_platform_tests"));
  // Where the kernel's threads are in sight, none of them is listed.
  if (testing::readFile("/proc/2/comm") == "kthreadd\n") {
    EXPECT_FALSE(listed("kthreadd"));
  }
}

}  // namespace
}  // namespace calvimere::platform
