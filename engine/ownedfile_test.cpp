/*
 * Runs CheckOwnedFile over a throwaway tree under /tmp that holds a regular file, a symbolic link
 * to it, a subfolder, a FIFO and a nested folder under a 0700 folder. When run as root, the tree
 * also holds a folder given to another uid, reached both directly and through a directory link.
 * Each case gives a path, an optional required owner, whether the file must exist, and the exact
 * error text, where empty means success. Cases that need the root-only folders are skipped for
 * other users.
 */
#include "engine/ownedfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace calvimere::engine {
namespace {

namespace fs = std::filesystem;

// The required owner in cases that must fail on folders the test user made; it is also the owner
// that root gives the "theirs" folder.
constexpr uid_t nobody = 65534;

TEST(OwnedFileTest, UsesOnlyRegularFilesInFoldersOfTheAllowedOwner) {
  char tmpl[] = "/tmp/owned-file-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string d = tmpl;
  std::ofstream(d + "/ok.srs") << "x";
  fs::create_symlink(d + "/ok.srs", d + "/link.srs");
  fs::create_directory(d + "/sub");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  // Only root can chown, so the "theirs" folder, its link and the cases marked needsRoot exist
  // only when this holds.
  const bool root = ::geteuid() == 0;
  if (root) {
    // A folder of another user, also reached through a symbolic link.
    fs::create_directory(d + "/theirs");
    std::ofstream(d + "/theirs/f.srs") << "x";
    ASSERT_EQ(::chown((d + "/theirs").c_str(), nobody, nobody), 0);
    fs::create_directory_symlink(d + "/theirs", d + "/alias");
  }
  // A folder that the user cannot read, holding one folder.
  fs::create_directories(d + "/hidden/there");
  ASSERT_EQ(::chmod((d + "/hidden").c_str(), 0700), 0);
  // The owner wording expected when no owner is given. For example, euid 1000 gives "root or uid
  // 1000", and euid 0 gives just "root".
  const std::string me = root ? "root" : "root or uid " + std::to_string(::geteuid());

  // needsRoot defaults to false, so only the last four cases, which use the root-only folders, set
  // it.
  struct Case {
    std::string path;
    std::optional<uid_t> owner;
    bool mustExist;
    std::string want;  // empty: passes
    bool needsRoot = false;
  } cases[] = {
      {d + "/ok.srs", std::nullopt, true, ""},
      {d + "/ok.srs", ::geteuid(), true, ""},
      {d + "/ok.srs", nobody, true, "folder " + d + " is not a folder of uid 65534"},
      // Inside it, a folder that is there and one that is not get the same answer.
      {d + "/hidden/there/x.srs", nobody, true, "folder " + d + "/hidden/there is not a folder of uid 65534"},
      {d + "/hidden/gone/x.srs", nobody, false, "folder " + d + "/hidden/gone is not a folder of uid 65534"},
      {d + "/ok.srs/x.srs", nobody, true, "folder " + d + "/ok.srs is not a folder of uid 65534"},
      {"/" + std::string(5000, 'x'), nobody, true, "\"/" + std::string(63, 'x') + "\"... is too long"},
      {d + "/missing.srs", std::nullopt, true, "stat " + d + "/missing.srs: no such file or directory"},
      {d + "/missing.srs", std::nullopt, false, ""},
      {d + "/link.srs", std::nullopt, true, d + "/link.srs is a symbolic link"},
      {d + "/link.srs", std::nullopt, false, d + "/link.srs is a symbolic link"},
      {d + "/sub", std::nullopt, true, d + "/sub is not a regular file"},
      {d + "/fifo", std::nullopt, false, d + "/fifo is not a regular file"},
      {d + "/nope/x.srs", std::nullopt, false, "folder " + d + "/nope is not a folder of " + me},
      {"rulesets/x.srs", std::nullopt, true, "\"rulesets/x.srs\" is not an absolute path"},
      {"", std::nullopt, true, "\"\" is not an absolute path"},
      {d + "/sub/../ok.srs", std::nullopt, true, "\"" + d + "/sub/../ok.srs\" has a \"..\" element"},
      {d + "/theirs/f.srs", nobody, true, "", true},
      {d + "/alias/f.srs", nobody, true, "", true},
      {d + "/theirs/f.srs", std::nullopt, true, "folder " + d + "/theirs is not a folder of " + me, true},
      {d + "/alias/f.srs", std::nullopt, true, "folder " + d + "/alias is not a folder of " + me, true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !root) continue;
    // Names the path and the owner in any failure, because many cases share a path and differ only
    // in owner or mustExist.
    SCOPED_TRACE(c.path + (c.owner ? " owner " + std::to_string(*c.owner) : " no owner"));
    auto r = CheckOwnedFile(c.path, c.owner, c.mustExist);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      // ASSERT stops this iteration on an unexpected success, so error() is never read from a
      // result that holds no error.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // Runs only if no ASSERT above has failed; a failed ASSERT returns early and leaves the tree
  // behind.
  fs::remove_all(d);
}

}  // namespace
}  // namespace calvimere::engine
