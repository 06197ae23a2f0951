/*
 * Tests the helper installer end to end without a real system install. The script text is compared
 * byte for byte and, when systemd-analyze exists, checked by it. helperSource is exercised against
 * files, folders and links in a temporary folder. InstallFlowTest points every Options path into a
 * temporary folder and puts fake pkexec and systemctl scripts first on PATH, so install and
 * InstallAsRoot run the real script and their results and side effects can be checked.
 */
#include "helper/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "helper/testsupport_test.h"
#include "testing/copy.h"
#include "testing/scoped_env.h"

namespace calvimere::helper {
namespace {

namespace fs = std::filesystem;
using calvimere::testing::ScopedEnv;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent folders are created first, so tests can place programs at fresh paths.
void writeExecutable(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0755);
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  // Only the permission bits (07777) are kept, so 0755 compares directly; 0 stands for a failed
  // stat.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(InstallScriptTest, ScriptAndUnitByteForByte) {
  const std::string want = R"(set -e
mkdir -p '/usr/local/lib/calvimere-vpn' '/var/log/calvimere-vpn'
cp '/opt/calvimere-vpn/calvimere-vpn' '/usr/local/lib/calvimere-vpn/calvimere-vpn-helper.new'
chown root:root '/usr/local/lib/calvimere-vpn/calvimere-vpn-helper.new'
chmod 755 '/usr/local/lib/calvimere-vpn/calvimere-vpn-helper.new'
systemctl stop calvimere-vpn-helper 2>/dev/null || true
mv -f '/usr/local/lib/calvimere-vpn/calvimere-vpn-helper.new' '/usr/local/lib/calvimere-vpn/calvimere-vpn-helper'
cat > '/etc/systemd/system/calvimere-vpn-helper.service' <<'UNIT'
[Unit]
Description=Calvimere VPN helper (runs the VPN for the Calvimere VPN app)
After=network-online.target
Wants=network-online.target

[Service]
ExecStart=/usr/local/lib/calvimere-vpn/calvimere-vpn-helper --helper --owner 1000
Restart=always
RestartSec=2

[Install]
WantedBy=multi-user.target
UNIT
chmod 644 '/etc/systemd/system/calvimere-vpn-helper.service'
systemctl daemon-reload
systemctl enable calvimere-vpn-helper
systemctl restart calvimere-vpn-helper
)";
  // Default Options are used here, so the expected text fixes the default program, log and unit
  // paths and the service name.
  EXPECT_EQ(installScript("/opt/calvimere-vpn/calvimere-vpn", 1000), want);
}

TEST(InstallScriptTest, SystemdAcceptsTheUnit) {
  if (base::LookPath("systemd-analyze").ok() == false) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempDir dir;
  Options opts;
  // The verifier wants the program to exist.
  opts.programPath = dir.path + "/lib/calvimere-vpn-helper";
  fs::create_directories(dir.path + "/lib");
  fs::copy_file("/bin/true", opts.programPath);
  const std::string unit = dir.path + "/calvimere-vpn-helper.service";
  std::ofstream(unit) << unitText(1000, opts);
  base::Command c;
  c.path = *base::LookPath("systemd-analyze");
  c.args = {c.path, "verify", unit};
  base::Collected out = base::RunCollected(c);
  EXPECT_TRUE(out.result) << out.output;
  // verify can succeed yet still print warnings; any output line naming the unit file counts as a
  // complaint about it.
  EXPECT_THAT(out.output, ::testing::Not(::testing::HasSubstr("calvimere-vpn-helper.service"))) << out.output;
}

TEST(HelperSourceTest, PrefersTheHelperBesideTheResolvedProgram) {
  testing::TempDir dir;
  const std::string app = dir.path + "/app/calvimere-vpn";
  writeExecutable(app, "#!/bin/sh\n");
  Options opts;
  opts.selfPath = app;

  auto src = helperSource(opts);
  ASSERT_TRUE(src);
  EXPECT_EQ(*src, app) << "no helper beside it";

  fs::create_directory(dir.path + "/app/calvimere-vpn-helper");
  EXPECT_EQ(*helperSource(opts), app) << "a folder of that name is no helper";
  fs::remove(dir.path + "/app/calvimere-vpn-helper");

  writeExecutable(dir.path + "/real/helper", "#!/bin/sh\n");
  fs::create_symlink(dir.path + "/real/helper", dir.path + "/app/calvimere-vpn-helper");
  // The link itself is returned, not its target, since only the running program's path is
  // resolved.
  EXPECT_EQ(*helperSource(opts), dir.path + "/app/calvimere-vpn-helper") << "a link to a regular file counts";

  // Started through a link: the helper beside the link's target is the one.
  fs::create_directories(dir.path + "/bin");
  fs::create_symlink(app, dir.path + "/bin/calvimere-vpn");
  writeExecutable(dir.path + "/bin/calvimere-vpn-helper", "#!/bin/sh\n");
  opts.selfPath = dir.path + "/bin/calvimere-vpn";
  EXPECT_EQ(*helperSource(opts), dir.path + "/app/calvimere-vpn-helper");
  fs::remove(dir.path + "/app/calvimere-vpn-helper");
  // Once app's helper is gone, the source falls back to the resolved program in app, not to the
  // link in bin.
  EXPECT_EQ(*helperSource(opts), app);

  EXPECT_TRUE(fileExists(app));
  EXPECT_FALSE(fileExists(dir.path + "/app"));
  EXPECT_FALSE(fileExists(dir.path + "/none"));
  fs::create_symlink(dir.path + "/none", dir.path + "/dangling");
  // stat follows the dangling link and fails, so the link is not a file.
  EXPECT_FALSE(fileExists(dir.path + "/dangling"));
}

// A desktop program, fake pkexec and systemctl on PATH, and every path of the script inside a temporary folder.
class InstallFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The apostrophe here and the space in workDir check that the script quotes paths correctly.
    source = dir.path + "/it's here/calvimere-vpn";
    writeExecutable(source, "#!/bin/sh\necho the program\n");
    opts.selfPath = source;
    opts.programPath = dir.path + "/lib/calvimere-vpn/calvimere-vpn-helper";
    opts.logDir = dir.path + "/log/calvimere-vpn";
    opts.unitDir = dir.path + "/systemd";
    fs::create_directories(opts.unitDir);
    workDir = dir.path + "/data/Calvimere VPN";
    bin = dir.path + "/bin";
    // The stop of a service that does not exist yet fails; the script must go on.
    writeExecutable(bin + "/systemctl", "#!/bin/sh\necho \"$@\" >> '" + dir.path + "/systemctl.log'\n"
                                        "[ \"$1\" = stop ] && exit 5\nexit 0\n");
  }

  // Each fake pkexec records its arguments and the mode of the script it gets as $2, then runs
  // body; with exec "$@" as the body it runs the script for real.
  void fakePkexec(const std::string& body) {
    writeExecutable(bin + "/pkexec", "#!/bin/sh\necho \"$@\" > '" + dir.path + "/pkexec.args'\n"
                                     "stat -c %a \"$2\" > '" + dir.path + "/script.mode'\n" + body + "\n");
  }

  void expectInstalled(std::int64_t owner) {
    EXPECT_EQ(readFile(opts.programPath), "#!/bin/sh\necho the program\n");
    EXPECT_EQ(modeOf(opts.programPath), 0755u);
    // A leftover .new file would mean the rename step did not run.
    EXPECT_FALSE(fs::exists(opts.programPath + ".new"));
    EXPECT_EQ(readFile(opts.unitDir + "/calvimere-vpn-helper.service"), unitText(owner, opts));
    EXPECT_EQ(modeOf(opts.unitDir + "/calvimere-vpn-helper.service"), 0644u);
    EXPECT_TRUE(fs::is_directory(opts.logDir));
    // The failed stop comes first and the other three calls follow, which shows that set -e did
    // not end the script at the stop.
    EXPECT_EQ(readFile(dir.path + "/systemctl.log"),
              "stop calvimere-vpn-helper\ndaemon-reload\nenable calvimere-vpn-helper\nrestart calvimere-vpn-helper\n");
  }

  testing::TempDir dir;
  Options opts;
  std::string source, workDir, bin;
};

TEST_F(InstallFlowTest, PkexecOutcomes) {
  // PATH starts with the fake bin folder, so LookPath finds the fake pkexec and the script finds
  // the fake systemctl.
  ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
  const std::string password =
      "Calvimere VPN needs your password once to set up the VPN. Click Connect and enter it to continue.";
  struct Case {
    std::string pkexec;
    std::string want;
  };
  const Case cases[] = {
      {"exit 126", password},
      {"exit 127", password},
      {"echo '  it broke' >&2\necho 'badly  ' \nexit 1", "could not set up the VPN helper: it broke\nbadly"},
      // Nothing written: the run's own failure stands in for the output.
      {"kill -9 $$", "could not set up the VPN helper: signal: killed"},
      {"exit 3", "could not set up the VPN helper: exit status 3"},
  };
  for (const auto& c : cases) {
    fakePkexec(c.pkexec);
    auto r = install(workDir, opts);
    ASSERT_FALSE(r) << c.pkexec;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_FALSE(fs::exists(workDir + "/install-helper.sh")) << "the script is removed: " << c.pkexec;
  }
  // The work folder is created with mode 0700 and the script written with 0600 before pkexec sees
  // it.
  EXPECT_EQ(modeOf(workDir), 0700u);
  EXPECT_EQ(readFile(dir.path + "/script.mode"), "600\n");
  // Only the last case's files remain, but every case writes them the same way.
  EXPECT_EQ(readFile(dir.path + "/pkexec.args"), "/bin/sh " + workDir + "/install-helper.sh\n");
}

TEST_F(InstallFlowTest, PkexecRunsTheScriptAsRoot) {
  ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
  // The fake copies the script it receives, then runs /bin/sh with it as the current user.
  fakePkexec("cp \"$2\" '" + dir.path + "/script.copy'\nexec \"$@\"");
  auto r = install(workDir, opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(dir.path + "/script.copy"), installScript(source, ::getuid(), opts));
  expectInstalled(::getuid());
  EXPECT_FALSE(fs::exists(workDir + "/install-helper.sh"));
}

TEST_F(InstallFlowTest, WithoutPkexecTheUserIsToldToUseSudo) {
  // PATH holds only the fake bin folder, which has no pkexec.
  ScopedEnv path("PATH", bin.c_str());
  {
    // APPIMAGE is unset, so launcher falls back to selfPath.
    ScopedEnv appImage("APPIMAGE", nullptr);
    auto r = install(workDir, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Calvimere VPN needs pkexec (polkit) to set up the VPN once. Install the \"policykit-1\" or \"polkit\" "
              "package, or run: sudo " + source + " --install-helper");
  }
  ScopedEnv appImage("APPIMAGE", "/home/u/Calvimere.AppImage");
  auto r = install(workDir, opts);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::EndsWith("run: sudo /home/u/Calvimere.AppImage --install-helper"));
  // The pkexec check comes before MakeDirs, so the work folder is never created.
  EXPECT_FALSE(fs::exists(workDir)) << "nothing is written without pkexec";
}

TEST_F(InstallFlowTest, InstallAsRoot) {
  ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
  // The test runs as root here, since InstallAsRoot checks the effective uid before the owner; -1
  // and 4294967295 lie just outside 0 to maxOwner.
  for (const std::int64_t bad : {std::int64_t{-1}, std::int64_t{4294967295}}) {
    auto r = InstallAsRoot(bad, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the owner user id " + std::to_string(bad) + " is out of range (0 to 4294967294)");
  }
  // A rejected owner leaves no program installed.
  EXPECT_FALSE(fs::exists(opts.programPath));

  auto r = InstallAsRoot(1000, opts);
  ASSERT_TRUE(r) << r.error().text();
  expectInstalled(1000);

  // A failing step ends the script with its status.
  fs::remove_all(opts.unitDir);
  r = InstallAsRoot(1000, opts);
  ASSERT_FALSE(r);
  // With the unit folder gone, writing the unit fails, and set -e ends the script with that
  // command's status.
  EXPECT_EQ(r.error().text(), "exit status 2");

  // RunInCopy with nobody set returns the lambda's result as a status, and 0 means InstallAsRoot
  // refused with "run it with sudo".
  const int status = ::calvimere::testing::RunInCopy(
      [&] {
        auto notRoot = InstallAsRoot(1000, opts);
        return !notRoot && notRoot.error().text() == "run it with sudo" ? 0 : 1;
      },
      {.nobody = true});
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace calvimere::helper
