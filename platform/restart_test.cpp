/*
 * Tests the restart loop and self-update with real child processes. OldProcess is a sleeping child
 * whose pid the loop waits on, and the new program is a shell script that records its arguments
 * and its environment in the sandbox. The tests that start a program end the old process and then
 * poll for the record with Sandbox::waitFor. Options supply the pid to wait for, the environment,
 * the executable path and the install locations, so only sandbox files are touched.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/oserror.h"
#include "base/process.h"
#include "platform/fixture_test.h"
#include "platform/update.h"

namespace calvimere::platform {
namespace {

using namespace std::chrono_literals;
using testing::modeOf;
using testing::readFile;
using testing::recordArgs;
using testing::Sandbox;
using testing::writeFile;

// Pins the script's length, so any edit to restartScript must also be made here and checked
// against these tests.
static_assert(restartScript.size() == 68);

// A stand-in for the running desktop program: a child that lives until the test ends it.
class OldProcess {
 public:
  // The 60-second sleep outlasts each test, so only end() or the destructor ends it.
  OldProcess() : pid_(*base::Start({.path = "/bin/sleep", .args = {"sleep", "60"}})) {}
  ~OldProcess() { end(); }
  pid_t pid() const { return pid_; }
  void end() {
    // Makes a second end() harmless, such as the destructor's call after an explicit one.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)base::Wait(pid_);  // reaped, so that the process id is gone
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// The new program: records its arguments and its environment (sorted: the shell keeps its own order).
std::string newProgram(const Sandbox& box) {
  // The script writes env before args, so by the time waitFor sees args, the env file is complete.
  return "#!/bin/sh\n/usr/bin/env -u PWD | /usr/bin/sort > '" + box.path + "/env'\n" + recordArgs(box.path + "/args") + "\n";
}

TEST(StartWhenGoneTest, StartsTheProgramOnlyAfterTheOldProcessEnded) {
  Sandbox box;
  const std::string prog = box.path + "/new app";
  writeFile(prog, newProgram(box), 0755);
  OldProcess old;
  Options o;
  o.waitForPid = old.pid();
  o.environment = {"PATH=/usr/bin:/bin", "KEEP=1"};

  // exec "$@" passes the arguments on as they are: "two words" stays one argument and $HOME is not
  // expanded.
  ASSERT_TRUE(startWhenGone(prog, {"--reconnect", "two words", "$HOME"}, o));
  // One second with no record shows that the loop is still polling the live pid.
  EXPECT_FALSE(Sandbox::waitFor(box.path + "/args", 1s)) << "started while the old process still ran";
  old.end();
  EXPECT_EQ(Sandbox::waitFor(box.path + "/args"), "--reconnect\ntwo words\n$HOME\n");
  // Without APPIMAGE, the given environment reaches the program unchanged.
  EXPECT_EQ(readFile(box.path + "/env"), "KEEP=1\nPATH=/usr/bin:/bin\n");
}

TEST(StartWhenGoneTest, AppImageProgramGetsTheHostEnvironment) {
  Sandbox box;
  const std::string prog = box.path + "/Calvimere.AppImage";
  writeFile(prog, newProgram(box), 0755);
  OldProcess old;
  Options o;
  o.waitForPid = old.pid();
  o.environment = {"APPDIR=/tmp/.mount_r", "APPIMAGE=" + prog, "PATH=/tmp/.mount_r/usr/bin:/usr/bin:/bin",
                   "CALVIMERE_HOST_LD_LIBRARY_PATH=__unset__", "LD_LIBRARY_PATH=/tmp/.mount_r/usr/lib"};
  ASSERT_TRUE(startWhenGone(prog, {}, o));
  old.end();
  EXPECT_EQ(Sandbox::waitFor(box.path + "/args"), "\n");  // printf with no arguments writes one empty line
  // Only the host PATH is left. LD_LIBRARY_PATH is dropped because its saved host value is
  // __unset__, and APPDIR and APPIMAGE go too.
  EXPECT_EQ(readFile(box.path + "/env"), "PATH=/usr/bin:/bin\n");
}

TEST(ReplaceAndRestartTest, UserCopyIsReplacedInPlaceAndRestarted) {
  struct Case {
    const char* name;
    bool image;  // running from an AppImage whose image file is the program
  } cases[] = {{"plain copy", false}, {"AppImage", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string prog = box.path + "/apps/" + (c.image ? "Calvimere.AppImage" : "calvimere-vpn");
    writeFile(prog, "old", 0755);
    Options o;
    // Inside an image the running program lies in its mount folder, which is not what gets replaced.
    const std::string running = c.image ? "/tmp/.mount_u/usr/bin/calvimere-vpn" : prog;
    // Inside the image, program() replaces the APPIMAGE file, so the running path in the mount
    // folder does not decide where the download goes.
    o.executablePath = [running]() -> base::Result<std::string> { return running; };
    o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "KEEP=1"};
    if (c.image) {
      o.environment->insert(o.environment->end(),
                            {"APPDIR=/tmp/.mount_u", "APPIMAGE=" + prog, "LD_LIBRARY_PATH=/tmp/.mount_u/usr/lib"});
    }
    auto download = UpdateDownloadPath(o);
    ASSERT_TRUE(download);
    ASSERT_EQ(*download, box.path + "/apps/.calvimere-vpn.update");
    // The download is written as 0600 so that the 0755 check shows that ReplaceAndRestart set the
    // mode.
    writeFile(*download, newProgram(box), 0600);

    OldProcess old;
    o.waitForPid = old.pid();
    // The file is replaced before this returns while the old process still runs; only the start
    // waits.
    ASSERT_TRUE(ReplaceAndRestart(*download, {"--reconnect"}, o));
    EXPECT_EQ(readFile(prog), newProgram(box));
    EXPECT_EQ(modeOf(prog), 0755);
    EXPECT_FALSE(std::filesystem::exists(*download));
    old.end();
    EXPECT_EQ(Sandbox::waitFor(box.path + "/args"), "--reconnect\n");
    // The image starts with the host environment, without the image's own variables.
    EXPECT_EQ(readFile(box.path + "/env"), "KEEP=1\nPATH=/usr/bin:/bin\n");
  }
}

TEST(ReplaceAndRestartTest, SystemInstallGoesThroughPkexecAndRemovesTheDownload) {
  Sandbox box;
  // This pkexec fake runs its arguments as the same user, so the root script runs here without a
  // password.
  box.fake("pkexec", "exec \"$@\"");
  Options o;
  // TMPDIR puts the update folder inside the sandbox, as the expected download path shows.
  o.environment = {"TMPDIR=" + box.path, "PATH=" + box.bin + ":/usr/bin:/bin"};
  o.systemProgram = box.path + "/opt/calvimere-vpn";
  // The unit file does not exist, so the script skips the branch that stops and starts the helper
  // service.
  o.helperUnit = box.path + "/no-unit";
  // The running program is the system program, which selects the pkexec route.
  o.executablePath = [p = o.systemProgram]() -> base::Result<std::string> { return p; };
  writeFile(o.systemProgram, "old", 0755);
  auto download = UpdateDownloadPath(o);
  ASSERT_TRUE(download);
  EXPECT_EQ(*download, box.path + "/calvimere-vpn-update/calvimere-vpn");
  writeFile(*download, newProgram(box), 0600);

  OldProcess old;
  o.waitForPid = old.pid();
  ASSERT_TRUE(ReplaceAndRestart(*download, {}, o));
  EXPECT_EQ(readFile(o.systemProgram), newProgram(box));
  EXPECT_FALSE(std::filesystem::exists(*download));
  old.end();
  EXPECT_EQ(Sandbox::waitFor(box.path + "/args"), "\n");
}

TEST(ReplaceAndRestartTest, Failures) {
  Sandbox box;
  // None of these paths exists, so realpath fails and program() keeps exe exactly as given.
  auto at = [](std::string exe) {
    Options o;
    o.executablePath = [exe]() -> base::Result<std::string> { return exe; };
    o.waitForPid = 1;  // never reached
    return o;
  };

  // chmod is the first step that touches the download, so a missing file fails before anything
  // changes.
  auto noFile = ReplaceAndRestart(box.path + "/missing", {}, at(box.path + "/app"));
  ASSERT_FALSE(noFile);
  EXPECT_EQ(noFile.error().text(), "chmod " + box.path + "/missing: no such file or directory");

  const std::string download = box.path + "/.calvimere-vpn.update";
  writeFile(download, "new", 0600);
  const std::string prog = box.path + "/gone/app";
  // The download exists but the program's folder does not, so chmod passes and rename fails with
  // ENOENT.
  auto rename = ReplaceAndRestart(download, {}, at(prog));
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().text(),
            "could not replace the app: rename " + download + " " + prog + ": no such file or directory");
  // The wrapped error keeps the rename failure as its cause, which is how HasErrno still finds
  // ENOENT.
  ASSERT_NE(rename.error().cause(), nullptr);
  EXPECT_TRUE(base::HasErrno(rename.error(), ENOENT));
  EXPECT_EQ(readFile(download), "new");  // the download stays

  box.onlyFakes();  // no pkexec
  // This path equals the default systemProgram, so the root route is taken; with no pkexec it
  // fails, and the download is left.
  Options system = at("/opt/calvimere-vpn/calvimere-vpn");
  auto root = ReplaceAndRestart(download, {}, system);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text().rfind("updating needs pkexec (polkit).", 0), 0u);
  EXPECT_EQ(readFile(download), "new");
}

}  // namespace
}  // namespace calvimere::platform
