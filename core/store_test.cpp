/*
 * Tests of the settings text and of a store that reads the file on each call. encodeState is held
 * to golden files, decodeState to a table where any bad value yields empty settings, and the store
 * to updates in a fresh folder made by mkdtemp for each test. Fault tests run in a child forked by
 * inChild, which can drop root. A file-size limit or a seccomp filter on fsync makes the write
 * fail, and the parent then checks that the target kept its bytes. The fixed temporary name
 * "<path>.tmp" is checked after each outcome: removed after success or a failed write or sync, and
 * left after a failed rename.
 */
#include "core/store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <iterator>
#include <functional>
#include <grp.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace calvimere::core {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates first, so the file holds exactly `bytes`.
void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string golden(const char* name) {
  return readFile(fs::path(CALVIMERE_CORE_TESTDATA) / name);
}

// lstat gives a link's own mode. The mask keeps only permission bits: 0100600 becomes 0600.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/core-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// Values that test escaping, the integer range, non-ASCII text and an empty list apart from null.
// The account's Code and Token stay empty because the file omits them.
State fullState() {
  State s;
  s.Selected = "own:Tokyo";
  s.AccessCode = "ABCDEFGHJKMN";
  s.Token = "tok\"en";
  s.Account = AccountInfo{.Email = "me@example.com", .Status = "ACTIVE", .UsedBytes = 1024, .LimitBytes = 0,
                          .ExpiresAt = 1700000000, .Devices = 1, .MaxDevices = 3, .Code = "", .Token = ""};
  s.AllForeign = true;
  s.LastMessageID = INT64_MAX;
  s.AlwaysVPN = std::vector<std::string>{"firefox", "caf\xc3\xa9"};
  s.NeverVPN = std::vector<std::string>{};
  s.ConnectOnStart = true;
  s.WasConnected = true;
  s.NotifiedVersion = -3;
  return s;
}

TEST(SettingsFileTest, WritesGoldenBytes) {
  EXPECT_EQ(encodeState(State{}), golden("settings_empty.json"));
  EXPECT_EQ(encodeState(fullState()), golden("settings_full.json"));

  // The code and token of the stored account never reach the file.
  State s = fullState();
  // Filling Code and Token does not change the bytes, which shows they are left out.
  s.Account->Code = "ZZZZZZZZZZZZ";
  s.Account->Token = "account-token";
  EXPECT_EQ(encodeState(s), golden("settings_full.json"));
}

TEST(SettingsFileTest, ReadsBackWhatItWrote) {
  EXPECT_EQ(decodeState(golden("settings_full.json")), fullState());
  EXPECT_EQ(decodeState(golden("settings_empty.json")), State{});
  State lists;
  lists.AlwaysVPN = std::vector<std::string>{};  // [] and null stay apart
  EXPECT_EQ(decodeState(encodeState(lists)), lists);
}

TEST(SettingsFileTest, AnyBadValueGivesEmptySettings) {
  State selected;
  selected.Selected = "own:Tokyo";
  State replaced;
  replaced.Selected = "a\xef\xbf\xbd" "b";
  State lastWins;
  lastWins.Token = "second";
  State withAccount;
  withAccount.Account = AccountInfo{};

  struct Case {
    std::string doc;
    State want;
  };
  // null reads as absent. Integral numbers written as 1.0 or 1e3 are rejected. One past INT64_MAX
  // is rejected. Trailing or cut-off text is damage. A repeated key keeps its last value. Deep
  // nesting must read as empty.
  const std::vector<Case> cases = {
      {"", State{}},
      {"{}", State{}},
      {"null", State{}},
      {"[]", State{}},
      {R"({"selected":"own:Tokyo"})", selected},
      {R"({"selected":"own:Tokyo","unknown":{"x":[1,2]}})", selected},
      {R"({"selected":"own:Tokyo","token":null,"alwaysVpn":null,"account":null})", selected},
      {R"({"Selected":"own:Tokyo"})", State{}},  // keys match exactly
      {R"({"selected":1})", State{}},
      {R"({"selected":"own:Tokyo","lastMessageId":1.5})", State{}},
      {R"({"selected":"own:Tokyo","lastMessageId":1.0})", State{}},
      {R"({"selected":"own:Tokyo","lastMessageId":1e3})", State{}},
      {R"({"selected":"own:Tokyo","notifiedVersion":9223372036854775808})", State{}},
      {R"({"selected":"own:Tokyo","allForeign":1})", State{}},
      {R"({"selected":"own:Tokyo","alwaysVpn":"firefox"})", State{}},
      {R"({"selected":"own:Tokyo","neverVpn":[1]})", State{}},
      {R"({"selected":"own:Tokyo","account":[]})", State{}},
      {R"({"selected":"own:Tokyo","account":{"devices":"1"}})", State{}},
      {R"({"account":{}})", withAccount},
      {R"({"selected":"own:Tokyo"} {})", State{}},
      {R"({"selected":"own:Tokyo")", State{}},
      {R"({"selected":"own:To)", State{}},
      {"{\"selected\":\"a\xff" "b\"}", replaced},  // a bad byte does not damage the file
      {R"({"token":"first","token":"second"})", lastWins},
      {std::string(100000, '[') + std::string(100000, ']'), State{}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeState(c.doc), c.want) << c.doc.substr(0, 80);
}

TEST_F(StoreTest, FirstUpdateCreatesFolderAndOwnerOnlyFile) {
  const fs::path path = dir_ / "a" / "b" / "settings.json";
  store s(path.string());
  EXPECT_EQ(s.Load(), State{});
  // Under umask 022 the file must still be 0600 and the folders 0755.
  const mode_t umask = ::umask(022);  // the usual one, under which 0700 and 0755 differ
  auto [state, written] = s.Update([](State&) {});
  ::umask(umask);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(state, State{});
  EXPECT_EQ(readFile(path), golden("settings_empty.json"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "a" / "b"), 0755u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST_F(StoreTest, UpdateReplacesDamagedFileAndDropsUnknownKeys) {
  const fs::path path = dir_ / "settings.json";
  store s(path.string());
  // Wrong type, cut-off text, unknown key. Only the last is valid settings, so only it keeps the
  // token, and its unknown key is dropped on rewrite.
  for (const char* before : {R"({"selected":5,"token":"t"})", R"({"token":"t",)", R"({"token":"t","extra":1})"}) {
    // Also an update that changes nothing rewrites the file.
    for (bool changes : {true, false}) {
      writeFile(path, before);
      auto [state, written] = s.Update([&](State& st) { st.WasConnected = changes; });
      ASSERT_TRUE(written) << written.error().text();
      State want;
      want.WasConnected = changes;
      if (std::string_view(before).find("extra") != std::string_view::npos) want.Token = "t";
      EXPECT_EQ(state, want) << before;
      EXPECT_EQ(s.Load(), want) << before;
      EXPECT_EQ(readFile(path), encodeState(want)) << before << " changes " << changes;
    }
  }
}

TEST_F(StoreTest, AccountIsWrittenAndRemoved) {
  store s((dir_ / "settings.json").string());
  auto set = s.Update([](State& st) { 
    st.Account = AccountInfo{};
    st.Account->Email = "e";
    st.Account->Code = "C";
    st.Account->Token = "T";
   });
  ASSERT_TRUE(set.result);
  const std::string text = readFile(dir_ / "settings.json");
  // The encoder writes a blank after each colon, hence the exact text searched for.
  EXPECT_NE(text.find("\"account\": {"), std::string::npos);
  EXPECT_EQ(text.find("\"C\""), std::string::npos);
  EXPECT_EQ(text.find("\"T\""), std::string::npos);
  ASSERT_TRUE(s.Load().Account);
  EXPECT_EQ(s.Load().Account->Code, "");

  auto cleared = s.Update([](State& st) { st.Account.reset(); });
  ASSERT_TRUE(cleared.result);
  // A reset account leaves no key at all.
  EXPECT_EQ(readFile(dir_ / "settings.json").find("account"), std::string::npos);
}

// Runs `fn` in a child process (`unprivileged`: without root's right to ignore file modes); its exit status.
int inChild(const std::function<int()>& fn, bool unprivileged = false) {
  // The child ends with _exit, so no test teardown or exit handlers run twice. Only the parent
  // reports.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and group ID are dropped before the user ID, because only root may change them. Exit
    // 100 marks a failed drop.
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(100);
    }
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 101 when the child did not exit normally, for instance when a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Makes every fsync of this process fail with `err` from now on (a seccomp filter; meant for a child process).
bool failSync(int err) {
  // The filter loads the system call number and returns `err` for fsync. Every other call is
  // allowed.
  sock_filter filter[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<__u32>(offsetof(seccomp_data, nr))},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, __NR_fsync},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | (static_cast<__u32>(err) & SECCOMP_RET_DATA)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  // The kernel requires no-new-privileges before an unprivileged process may install a filter. The
  // filter cannot be removed, so this belongs in a child only.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(StoreTest, UnwritableFolderKeepsOldSettings) {
  const fs::path path = dir_ / "settings.json";
  store s(path.string());
  ASSERT_TRUE(s.Update([](State& st) { st.Selected = "own:Old"; }).result);
  // The folder becomes read-only, and the child below runs without root's right to ignore modes.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // the other user may read it, not replace it
  const int rc = inChild(
      [&] {
    store other(path.string());
    auto [state, written] = other.Update([](State& st) { st.Selected = "own:New"; });
    if (written) return 1;
    // The message names the fixed temporary path, so the whole text is compared.
    if (written.error().text() != "open " + path.string() + ".tmp: permission denied") return 2;
    if (state.Selected != "own:New") return 3;
    // Loading again shows the file kept the old settings while the returned state held the change.
    if (other.Load().Selected != "own:Old") return 4;
    return 0;
  },
      true);
  EXPECT_EQ(rc, 0);
}

TEST_F(StoreTest, WriteFileAtomicFailures) {
  // A file where a folder should be.
  writeFile(dir_ / "file", "x");
  auto r = writeFileAtomic((dir_ / "file" / "sub" / "settings.json").string(), "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mkdir " + (dir_ / "file").string() + ": not a directory");

  // A failed rename (the target is a folder) leaves the temporary file.
  fs::create_directory(dir_ / "target");
  r = writeFileAtomic((dir_ / "target").string(), "{}");
  ASSERT_FALSE(r);
  // A prefix test. The rest of the message depends on the system's error text.
  EXPECT_EQ(r.error().text().rfind("rename ", 0), 0u) << r.error().text();
  // After a failed rename the temporary file stays beside the target.
  EXPECT_TRUE(fs::exists(dir_ / "target.tmp"));

  // A failed write removes the temporary file and leaves the target alone (the size limit binds root too).
  writeFile(dir_ / "big", "old");
  const std::string target = (dir_ / "big").string();
  const int rc = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {10, 10};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    auto w = writeFileAtomic(target, std::string(100, 'x'));
    if (w) return 1;
    if (w.error().text() != "write " + target + ".tmp: file too large") return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_EQ(readFile(target), "old");

  // A failed flush to the disk does the same: the bytes are not known to be there.
  const int flushed = inChild([&] {
    // Exit 10 marks that the filter could not be installed.
    if (!failSync(EIO)) return 10;
    auto w = writeFileAtomic(target, "new");
    if (w) return 1;
    if (w.error().text() != "sync " + target + ".tmp: input/output error") return 2;
    return 0;
  });
  EXPECT_EQ(flushed, 0);
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_EQ(readFile(target), "old");
}

TEST_F(StoreTest, LeftOverTemporaryFileIsReplacedOwnerOnly) {
  const fs::path path = dir_ / "settings.json";
  writeFile(path.string() + ".tmp", "{\"token\":\"stale\"}");
  // The leftover is world-writable and holds stale settings. The update must still produce a 0600
  // file with its own content.
  ASSERT_EQ(::chmod((path.string() + ".tmp").c_str(), 0666), 0);
  store s(path.string());
  EXPECT_EQ(s.Load(), State{});
  auto up = s.Update([](State& st) { st.Token = "fresh"; });
  ASSERT_TRUE(up.result) << up.result.error().text();
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(s.Load().Token, "fresh");
  // The rename consumed the temporary name, so nothing is left under it.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST_F(StoreTest, TemporaryNameIsNotFollowedAsLink) {
  const fs::path path = dir_ / "settings.json";
  const fs::path victim = dir_ / "victim";
  writeFile(victim, "keep");
  fs::create_symlink(victim, path.string() + ".tmp");
  auto r = writeFileAtomic(path.string(), "secret");
  ASSERT_FALSE(r);
  // The open refuses a link as the last part of the path, so the link's target is never written.
  EXPECT_EQ(r.error().text(), "open " + path.string() + ".tmp: too many levels of symbolic links");
  EXPECT_EQ(readFile(victim), "keep");
  // Nothing was renamed into place, so the settings file does not exist.
  EXPECT_FALSE(fs::exists(path));
}

class StoreConcurrencyTest : public StoreTest {};

TEST_F(StoreConcurrencyTest, UpdatesDoNotLoseChanges) {
  store s((dir_ / "settings.json").string());
  constexpr int threads = 8;
  constexpr int rounds = 25;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        auto up = s.Update([](State& st) { ++st.LastMessageID; });
        EXPECT_TRUE(up.result);
        (void)s.Load();
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads of 25 increments each give 200. Each Update holds the store's lock across its read,
  // change and write, so no increment is lost.
  EXPECT_EQ(s.Load().LastMessageID, threads * rounds);
}

}  // namespace
}  // namespace calvimere::core
