// Two programs on one data folder: each write has its own temporary file, so changes of one may overwrite the
// other's, but no settings file is ever lost or torn.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "core/testsupport/fixture_test.h"
#include "core/state/store.h"

namespace calvimere::core {
namespace {

constexpr const char* writerVariable = "CALVIMERE_TEST_SETTINGS_WRITER";
constexpr int changes = 300;

State whole() {
  State s;
  s.Token = "tok";
  s.AccessCode = "ABCDEFGHJKMN";
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("program-" + std::to_string(i));
  s.AlwaysVPN = std::move(names);
  return s;
}

// One of the two programs, run as a copy of this test program: many changes, each followed by a read of the file,
// which must still hold the login and the whole list. Its exit status says what it saw.
TEST(SettingsWriterProgram, Run) {
  const char* path = std::getenv(writerVariable);
  if (path == nullptr) GTEST_SKIP() << "run by TwoProgramsTest";
  store s(path);
  const State want = whole();
  for (int i = 0; i < changes; ++i) {
    auto u = s.Update([&](State& st) { st.LastMessageID = i; });
    if (!u.result) {
      ADD_FAILURE() << "change " << i << ": " << u.result.error().text();
      std::_Exit(2);
    }
    const State now = decodeState(test::readFile(path));
    if (now.Token != want.Token || now.AccessCode != want.AccessCode || now.AlwaysVPN != want.AlwaysVPN) {
      ADD_FAILURE() << "change " << i << ": the settings were lost";
      std::_Exit(3);
    }
  }
  std::_Exit(0);
}

TEST(TwoProgramsTest, ChangesOnOneFolderNeverLoseTheSettings) {
  test::TempDir dir;
  const std::string path = dir.path() + "/settings.json";
  test::writeFile(path, encodeState(whole()));
  auto self = base::ExecutablePath();
  ASSERT_TRUE(self) << self.error().text();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
  }
  env.push_back(std::string(writerVariable) + "=" + path);
  const base::Command writer{.path = *self, .args = {*self, "--gtest_filter=SettingsWriterProgram.Run"}, .env = env};
  auto a = base::Start(writer);
  auto b = base::Start(writer);
  ASSERT_TRUE(a && b);
  auto endA = base::Wait(*a);
  auto endB = base::Wait(*b);
  EXPECT_TRUE(endA) << endA.error().text();
  EXPECT_TRUE(endB) << endB.error().text();
  const State last = decodeState(test::readFile(path));
  EXPECT_EQ(last.Token, "tok");
  EXPECT_EQ(last.AlwaysVPN, whole().AlwaysVPN);
  EXPECT_EQ(last.LastMessageID, changes - 1);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "settings.json");  // no temporary file left behind
  }
}

}  // namespace
}  // namespace calvimere::core
