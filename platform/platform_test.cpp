/*
 * Tests the folder, name and cleanup functions, mostly through an Options value with an explicit
 * environment and a made-up executable path, so results do not depend on the machine. Sandbox
 * gives each test its own temporary folder. The shared-temporary-folder test also forks a child
 * that takes another user's id, but only when run as root.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/fixture_test.h"

namespace calvimere::platform {
namespace {

using testing::Sandbox;
using testing::writeFile;

// The default exe lies in a folder that does not exist, so no "data" folder is ever found beside
// it; an empty exe makes the lookup fail.
Options withEnv(std::vector<std::string> env, std::string exe = "/nowhere/calvimere-vpn") {
  Options o;
  o.environment = std::move(env);
  o.executablePath = [exe]() -> base::Result<std::string> {
    if (exe.empty()) return base::Error::New("readlink /proc/self/exe: no such file or directory");
    return exe;
  };
  return o;
}

TEST(FoldersTest, TempAndConfigFolders) {
  struct Case {
    std::vector<std::string> env;
    std::string temp;
    std::optional<std::string> config;
  };
  // The sixth case shows that an empty XDG_CONFIG_HOME counts as unset and that HOME's trailing
  // '/' does not double in the joined path.
  const Case cases[] = {
      {{}, "/tmp", std::nullopt},
      {{"TMPDIR=", "HOME="}, "/tmp", std::nullopt},
      {{"TMPDIR=/var/t", "HOME=/home/u"}, "/var/t", "/home/u/.config"},
      {{"XDG_CONFIG_HOME=/x/conf", "HOME=/home/u"}, "/tmp", "/x/conf"},
      {{"XDG_CONFIG_HOME=rel/conf", "HOME=/home/u"}, "/tmp", std::nullopt},
      {{"XDG_CONFIG_HOME=", "HOME=/home/u/"}, "/tmp", "/home/u/.config"},
      // The first of two entries counts, as with getenv.
      {{"HOME=/a", "HOME=/b"}, "/tmp", "/a/.config"},
  };
  for (const Case& c : cases) {
    const Options o = withEnv(c.env);
    EXPECT_EQ(TempDir(o), c.temp) << ::testing::PrintToString(c.env);
    EXPECT_EQ(ConfigDir(o), c.config) << ::testing::PrintToString(c.env);
  }
  // TMPDIR's trailing '/' is not doubled either.
  EXPECT_EQ(UpdateDir(withEnv({"TMPDIR=/var/t/"})), "/var/t/calvimere-vpn-update");
}

TEST(DataDirTest, PortableFolderThenConfigThenTemp) {
  Sandbox box;
  const std::string prog = box.path + "/app/calvimere-vpn";
  writeFile(prog, "", 0755);
  const std::string home = box.path + "/home";

  // No "data" beside the program: the configuration folder.
  Options o = withEnv({"HOME=" + home, "TMPDIR=/var/t"}, prog);
  // HOME points into the sandbox but is never created: DataDir only names the folder.
  EXPECT_EQ(DataDir(o), home + "/.config/Calvimere VPN");
  EXPECT_FALSE(Portable(o));

  // A file named "data" is not a portable copy.
  writeFile(box.path + "/app/data", "x");
  EXPECT_EQ(DataDir(o), home + "/.config/Calvimere VPN");
  std::filesystem::remove(box.path + "/app/data");

  // A folder named "data", also through a link, is.
  std::filesystem::create_directories(box.path + "/elsewhere");
  // stat follows the link, so the link counts as the portable folder, and Portable holds because
  // the data path begins with the program's folder.
  std::filesystem::create_directory_symlink(box.path + "/elsewhere", box.path + "/app/data");
  EXPECT_EQ(DataDir(o), box.path + "/app/data");
  EXPECT_TRUE(Portable(o));
  std::filesystem::remove(box.path + "/app/data");

  // No configuration folder: the temporary folder.
  EXPECT_EQ(DataDir(withEnv({"XDG_CONFIG_HOME=rel", "HOME=" + home, "TMPDIR=/var/t"}, prog)),
            "/var/t/Calvimere VPN");
  // The first call has a relative XDG_CONFIG_HOME, so there is no configuration folder despite
  // HOME; here the list is empty, so TMPDIR is unset and "/tmp" is used.
  EXPECT_EQ(DataDir(withEnv({}, prog)), "/tmp/Calvimere VPN");

  // The program's path unknown: never portable, and the folder is still named.
  Options lost = withEnv({"HOME=" + home}, "");
  // The executable lookup fails, so the check beside the program is skipped; Portable then has no
  // program folder and returns false.
  EXPECT_EQ(DataDir(lost), home + "/.config/Calvimere VPN");
  EXPECT_FALSE(Portable(lost));
}

TEST(DataDirTest, ProgramInTheHomeFolderCountsAsPortable) {
  // The data folder's text begins with the program folder's text.
  const Options o = withEnv({"HOME=/home/u"}, "/home/u/calvimere-vpn");
  // The program folder "/home/u" is a prefix of "/home/u/.config/Calvimere VPN".
  EXPECT_EQ(DataDir(o), "/home/u/.config/Calvimere VPN");
  EXPECT_TRUE(Portable(o));
}

TEST(DataDirTest, AFolderInTheSharedTemporaryFolderIsUsedOnlyWhenItIsTheUsersOwn) {
  Sandbox box;
  // A temporary folder that every user may write to, as /tmp.
  ASSERT_EQ(::chmod(box.path.c_str(), 01777), 0);
  const std::string dir = box.path + "/Calvimere VPN";
  const std::string taken = "the data folder " + dir + " belongs to someone else";
  // Only TMPDIR is set and no data folder exists beside the program, so chooseDataDir falls
  // through to the temporary folder and marks it shared.
  const Options shared = withEnv({"TMPDIR=" + box.path}, box.path + "/app/calvimere-vpn");
  // Another user makes the folder, and plants settings in it, in a child that took that user's id (system calls
  // only: the child of a process with threads).
  const std::string planted = dir + "/settings.json";
  const auto madeByAnother = [&] {
    // The child gives up its group before its user, since after setuid it could no longer change
    // the group; it exits 0 only when both the folder and the planted file were made.
    const pid_t pid = ::fork();
    if (pid == 0) {
      constexpr std::string_view theirs = R"({"token":"theirs"})";
      const bool made = ::setgid(65534) == 0 && ::setuid(65534) == 0 && ::mkdir(dir.c_str(), 0700) == 0;
      // The child ends with _exit, which skips the parent's exit handlers and buffered output.
      const int fd = made ? ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) : -1;
      ::_exit(fd >= 0 && ::write(fd, theirs.data(), theirs.size()) == std::ssize(theirs) ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<bool()> plant;  // makes what lies at the folder's path before the start
    std::optional<std::string> error;  // none: the folder is used, and is 0700
  };
  // Open folders are made with mkdir and then chmod, because the process's umask may strip bits
  // from mkdir's mode; chmod sets them exactly.
  const Case cases[] = {
      {"nothing", false, [] { return true; }, std::nullopt},
      {"a folder of ours left open", false,
       [&] { return ::mkdir(dir.c_str(), 0777) == 0 && ::chmod(dir.c_str(), 0777) == 0; }, std::nullopt},
      {"a folder of ours open to others only", false,
       [&] { return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0707) == 0; }, std::nullopt},
      {"a folder of ours open to its group only", false,
       [&] { return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0770) == 0; }, std::nullopt},
      {"a folder of another user", true, madeByAnother, taken},
      {"a link to a folder of ours", false,
       [&] {
         std::filesystem::create_directories(box.path + "/ours");
         return ::symlink((box.path + "/ours").c_str(), dir.c_str()) == 0;
       },
       taken},
      {"a file", false,
       [&] {
         writeFile(dir, "x");
         return true;
       },
       "mkdir " + dir + ": not a directory"},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can take another user's id
    // Each case starts with nothing at the folder's path.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(c.plant()) << c.name;
    auto got = UsableDataDir(shared);
    if (!c.error) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, dir) << c.name;
      // Even after the open-folder cases the folder ends up 0700, because makePrivateDir closed
      // it.
      EXPECT_EQ(testing::modeOf(dir), 0700u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), *c.error) << c.name;
    }
  }

  // The user's own places are not checked: a portable folder may well be a link.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(box.path + "/app");
  // Reuses the "ours" folder made by the link case as the target; "data" beside the program now
  // exists through the link, so it is chosen and returned unchecked.
  std::filesystem::create_directory_symlink(box.path + "/ours", box.path + "/app/data");
  const auto portable = UsableDataDir(shared);
  ASSERT_TRUE(portable) << portable.error().text();
  EXPECT_EQ(*portable, box.path + "/app/data");
  // The default exe has no data folder beside it, so the HOME-based configuration folder wins and
  // is neither made nor checked.
  const auto config = UsableDataDir(withEnv({"HOME=/nowhere/home", "TMPDIR=" + box.path}));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(*config, "/nowhere/home/.config/Calvimere VPN");
  // Neither call made anything in the temporary folder.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(NamesTest, DeviceName) {
  EXPECT_EQ(deviceLabel("linux"), "Linux PC");
  EXPECT_EQ(deviceLabel("windows"), "Windows PC");
  EXPECT_EQ(deviceLabel("darwin"), "Mac");
  EXPECT_EQ(deviceLabel("plan9"), "plan9");

  Options o;
  o.hostName = "desk";
  EXPECT_EQ(DeviceName(o), "Linux PC (desk)");
  o.hostName = "";
  // A host name set to empty is not replaced by the system's.
  EXPECT_EQ(DeviceName(o), "Linux PC");

  char host[256] = {};
  // The expected name comes from the system the same way, so this checks the path taken when
  // o.hostName is unset.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(DeviceName(), std::string("Linux PC (") + host + ")");
}

TEST(NamesTest, OSNameFromOsRelease) {
  Sandbox box;
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::string want;
  };
  // The fifth case: the first PRETTY_NAME line wins and loses both leading and both trailing
  // quotes, giving a"b; the fourth keeps its single quotes and trailing space.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=\"\"\n", ""},
      {"PRETTY_NAME=Plain", "Plain"},
      {"PRETTY_NAME='Single' \n", "'Single' "},
      {"PRETTY_NAME=\"\"a\"b\"\"\nPRETTY_NAME=second\n", "a\"b"},
      {" PRETTY_NAME=indented\nNAME=x\n", "Linux"},
      {"", "Linux"},
      {std::nullopt, "Linux"},
  };
  for (const Case& c : cases) {
    Options o;
    o.osReleasePath = box.path + "/os-release";
    // Removing first keeps a file from an earlier case out of the no-file case.
    std::filesystem::remove(o.osReleasePath);
    if (c.file) writeFile(o.osReleasePath, *c.file);
    EXPECT_EQ(OSName(o), c.want) << (c.file ? *c.file : "(no file)");
  }
}

TEST(NamesTest, IsAdminFollowsTheEffectiveUser) { EXPECT_EQ(IsAdmin(), ::geteuid() == 0); }

TEST(CleanupTest, RemovesTheUpdateFolderOnly) {
  Sandbox box;
  const Options o = withEnv({"TMPDIR=" + box.path});
  const std::string dir = box.path + "/calvimere-vpn-update";

  // A missing update folder is no failure.
  EXPECT_TRUE(CleanupOldVersion(o));  // nothing there

  writeFile(dir + "/sub/calvimere-vpn.part", "partial");
  // A file beside the update folder must survive its removal.
  writeFile(box.path + "/keep", "k");
  EXPECT_TRUE(CleanupOldVersion(o));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::exists(box.path + "/keep"));

  // A link in its place goes, what it points to stays.
  writeFile(box.path + "/target/file", "t");
  // The update folder's path is now a link to another folder.
  std::filesystem::create_directory_symlink(box.path + "/target", dir);
  EXPECT_TRUE(CleanupOldVersion(o));
  EXPECT_FALSE(std::filesystem::is_symlink(dir));
  EXPECT_TRUE(std::filesystem::exists(box.path + "/target/file"));
}

}  // namespace
}  // namespace calvimere::platform
