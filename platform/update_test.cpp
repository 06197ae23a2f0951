/*
 * Tests how the update code finds the running program, picks where a download goes, builds the
 * root install script and runs it through pkexec. Each test builds its Options with at(), which
 * fixes the executable lookup and the environment, so no real process state is read. A Sandbox
 * supplies a temporary folder and fake commands on PATH. SystemInstall lays out a system-wide
 * install whose pkexec and systemctl are shell fakes. installAsRoot then runs its script for real
 * against sandbox files, and the tests check file contents, modes and the logged systemctl calls.
 */
#include "platform/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "calvimere/build_settings.h"
#include "platform/fixture_test.h"

namespace calvimere::platform {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::recordArgs;
using testing::Sandbox;
using testing::writeFile;

// Gives Options whose executable lookup returns exe, or an error with a fixed readlink text when
// exe is empty; ImageElseResolvedProgram expects that text back unchanged. env replaces the
// environment only when it is non-empty, so calls without it keep the Options default.
Options at(const std::string& exe, std::vector<std::string> env = {}) {
  Options o;
  if (!env.empty()) o.environment = std::move(env);
  // The lambda captures exe by value, so the Options stays usable after the caller's string is
  // gone.
  o.executablePath = [exe]() -> base::Result<std::string> {
    if (exe.empty()) return base::Error::New("readlink /proc/self/exe: no such file or directory");
    return exe;
  };
  return o;
}

// program() follows a symlink to the real file and returns a path it cannot resolve unchanged.
// When APPDIR and APPIMAGE are both set, it prefers APPIMAGE, and it passes on the lookup's error.
TEST(ProgramTest, ImageElseResolvedProgram) {
  Sandbox box;
  writeFile(box.path + "/real/calvimere-vpn", "", 0755);
  std::filesystem::create_symlink(box.path + "/real/calvimere-vpn", box.path + "/link");

  EXPECT_EQ(*program(at(box.path + "/link")), box.path + "/real/calvimere-vpn");
  EXPECT_EQ(*program(at(box.path + "/gone")), box.path + "/gone");  // unresolvable: as given
  // With both variables set, the answer is APPIMAGE's value and not the resolved link.
  EXPECT_EQ(*program(at(box.path + "/link", {"APPDIR=/tmp/.mount_a", "APPIMAGE=/u/C.AppImage"})), "/u/C.AppImage");
  auto lost = program(at(""));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "readlink /proc/self/exe: no such file or directory");
}

// A per-user program gets a hidden ".calvimere-vpn.update" file beside it, or beside the image
// file when APPDIR and APPIMAGE are set. A system program downloads into
// TMPDIR/calvimere-vpn-update instead.
TEST(UpdateDownloadPathTest, BesideTheProgramOrInAPrivateUpdateFolder) {
  Sandbox box;
  EXPECT_EQ(*UpdateDownloadPath(at("/home/u/Apps/calvimere-vpn")), "/home/u/Apps/.calvimere-vpn.update");
  EXPECT_EQ(*UpdateDownloadPath(at("/x", {"APPDIR=/tmp/.mount_a", "APPIMAGE=/u/b/C.AppImage"})),
            "/u/b/.calvimere-vpn.update");

  Options system = at("/opt/calvimere-vpn/calvimere-vpn", {"TMPDIR=" + box.path + "/t"});
  // The default systemProgram is this /opt path, so this Options counts as the system install and
  // takes the temporary-folder branch.
  EXPECT_EQ(system.systemProgram, "/opt/calvimere-vpn/calvimere-vpn");
  const std::string dir = box.path + "/t/calvimere-vpn-update";
  EXPECT_EQ(*UpdateDownloadPath(system), dir + "/calvimere-vpn");
  // The folder is created readable, writable and enterable by its owner alone.
  EXPECT_EQ(modeOf(dir), 0700);

  // A folder of ours left open to others, to its group or to both is closed again.
  for (const mode_t open : {0777, 0707, 0770}) {
    ASSERT_EQ(::chmod(dir.c_str(), open), 0);
    // << std::oct prints a failing mode in octal, for example 777 rather than 511.
    EXPECT_TRUE(UpdateDownloadPath(system)) << std::oct << open;
    EXPECT_EQ(modeOf(dir), 0700) << std::oct << open;
  }
}

// A symlink, a folder owned by another user, or a plain file at TMPDIR/calvimere-vpn-update is
// refused instead of used.
TEST(UpdateDownloadPathTest, RefusesAFolderPlantedBySomeoneElse) {
  Sandbox box;
  const std::string dir = box.path + "/calvimere-vpn-update";
  const Options system = at("/opt/calvimere-vpn/calvimere-vpn", {"TMPDIR=" + box.path});

  // A link to a folder of ours that someone put there.
  std::filesystem::create_directories(box.path + "/theirs");
  // The link's target is a folder the test user owns, yet the link is refused, so the check must
  // judge the link itself and not its target.
  std::filesystem::create_directory_symlink(box.path + "/theirs", dir);
  auto linked = UpdateDownloadPath(system);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "the update folder " + dir + " belongs to someone else");
  // Removes the link so the next case starts with nothing at the path.
  std::filesystem::remove(dir);

  // Changing a folder's owner to another user needs root, so this case runs only when the test
  // does.
  if (::geteuid() == 0) {
    std::filesystem::create_directories(dir);
    // Owner and group 65534 differ from root's 0, so the folder now belongs to someone other than
    // the caller.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto owned = UpdateDownloadPath(system);
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().text(), "the update folder " + dir + " belongs to someone else");
    std::filesystem::remove(dir);
  }

  // A plain file at the path makes creating the folder fail with the "not a directory" text.
  writeFile(dir, "a file");
  auto file = UpdateDownloadPath(system);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "mkdir " + dir + ": not a directory");
}

// Under set -e, the script installs the download as a .new file with mode 755 and renames it over
// the program. The helper block runs only when the unit file exists, and || true lets a failing
// stop pass.
TEST(InstallScriptTest, NineLinesWithQuotedPaths) {
  const std::string want =
      "set -e\n"
      "install -m 755 '/tmp/it'\\''s here/calvimere-vpn' '/opt/calvimere-vpn/calvimere-vpn.new'\n"
      "mv -f '/opt/calvimere-vpn/calvimere-vpn.new' '/opt/calvimere-vpn/calvimere-vpn'\n"
      "if [ -f '/etc/systemd/system/calvimere-vpn-helper.service' ]; then\n"
      "  systemctl stop calvimere-vpn-helper || true\n"
      "  install -m 755 '/opt/calvimere-vpn/calvimere-vpn' "
      "'/usr/local/lib/calvimere-vpn/calvimere-vpn-helper.new'\n"
      "  mv -f '/usr/local/lib/calvimere-vpn/calvimere-vpn-helper.new' "
      "'/usr/local/lib/calvimere-vpn/calvimere-vpn-helper'\n"
      "  systemctl start calvimere-vpn-helper\n"
      "fi";
  // The quote in "it's" is written '\'' in the expected text: close the quoted string, add an
  // escaped quote, then reopen.
  EXPECT_EQ(installScript("/tmp/it's here/calvimere-vpn"), want);
}

// A system-wide install laid out in a temporary folder, with fakes of pkexec (runs /bin/sh as told) and systemctl.
struct SystemInstall {
  // Owns the temporary folder and the bin folder of fakes that the constructor puts first on PATH.
  Sandbox box;
  Options o;
  std::string calls;  // systemctl's arguments, one call a line

  // The default pkexec body runs the given command as the test user, so the script touches only
  // sandbox files. Other bodies imitate a refusal or a failure.
  explicit SystemInstall(const std::string& pkexecBody = "exec \"$@\"") {
    // PATH puts the fakes before /usr/bin and /bin, so pkexec and systemctl resolve to the fakes
    // while sh, install and mv stay real.
    o = at(box.path + "/opt/calvimere-vpn", {"TMPDIR=" + box.path, "PATH=" + box.bin + ":/usr/bin:/bin"});
    o.systemProgram = box.path + "/opt/calvimere-vpn";
    o.helperUnit = box.path + "/unit/calvimere-vpn-helper.service";
    o.helperProgram = box.path + "/lib/calvimere-vpn-helper";
    calls = box.path + "/systemctl";
    writeFile(o.systemProgram, "old program", 0755);
    writeFile(o.helperProgram, "old helper", 0755);
    box.fake("pkexec", pkexecBody);
    // The systemctl fake appends its arguments to calls and exits 5 on stop, so each run with a
    // unit checks that the script tolerates a failing stop.
    box.fake("systemctl", "echo \"$*\" >> '" + calls + "'; [ \"$1\" != stop ] || exit 5");
  }
};

// Runs once without and once with the unit file. The download is mode 0600 in a folder whose name
// holds a quote, so the checks also cover the 755 mode and the quoting.
TEST(InstallAsRootTest, ReplacesTheProgramAndTheHelperWhenItsUnitExists) {
  for (bool withUnit : {false, true}) {
    SystemInstall s;
    if (withUnit) writeFile(s.o.helperUnit, "[Unit]\n");
    const std::string downloaded = s.box.path + "/it's new/calvimere-vpn";
    writeFile(downloaded, "new program", 0600);
    ASSERT_TRUE(installAsRoot(downloaded, s.o)) << withUnit;
    EXPECT_EQ(readFile(s.o.systemProgram), "new program");
    EXPECT_EQ(modeOf(s.o.systemProgram), 0755);
    // The .new copy must be gone after its rename over the program.
    EXPECT_FALSE(std::filesystem::exists(s.o.systemProgram + ".new"));
    if (withUnit) {
      // A failing stop is tolerated.
      EXPECT_EQ(readFile(s.calls), "stop calvimere-vpn-helper\nstart calvimere-vpn-helper\n");
      EXPECT_EQ(readFile(s.o.helperProgram), "new program");
      EXPECT_EQ(modeOf(s.o.helperProgram), 0755);
    } else {
      // readFile yields no value here because the log was never written: without a unit, systemctl
      // is never called.
      EXPECT_FALSE(readFile(s.calls));
      EXPECT_EQ(readFile(s.o.helperProgram), "old helper");
    }
  }
}

// Each case swaps pkexec's body. The installed program must stay "old program" whatever the
// failure.
TEST(InstallAsRootTest, Failures) {
  struct Case {
    std::string pkexec;
    std::string want;
    bool prefix = false;  // want is how the text begins
  };
  const Case cases[] = {
      {"exit 126", "the update needs your password to install. Click Update and enter it"},
      {"echo 'Not authorized'; exit 127", "the update needs your password to install. Click Update and enter it"},
      {"exec \"$@\"", "could not install the update: install: cannot stat", true},  // the download is missing
      {"printf '\\n  it broke \\n\\n' >&2; exit 1", "could not install the update: it broke"},
      // The script's own words only, none when it said nothing.
      {"exit 3", "could not install the update: "},
      {"kill -9 $$", "could not install the update: "},
  };
  for (const Case& c : cases) {
    SystemInstall s(c.pkexec);
    auto r = installAsRoot(s.box.path + "/missing", s.o);
    ASSERT_FALSE(r) << c.pkexec;
    // Prefix cases compare only the first want.size() characters, since the rest of install's
    // message is not fixed by the test.
    EXPECT_EQ(c.prefix ? r.error().text().substr(0, c.want.size()) : r.error().text(), c.want) << c.pkexec;
    EXPECT_EQ(readFile(s.o.systemProgram), "old program");
  }

  Sandbox box;
  box.onlyFakes();
  // After onlyFakes, and with no pkexec fake made, installAsRoot with default Options must report
  // that pkexec is missing and point at the download site.
  auto missing = installAsRoot("/tmp/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "updating needs pkexec (polkit). Download the new .deb from " +
                                        std::string(build::downloadSite) + " instead");
}

}  // namespace
}  // namespace calvimere::platform
