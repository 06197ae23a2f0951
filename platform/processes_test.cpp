#include <gtest/gtest.h>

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
  Notify("-t", "--app-name=x");
  EXPECT_EQ(Sandbox::waitFor(args), "--\n-t\n--app-name=x\n");
}

TEST(NotifyTest, FailuresAreSwallowed) {
  Sandbox box;
  const std::string ran = box.path + "/ran";
  box.fake("notify-send", "echo > '" + ran + "'; exit 1");
  Notify("t", "b");
  EXPECT_TRUE(Sandbox::waitFor(ran));
  box.onlyFakes();
  std::filesystem::remove(box.bin + "/notify-send");
  Notify("t", "b");  // not installed: nothing happens
  // No thread to spare: dropped as well, never an abort.
  if (::calvimere::testing::ThreadLimitAvailable()) {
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
  box.fake("xdg-open", "/usr/bin/env -u PWD | /usr/bin/sort > '" + env + "'\n" + recordArgs(args));

  // The shell keeps the environment in its own order: the recorded list is sorted.
  // Outside an AppImage the whole environment is inherited, saved host values included.
  Options plain;
  plain.environment = {"PATH=/usr/bin:/bin", "CALVIMERE_HOST_PATH=/h", "APPDIR="};
  ASSERT_TRUE(OpenURL("https://example.com/a?b=c&d", plain));
  EXPECT_EQ(Sandbox::waitFor(args), "https://example.com/a?b=c&d\n");
  EXPECT_EQ(testing::readFile(env), "APPDIR=\nCALVIMERE_HOST_PATH=/h\nPATH=/usr/bin:/bin\n");

  std::filesystem::remove(args);
  Options image;
  image.environment = {"APPDIR=/tmp/.mount_z", "APPIMAGE=/a.AppImage", "PATH=/tmp/.mount_z/bin:/usr/bin:/bin",
                       "CALVIMERE_HOST_LANG=de_DE.UTF-8", "LANG=C"};
  ASSERT_TRUE(OpenURL("mailto:support@example.com", image));
  EXPECT_EQ(Sandbox::waitFor(args), "mailto:support@example.com\n");
  EXPECT_EQ(testing::readFile(env), "LANG=de_DE.UTF-8\nPATH=/usr/bin:/bin\n");
}

TEST(OpenURLTest, MissingXdgOpenIsTheFailure) {
  Sandbox box;
  box.onlyFakes();
  auto r = OpenURL("https://example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exec: \"xdg-open\": executable file not found in $PATH");
}

TEST(RunningProgramsTest, DistinctBaseNamesInOrderWithoutKernelThreads) {
  Sandbox box;
  const std::string args = box.path + "/args";
  box.fake("ps", recordArgs(args) +
                     "\nprintf '%s\\n' '    1     0 systemd' '    2     0 kthreadd' '    9     2 kworker/0:1' "
                     "'   12     2 0' '  120     1   /usr/bin/Xvfb  ' '  130     1 bash' '  131     1 Bash' "
                     "'  132   120 bash' '  133     1 ' '  134     1    ' '  135     1 /opt/x/firefox-esr' "
                     "'  136   135 Web Content' '  137     1 tool/0:1' '  138     1 firefox-esr' '' "
                     "'  139     0 kthreadd2' '  140   139 worker'\n"
                     "echo 'warning: bad' >&2");
  auto names = RunningPrograms();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"systemd", "Xvfb", "bash", "Bash", "firefox-esr", "Web Content", "0:1",
                                              "kthreadd2", "worker"}));
  EXPECT_EQ(testing::readFile(args), "-A\n-o\npid=,ppid=,comm=\n");
}

TEST(RunningProgramsTest, NoneWhenPsFails) {
  Sandbox box;
  box.fake("ps", "echo init; exit 1");
  EXPECT_FALSE(RunningPrograms());
  box.onlyFakes();
  std::filesystem::remove(box.bin + "/ps");
  EXPECT_FALSE(RunningPrograms());
}

TEST(RunningProgramsTest, RealPsListsThisProgram) {
  if (!base::LookPath("ps")) GTEST_SKIP() << "ps is not installed";
  auto names = RunningPrograms();
  ASSERT_TRUE(names);
  // comm is cut at 15 bytes.
  const std::string self = std::string("calvimere_platform_tests").substr(0, 15);
  EXPECT_NE(std::find(names->begin(), names->end(), self), names->end());
  // Where the kernel's threads are in sight, none of them is listed.
  if (testing::readFile("/proc/2/comm") == "kthreadd\n") {
    EXPECT_EQ(std::find(names->begin(), names->end(), "kthreadd"), names->end());
  }
}

}  // namespace
}  // namespace calvimere::platform
