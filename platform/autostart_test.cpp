/*
 * Tests the start-at-login entry: where its path lands for each environment, how the Exec value is
 * quoted, the exact six-line text and the file and folder modes, that a write cut short keeps the
 * old entry, and the failures. Each test passes an Options with a fixed environment and executable
 * path, and Sandbox folders keep every write out of the user's real configuration.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <iterator>

#include "core/testsupport/syscall_fault_test.h"
#include "platform/fixture_test.h"
#include "platform/platform.h"

namespace calvimere::platform {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::Sandbox;
using testing::writeFile;

Options withEnv(std::vector<std::string> env, std::string exe) {
  Options o;
  o.environment = std::move(env);
  // An empty exe makes the path lookup fail with the text the Failures test expects.
  o.executablePath = [exe]() -> base::Result<std::string> {
    if (exe.empty()) return base::Error::New("readlink /proc/self/exe: no such file or directory");
    return exe;
  };
  return o;
}

// The exact text SetStartWithComputer writes, with the already quoted program path in the Exec
// line.
std::string entryFor(const std::string& quotedExec) {
  return "[Desktop Entry]\nType=Application\nName=Calvimere VPN\nIcon=calvimere-vpn\nExec=" + quotedExec +
         " --autostart\nX-GNOME-Autostart-enabled=true\n";
}

TEST(AutostartTest, EntryPath) {
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  // A relative XDG_CONFIG_HOME makes ConfigDir return none, so the path falls back to
  // HOME/.config; with neither set the path is relative, which SetStartWithComputer treats as
  // having no home folder.
  const Case cases[] = {
      {{"XDG_CONFIG_HOME=/c", "HOME=/h"}, "/c/autostart/calvimere-vpn.desktop"},
      {{"HOME=/h"}, "/h/.config/autostart/calvimere-vpn.desktop"},
      {{"XDG_CONFIG_HOME=rel", "HOME=/h"}, "/h/.config/autostart/calvimere-vpn.desktop"},
      {{}, ".config/autostart/calvimere-vpn.desktop"},
  };
  for (const Case& c : cases) EXPECT_EQ(autostartPath(withEnv(c.env, "/p")), c.want);
}

TEST(AutostartTest, ExecQuoting) {
  struct Case {
    std::string in, want;
  };
  // Each '\\', '"', '`' and '$' gains a backslash and each '%' is doubled, so "/a/%u%%" becomes
  // "/a/%%u%%%%" inside the quotes.
  const Case cases[] = {
      {"/usr/bin/calvimere-vpn", R"("/usr/bin/calvimere-vpn")"},
      {R"(/a b/"x")", R"("/a b/\"x\"")"},
      {R"(\$`)", R"("\\\$\`")"},
      {R"(\\)", R"("\\\\")"},
      {"", R"("")"},
      {"/opt/100%/calvimere-vpn", R"("/opt/100%%/calvimere-vpn")"},
      {"/a/%u%%", R"("/a/%%u%%%%")"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopExecQuote(c.in), c.want) << c.in;
}

TEST(AutostartTest, OnWritesSixLinesOffRemoves) {
  Sandbox box;
  // The space and quotes in the path exercise the quoting; the entry must name prog, the link's
  // target, because the executable path is resolved before it is written.
  const std::string prog = box.path + "/my apps/calvimere \"vpn\"";
  writeFile(prog, "", 0755);
  const std::string link = box.path + "/link";
  std::filesystem::create_symlink(prog, link);
  const Options o = withEnv({"XDG_CONFIG_HOME=" + box.path + "/conf"}, link);
  const std::string entry = box.path + "/conf/autostart/calvimere-vpn.desktop";
  ASSERT_EQ(autostartPath(o), entry);

  EXPECT_FALSE(StartsWithComputer(o));
  // Twice, so that turning the entry on over an existing one rewrites it the same way.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(SetStartWithComputer(true, o));
    EXPECT_EQ(readFile(entry), entryFor(desktopExecQuote(prog)));  // the link resolved
    EXPECT_TRUE(StartsWithComputer(o));
  }
  EXPECT_EQ(modeOf(entry), 0644);
  EXPECT_EQ(modeOf(box.path + "/conf/autostart"), 0755);

  // Twice, so that removing an entry that is already gone still succeeds: ENOENT counts as
  // removed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(SetStartWithComputer(false, o));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(StartsWithComputer(o));
  }
}

// The entry is replaced whole or not at all: a write cut short by a full disk keeps the entry as it was.
TEST(AutostartTest, AFailedWriteKeepsTheEntryWhole) {
  Sandbox box;
  const Options o = withEnv({"XDG_CONFIG_HOME=" + box.path + "/conf"}, "/usr/bin/calvimere-vpn");
  const std::string entry = box.path + "/conf/autostart/calvimere-vpn.desktop";
  ASSERT_TRUE(SetStartWithComputer(true, o));
  const std::optional<std::string> before = readFile(entry);
  ASSERT_TRUE(before);
  const Options moved = withEnv({"XDG_CONFIG_HOME=" + box.path + "/conf"}, "/opt/elsewhere/calvimere-vpn");
  // The test expects 0 here: 10 marks a failed setrlimit, 1 a write that unexpectedly succeeded.
  // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of killing the
  // child.
  const int rc = core::test::inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{16, 16};  // fewer bytes than the entry's
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    return SetStartWithComputer(true, moved) ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(readFile(entry), before);
  // Exactly one file remains in the autostart folder, so the failed write left nothing
  // half-written beside the entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.path + "/conf/autostart"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(AutostartTest, AppImageEntryNamesTheImageFile) {
  Sandbox box;
  // The executable path lies inside the image mount; the entry must name the APPIMAGE file
  // instead.
  const Options o = withEnv({"HOME=" + box.path, "APPDIR=/tmp/.mount_q", "APPIMAGE=/home/u/Calvimere.AppImage"},
                            "/tmp/.mount_q/usr/bin/calvimere-vpn");
  ASSERT_TRUE(SetStartWithComputer(true, o));
  EXPECT_EQ(readFile(box.path + "/.config/autostart/calvimere-vpn.desktop"),
            entryFor("\"/home/u/Calvimere.AppImage\""));
}

TEST(AutostartTest, Failures) {
  Sandbox box;
  // The program's path unknown.
  auto lost = SetStartWithComputer(true, withEnv({"HOME=" + box.path}, ""));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "readlink /proc/self/exe: no such file or directory");

  // A file where the folder should be.
  writeFile(box.path + "/conf/autostart", "not a folder");
  const Options blocked = withEnv({"XDG_CONFIG_HOME=" + box.path + "/conf"}, "/usr/bin/calvimere-vpn");
  auto r = SetStartWithComputer(true, blocked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mkdir " + box.path + "/conf/autostart: not a directory");
  // Removal fails too, because unlinking a path under a regular file gives ENOTDIR, which is not
  // the ENOENT treated as already removed.
  auto off = SetStartWithComputer(false, blocked);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "remove " + box.path + "/conf/autostart/calvimere-vpn.desktop: not a directory");

  // No home folder: nothing is written into the working folder, and there is nothing to remove.
  const std::string cwd = std::filesystem::current_path();
  // With no HOME or XDG_CONFIG_HOME the entry path is relative; running from the sandbox puts a
  // planted file at that path, so the test can see it is neither overwritten nor removed.
  std::filesystem::current_path(box.path);
  const Options homeless = withEnv({}, "/usr/bin/calvimere-vpn");
  writeFile(box.path + "/.config/autostart/calvimere-vpn.desktop", "someone else's");
  auto none = SetStartWithComputer(true, homeless);
  EXPECT_FALSE(StartsWithComputer(homeless));
  EXPECT_TRUE(SetStartWithComputer(false, homeless));
  // The working folder is restored before any ASSERT, since a failing ASSERT returns from the test
  // and would leave the process inside the sandbox.
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no home folder for the start-at-login entry");
  EXPECT_EQ(readFile(box.path + "/.config/autostart/calvimere-vpn.desktop"), "someone else's");
}

}  // namespace
}  // namespace calvimere::platform
