/*
 * Tests of the settings text and of the store over a real folder. encodeState is held to golden
 * files, and decodeState runs against a table of documents where any value of the wrong kind
 * yields empty settings. Store tests run on a fresh folder from the StoreTest fixture. Fault tests
 * use test::inChild to refuse system calls, allocations or file sizes in a child process only. The
 * parent then checks that the settings file kept its bytes and that no temporary file of the write
 * remains. The helpers below read and write whole files, read permission bits and list the
 * leftover temporary names.
 */
#include "core/state/store.h"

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
#include <vector>
#include <unistd.h>

#include "core/testsupport/syscall_fault_test.h"
#include "testing/alloc_fault.h"
#include "testing/tempdir.h"

namespace calvimere::core {
namespace {

namespace fs = std::filesystem;

// Copies the whole stream into a string, bytes unchanged. A file that cannot be opened yields an
// empty string, because nothing is inserted.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates before writing, so a shorter text leaves no tail of the old contents. A missing file
// is created.
void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The expected bytes kept in the test data folder named by CALVIMERE_CORE_TESTDATA.
std::string golden(const char* name) {
  return readFile(fs::path(CALVIMERE_CORE_TESTDATA) / name);
}

// lstat reports a link's own mode, not its target's. Masking with 07777 drops the file type: a
// regular file with st_mode 0100600 gives 0600.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The temporary files of writes to `target` still beside it.
std::vector<std::string> temporaries(const fs::path& target) {
  std::vector<std::string> out;
  // The prefix without the dot matches both a bare "settings.json.tmp" and the dotted names with
  // random characters. FilesUnderOtherTemporaryNamesAreLeftAlone counts on both being listed.
  const std::string prefix = target.filename().string() + ".tmp";
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  }
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // A test may have left the folder read-only.
  void TearDown() override { ::chmod(dir_.c_str(), 0755); }
  calvimere::testing::TempDir tmp_{"core-store"};  // shared with the test's children
  // Members are initialized in declaration order, so tmp_ exists before its path is taken here.
  // Swapping the two declarations would read an unconstructed object.
  fs::path dir_ = tmp_.path();
};

// Each field holds a value that tests the encoder: a quote to escape, INT64_MAX, a negative
// number, a non-ASCII name, and an empty NeverVPN list that must stay apart from null. The
// account's Code and Token are empty because the file never carries them, so a decoded golden file
// compares equal.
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
  // Filling these two fields leaves the bytes identical to the golden file, which shows that
  // encodeState leaves them out.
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
  // The value the document with a stray byte inside a string decodes to. The string is kept, with
  // these bytes in place of the stray one, instead of the whole file counting as damaged.
  replaced.Selected = "a\xef\xbf\xbd" "b";
  State lastWins;
  lastWins.Token = "second";
  State withAccount;
  withAccount.Account = AccountInfo{};

  struct Case {
    std::string doc;
    State want;
  };
  // null for token, a list or the account reads as absent. 1.0 and 1e3 are rejected though whole,
  // so only plain integers count. 9223372036854775808 is one past INT64_MAX. A second document or
  // cut-off text is damage. With a repeated key the last one wins. 100000 nested arrays must read
  // as empty settings without ending the test.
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
  // The document is cut to 80 characters in the failure message, which matters for the
  // 200000-character case.
  for (const auto& c : cases) EXPECT_EQ(decodeState(c.doc), c.want) << c.doc.substr(0, 80);
}

TEST_F(StoreTest, FirstUpdateCreatesFolderAndOwnerOnlyFile) {
  const fs::path path = dir_ / "a" / "b" / "settings.json";
  store s(path.string());
  // Reading succeeds with empty settings even though neither the file nor its folders exist.
  EXPECT_EQ(s.Read().value(), State{});
  const mode_t umask = ::umask(022);  // the usual one, under which 0700 and 0755 differ
  // Even a change that does nothing writes the file, making both missing folders.
  auto [state, written] = s.Update([](State&) {});
  ::umask(umask);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(state, State{});
  EXPECT_EQ(readFile(path), golden("settings_empty.json"));
  // Under umask 022 the file is still 0600 and each made folder 0755, so the modes are set
  // explicitly and not left to the umask.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "a" / "b"), 0755u);
  // A successful write leaves no temporary file beside the target.
  EXPECT_TRUE(temporaries(path).empty());
}

TEST_F(StoreTest, UpdateReplacesDamagedFileAndDropsUnknownKeys) {
  const fs::path path = dir_ / "settings.json";
  store s(path.string());
  // The three texts are a value of the wrong type, text cut off, and an unknown key. Only the last
  // is valid settings, so only it keeps the token.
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
      EXPECT_EQ(s.Read().value(), want) << before;
      // The rewritten bytes are exactly the encoding of the new settings, so the unknown key
      // "extra" does not survive.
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
  ASSERT_TRUE(s.Read().value().Account);
  // Code does not reach the file, so it reads back empty.
  EXPECT_EQ(s.Read().value().Account->Code, "");

  auto cleared = s.Update([](State& st) { st.Account.reset(); });
  ASSERT_TRUE(cleared.result);
  // A reset account removes the key altogether; no null is written for it.
  EXPECT_EQ(readFile(dir_ / "settings.json").find("account"), std::string::npos);
}

TEST_F(StoreTest, UnwritableFolderKeepsOldSettings) {
  const fs::path path = dir_ / "settings.json";
  store s(path.string());
  ASSERT_TRUE(s.Update([](State& st) { st.Selected = "own:Old"; }).result);
  // The folder becomes read-only, so no temporary file can be made beside the settings. The child
  // below runs without root's right to ignore modes.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // the other user may read it, not replace it
  const int rc = test::inChild(
      [&] {
    store other(path.string());
    auto [state, written] = other.Update([](State& st) { st.Selected = "own:New"; });
    if (written) return 1;
    // The message names the template ending in "XXXXXX", not a random name, so the expected text
    // is fixed.
    if (written.error().text() != "open " + path.string() + ".tmp.XXXXXX: permission denied") return 2;
    // The returned settings carry the change although the write failed.
    if (state.Selected != "own:New") return 3;
    // A fresh read finds the old settings, so the failed update left the file whole.
    if (other.Read().value().Selected != "own:Old") return 4;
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
  // mkdir fails on the first part of the path that is a file, and the error names that part.
  EXPECT_EQ(r.error().text(), "mkdir " + (dir_ / "file").string() + ": not a directory");

  // A failed rename (the target is a folder) removes the temporary file too: no later write takes its name.
  fs::create_directory(dir_ / "target");
  r = writeFileAtomic((dir_ / "target").string(), "{}");
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The random suffix is unknown, so only the fixed part
  // is compared.
  EXPECT_EQ(r.error().text().rfind("rename " + (dir_ / "target").string() + ".tmp.", 0), 0u) << r.error().text();
  EXPECT_TRUE(temporaries(dir_ / "target").empty());

  // A failed write removes the temporary file and leaves the target alone (the size limit binds root too).
  writeFile(dir_ / "big", "old");
  const std::string target = (dir_ / "big").string();
  const int rc = test::inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 10-byte limit against a 100-byte write makes the write fail partway.
    struct rlimit lim {10, 10};
    // Exit 10 marks a setup that failed, apart from 1 to 3, the wrong outcomes.
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    auto w = writeFileAtomic(target, std::string(100, 'x'));
    if (w) return 1;
    if (w.error().text().rfind("write " + target + ".tmp.", 0) != 0) return 2;
    if (!w.error().text().ends_with(": file too large")) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(temporaries(target).empty());
  EXPECT_EQ(readFile(target), "old");

  // A failed flush to the disk does the same: the bytes are not known to be there.
  const int flushed = test::inChild([&] {
    // Exit 10 again means the fault could not be set up, not that the write behaved wrongly.
    if (!test::failCalls(test::failing::syncing, EIO)) return 10;
    auto w = writeFileAtomic(target, "new");
    if (w) return 1;
    if (w.error().text().rfind("sync " + target + ".tmp.", 0) != 0) return 2;
    if (!w.error().text().ends_with(": input/output error")) return 3;
    return 0;
  });
  EXPECT_EQ(flushed, 0);
  EXPECT_TRUE(temporaries(target).empty());
  EXPECT_EQ(readFile(target), "old");
}

// A file or a link under a temporary name of an earlier write is neither used nor followed: each write makes its own.
TEST_F(StoreTest, FilesUnderOtherTemporaryNamesAreLeftAlone) {
  const fs::path path = dir_ / "settings.json";
  const fs::path victim = dir_ / "victim";
  writeFile(victim, "keep");
  // A bare ".tmp" file with stale settings and a link under a dotted name of six characters both
  // imitate leftovers of earlier writes.
  writeFile(path.string() + ".tmp", "{\"token\":\"stale\"}");
  fs::create_symlink(victim, path.string() + ".tmp.AAAAAA");
  store s(path.string());
  // Neither leftover affects reading: the settings file itself is absent.
  EXPECT_EQ(s.Read().value(), State{});
  // With umask 0 nothing is masked, so a mode of 0600 can only come from the write itself.
  const mode_t umask = ::umask(0);  // the file is owner-only whatever the umask allows
  auto up = s.Update([](State& st) { st.Token = "fresh"; });
  ::umask(umask);
  ASSERT_TRUE(up.result) << up.result.error().text();
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(s.Read().value().Token, "fresh");
  // The link was not followed: its target keeps "keep".
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_EQ(readFile(path.string() + ".tmp"), "{\"token\":\"stale\"}");
  // Both leftovers are still there. The new write left none of its own, so the count is 2.
  EXPECT_EQ(temporaries(path).size(), 2u);
}

// A read that fails for any reason but absence or damage is no empty file: the update fails with it, its change does
// not run, and the file keeps every setting.
TEST_F(StoreTest, FailedReadsWriteNothing) {
  const fs::path path = dir_ / "settings.json";
  writeFile(path, encodeState(fullState()));
  const std::string before = readFile(path);
  struct Case {
    test::failing call;
    int err;
    std::string text;
  } cases[] = {
      {test::failing::openForReading, EMFILE, "open " + path.string() + ": too many open files"},
      {test::failing::openForReading, ENFILE, "open " + path.string() + ": too many open files in system"},
      {test::failing::openForReading, ENOMEM, "open " + path.string() + ": cannot allocate memory"},
      {test::failing::openForReading, EACCES, "open " + path.string() + ": permission denied"},
      {test::failing::reading, EIO, "read " + path.string() + ": input/output error"},
  };
  for (const Case& c : cases) {
    // Each case runs in its own child, so the fault set up by failCalls ends with that process.
    const int rc = test::inChild([&] {
      if (!test::failCalls(c.call, c.err)) return 10;
      // A fresh store has no settings from an earlier read to fall back on.
      store s(path.string());
      bool ran = false;
      auto up = s.Update([&](State& st) {
        ran = true;
        st.WasConnected = false;
      });
      if (up.result) return 1;
      if (up.result.error().text() != c.text) return 2;
      if (ran) return 3;
      auto read = s.Read();
      // A plain Read fails with the same text; it does not answer empty settings.
      if (read || read.error().text() != c.text) return 4;
      return 0;
    });
    EXPECT_EQ(rc, 0) << c.text;
    // The parent checks that the file kept its bytes after the child's failed update.
    EXPECT_EQ(readFile(path), before) << c.text;
  }
}

// Absence, something other than a regular file and bytes that are not the settings' JSON still read as empty.
TEST_F(StoreTest, OnlyAbsenceAndDamageReadAsEmpty) {
  const fs::path path = dir_ / "settings.json";
  store s(path.string());
  auto absent = s.Read();
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_EQ(*absent, State{});
  // A FIFO at the settings path is not a regular file, so it reads as empty.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = s.Read();
  ASSERT_TRUE(fifo) << fifo.error().text();
  EXPECT_EQ(*fifo, State{});
  // The update replaces the FIFO with a regular file holding the token.
  auto replaced = s.Update([](State& st) { st.Token = "t"; });
  ASSERT_TRUE(replaced.result) << replaced.result.error().text();
  EXPECT_EQ(s.Read().value().Token, "t");
  // Cut-off JSON is damage and reads as empty, not as a failure.
  writeFile(path, "{\"token\":");
  auto damaged = s.Read();
  ASSERT_TRUE(damaged) << damaged.error().text();
  EXPECT_EQ(*damaged, State{});
}

// Each allocation of an update refused in turn: the update succeeds, fails with nothing written or ends the program,
// and a stored setting is never lost.
TEST_F(StoreTest, AllocationFailuresLoseNothing) {
  if (!testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation can be refused in this build";
  const fs::path path = dir_ / "settings.json";
  const std::string full = encodeState(fullState());
  auto change = [](State& st) { ++st.NotifiedVersion; };
  writeFile(path, full);
  // Counts the allocations of one whole update on the full file. Each index up to that count is
  // then refused in turn.
  const long n = testing::CountAllocations([&] {
    store s(path.string());
    (void)s.Update(change);
  });
  // More than 10 allocations are expected, so the run really tries refusals.
  ASSERT_GT(n, 10);
  // True when the file decodes to the full settings, with NotifiedVersion one higher when the
  // update reported success.
  auto holds = [&](bool changed) {
    State want = fullState();
    if (changed) ++want.NotifiedVersion;
    return decodeState(readFile(path)) == want;
  };
  const test::AllocationTries tries = test::eachAllocationInChild(
      n,
      [&](long i) {
        writeFile(path, full);
        store s(path.string());
        const bool ok = [&]() noexcept {  // a refusal that escapes ends the program, as it may
          testing::FailAllocation fail(i);
          return static_cast<bool>(s.Update(change).result);
        }();
        // Exit 0 means written and changed, 1 means failed and unchanged, and 2 means the file no
        // longer matches the reported outcome.
        return holds(ok) ? (ok ? 0 : 1) : 2;
      },
      [&](long i) { EXPECT_TRUE(holds(false) || holds(true)) << "allocation " << i << " ended the child"; });
  // lostAt stays -1 when no refusal lost a setting.
  EXPECT_EQ(tries.lostAt, -1) << "allocation " << tries.lostAt << " lost a setting";
  // At least one refusal must make the update fail, so the failure path is exercised and not only
  // success.
  EXPECT_GT(tries.failed, 0);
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
        (void)s.Read();
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads of 25 increments each give 200. The store's lock makes each read-change-write whole,
  // so no increment is lost between threads, even with reads in between.
  EXPECT_EQ(s.Read().value().LastMessageID, threads * rounds);
}

}  // namespace
}  // namespace calvimere::core
