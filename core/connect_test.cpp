/*
 * Tests the connect helpers and Core::Config. ServersFor must pick one location or all of them in
 * order. prepareRuleSetDir must copy once per version, restore any copy that is no longer whole,
 * stop at a failed write, and pass on a marker read error. Rule-set tests run in a fresh temporary
 * folder whose data folder does not exist yet, and they detect rewrites by a changed inode number.
 * The Config tests build a CoreWorld and compare Config's text with a document built directly from
 * the same settings and list, or decode it with the built-in engine.
 */
#include "core/connect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/apps.h"
#include "core/config/config.h"
#include "core/core.h"
#include "core/core_fixture_test.h"
#include "core/testsupport/fixture_test.h"
#include "core/testsupport/syscall_fault_test.h"
#include "engine/builtin.h"
#include "rulesets/rulesets.h"

namespace calvimere::core {
namespace {

namespace fs = std::filesystem;

// The ID is "own:" plus the name, and each entry carries only a host. That is enough to tell
// locations apart by host.
OwnServer location(std::string name, std::vector<std::string> hosts) {
  OwnServer l{.ID = "own:" + name, .Name = name, .Entries = {}};
  for (auto& h : hosts) {
    ServerEntry e;
    e.Host = std::move(h);
    l.Entries.push_back(std::move(e));
  }
  return l;
}

// Keeps entry order, so comparisons check the concatenation order as well as membership.
std::vector<std::string> hosts(const std::vector<ServerEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Host);
  return out;
}

TEST(ServersForTest, SelectionPicksOneLocationOrAll) {
  const std::vector<OwnServer> ls = {location("Tokyo", {"t1", "t2"}), location("Seoul", {"s1"})};
  const std::vector<std::string> all = {"t1", "t2", "s1"};
  struct Case {
    std::string selected;
    std::vector<std::string> want;
  } cases[] = {
      {"", all},
      {"own:Seoul", {"s1"}},
      {"own:Tokyo", {"t1", "t2"}},
      {"own:Paris", all},        // a location the list no longer has
      {"own:tokyo", all},        // IDs compare exactly
      {"vpngate:JP", all},       // another kind of id
      {"Seoul", all},
  };
  // Tokyo's hosts come before Seoul's in every "all" result, following the order of the locations.
  for (const Case& c : cases) EXPECT_EQ(hosts(ServersFor(ls, c.selected)), c.want) << c.selected;
  // No locations at all gives an empty list, which Config turns into its "No servers" error.
  EXPECT_TRUE(ServersFor({}, "").empty());
}

class RuleSetDirTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Two missing levels under the temporary folder make the first call create parents as well.
  const std::string data = tmp / "a/b/data";  // not there yet
  const std::string dir = data + "/rulesets";
};

TEST_F(RuleSetDirTest, CopiesOncePerVersionMarkerLast) {
  auto r = prepareRuleSetDir(data, "1.0.0-7", rulesets::Files());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, dir);
  for (const auto& f : rulesets::Files()) {
    EXPECT_EQ(test::readFile(dir + "/" + std::string(f.path)), f.data) << f.path;
  }
  EXPECT_EQ(test::readFile(dir + "/.version"), "1.0.0-7");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The folder mode is expected as 0755 masked by the process umask; with umask 022 that is 0755,
  // with 077 it is 0700. The lambda reads the umask by setting it to 0 and restoring it at once.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // Same version and every copy whole: nothing is written.
  struct stat before {};
  ASSERT_EQ(::stat((dir + "/geoip-telegram.srs").c_str(), &before), 0);
  ASSERT_TRUE(prepareRuleSetDir(data, "1.0.0-7", rulesets::Files()));
  struct stat after {};
  ASSERT_EQ(::stat((dir + "/geoip-telegram.srs").c_str(), &after), 0);
  // The same inode means the copy was left alone rather than replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A marker with a line break counts as another version: all copied again, marker rewritten without it.
  test::writeFile(dir + "/.version", "1.0.0-7\n");
  // The marker is compared exactly, so "1.0.0-7\n" differs from "1.0.0-7" and forces a full copy.
  ASSERT_TRUE(prepareRuleSetDir(data, "1.0.0-7", rulesets::Files()));
  EXPECT_EQ(test::readFile(dir + "/geoip-telegram.srs"), *rulesets::Find("geoip-telegram.srs"));
  EXPECT_EQ(test::readFile(dir + "/.version"), "1.0.0-7");

  // A new program version copies again.
  test::writeFile(dir + "/geosite-gfw.srs", "old");
  // A changed version rewrites every copy, including the one overwritten with "old".
  ASSERT_TRUE(prepareRuleSetDir(data, "1.0.1-8", rulesets::Files()));
  EXPECT_EQ(test::readFile(dir + "/geosite-gfw.srs"), *rulesets::Find("geosite-gfw.srs"));
  EXPECT_EQ(test::readFile(dir + "/.version"), "1.0.1-8");
}

TEST_F(RuleSetDirTest, ACopyThatIsNoLongerAFileIsRestored) {
  ASSERT_TRUE(prepareRuleSetDir(data, "1.0.0-7", rulesets::Files()));
  // A file outside the folder that some cases link to. The loop checks at the end that restoring
  // never writes through the link.
  test::writeFile(tmp / "elsewhere.srs", "not a rule set");
  const std::string cn = dir + "/geoip-cn.srs";
  struct Case {
    std::string name;
    std::function<void()> damage;
  } cases[] = {
      {"deleted", [&] { fs::remove(cn); }},
      {"a link to another file", [&] { fs::remove(cn); fs::create_symlink(tmp / "elsewhere.srs", cn); }},
      {"a dangling link", [&] { fs::remove(cn); fs::create_symlink(tmp / "gone.srs", cn); }},
      {"a pipe", [&] { fs::remove(cn); ASSERT_EQ(::mkfifo(cn.c_str(), 0600), 0); }},
      {"cut to nothing", [&] { test::writeFile(cn, ""); }},
      {"one byte short", [&] { test::writeFile(cn, std::string(rulesets::Find("geoip-cn.srs")->substr(1))); }},
      {"one byte long", [&] { test::writeFile(cn, std::string(*rulesets::Find("geoip-cn.srs")) + "x"); }},
      {"twice as long",
       [&] {
         const std::string b(*rulesets::Find("geoip-cn.srs"));
         test::writeFile(cn, b + b);
       }},
      {"other bytes of its size",
       [&] { test::writeFile(cn, std::string(rulesets::Find("geoip-cn.srs")->size(), 'k')); }},
      {"its last byte changed",
       [&] {
         std::string b(*rulesets::Find("geoip-cn.srs"));
         // Flipping the lowest bit of the last byte keeps the size, so only the byte comparison
         // can catch it.
         b.back() = static_cast<char>(b.back() ^ 1);
         test::writeFile(cn, b);
       }},
      {"a link to a file of its bytes",
       [&] {
         // The link leads to a file with exactly the right bytes, yet it still counts as damaged,
         // because a copy must be a file of its own and not a link.
         test::writeFile(tmp / "same.srs", std::string(*rulesets::Find("geoip-cn.srs")));
         fs::remove(cn);
         fs::create_symlink(tmp / "same.srs", cn);
       }},
  };
  for (const Case& c : cases) {
    // Each case damages the copy left whole by the previous round, so damage does not accumulate.
    c.damage();
    // Only the damaged copy tells: every copy is written again, not only the damaged one.
    struct stat before {};
    // geosite-gfw.srs is never damaged. A new inode for it shows that every copy is written again.
    ASSERT_EQ(::stat((dir + "/geosite-gfw.srs").c_str(), &before), 0);
    auto r = prepareRuleSetDir(data, "1.0.0-7", rulesets::Files());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    struct stat after {};
    ASSERT_EQ(::stat((dir + "/geosite-gfw.srs").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << c.name;
    for (const auto& f : rulesets::Files()) {
      const std::string path = dir + "/" + std::string(f.path);
      // symlink_status does not follow links, so a restored copy that was still a link would fail
      // here.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.name << ": " << f.path;
      EXPECT_EQ(test::readFile(path), f.data) << c.name << ": " << f.path;
    }
    // The link target is unchanged, so the restore replaced the link itself.
    EXPECT_EQ(test::readFile(tmp / "elsewhere.srs"), "not a rule set") << c.name;
  }
}

TEST_F(RuleSetDirTest, FailedCopyStopsAndLeavesTheMarker) {
  // A folder where the second file belongs makes its rename fail.
  fs::create_directories(dir + "/geoip-google.srs");
  // A stale marker forces the copy loop to run.
  test::writeFile(dir + "/.version", "old");
  auto r = prepareRuleSetDir(data, "1.0.0-7", rulesets::Files());
  ASSERT_FALSE(r);
  // The error comes from the folder check before writing, naming the path with EISDIR's text.
  EXPECT_EQ(r.error().text(), "copy " + dir + "/geoip-google.srs: is a directory");
  // No leftover temporary file may remain, because the folder is refused before anything is
  // written for it.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  // These two checks rely on the order of rulesets::Files(): geoip-cn.srs comes before the blocked
  // file, and geoip-telegram.srs after it.
  EXPECT_TRUE(fs::exists(dir + "/geoip-cn.srs"));          // written before the failure, kept
  EXPECT_FALSE(fs::exists(dir + "/geoip-telegram.srs"));   // never reached
  // The marker is written only after every copy, so a failed run keeps the old one and the next
  // call copies again.
  EXPECT_EQ(test::readFile(dir + "/.version"), "old");

  // Once the obstacle is gone the next call starts over and completes.
  fs::remove(dir + "/geoip-google.srs");
  // Starts over from the first file and ends with the new marker.
  ASSERT_TRUE(prepareRuleSetDir(data, "1.0.0-7", rulesets::Files()));
  EXPECT_EQ(test::readFile(dir + "/.version"), "1.0.0-7");
}

// A marker that could not be read is not taken for a missing one: the call fails with that error.
TEST_F(RuleSetDirTest, FailedMarkerReadFails) {
  ASSERT_TRUE(prepareRuleSetDir(data, "1.0.0-7", rulesets::Files()));
  // The return codes tell which step went wrong: 10 when the fault could not be set up, 1 when the
  // call wrongly succeeded, 2 when the error text differs.
  const int rc = test::inChild([&] {
    if (!test::failCalls(test::failing::openForReading, EMFILE)) return 10;
    auto r = prepareRuleSetDir(data, "1.0.0-7", rulesets::Files());
    if (r) return 1;
    // The text names the marker and EMFILE's message, showing the read error itself is passed on.
    return r.error().text() == "open " + dir + "/.version: too many open files" ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(RuleSetDirTest, DataFolderBelowAFileFails) {
  test::writeFile(tmp / "file", "x");
  // The data folder lies under a regular file, so making directories fails there.
  auto r = prepareRuleSetDir(tmp / "file/data", "1", rulesets::Files());
  ASSERT_FALSE(r);
  // The error names the first path component that is a file, not the full data path.
  EXPECT_EQ(r.error().text(), "mkdir " + (tmp / "file") + ": not a directory");
}

}  // namespace
}  // namespace calvimere::core

namespace calvimere::core {
namespace {

using namespace std::chrono_literals;

// What Config must hand to the document builder for the settings and list in force.
std::string expectedDocument(Core& c, const std::vector<ServerEntry>& entries, std::string_view mode) {
  // Uses the state and list in force at this point, read the same way Config reads them.
  const State s = c.State().value();
  const ServerListData list = *c.ServerList();
  // The expected input matches Config's fixed choices: rule sets and cache under the data folder,
  // empty log level, and never-set lists turned into empty ones.
  ConfigInput in{.Servers = entries, .Mode = std::string(mode), .RuleSetDir = c.Env().DataDir + "/rulesets",
                 .CachePath = c.Env().DataDir + "/cache.db", .AlwaysVPN = s.AlwaysVPN.value_or(std::vector<std::string>{}),
                 .NeverVPN = s.NeverVPN.value_or(std::vector<std::string>{}), .ChinaApps = ChinaApps(),
                 .GameApps = GameApps(), .InterfaceName = "", .LogLevel = "", .Routing = list.Routing,
                 .Config = list.Config};
  // The build is assumed to succeed here. A failure would surface as a failed dereference in the
  // calling test.
  return *BuildConfig(in);
}

TEST(ConfigTest, ChoicesOfTheStoredSettings) {
  test::CoreWorld w;
  w.InstallList(3, {testing::VLESSLink("127.0.0.1", "Tokyo"), testing::VLESSLink("127.0.0.2", "Tokyo"),
                    testing::VLESSLink("127.0.0.3", "Seoul")});
  const std::string code = "ABCDEFGHJKMN";
  // The three links group into two locations, Tokyo then Seoul, under this code.
  const auto locations = ForCode(*w.core().OwnServers(), code);
  ASSERT_EQ(locations.size(), 2u);
  std::vector<ServerEntry> all = ServersFor(locations, "");
  ASSERT_EQ(all.size(), 3u);
  // The entries carry the UUID derived from the access code.
  EXPECT_EQ(all[0].UUID, VLESSUUID(code));

  struct Case {
    std::string selected;
    bool allForeign;
    std::vector<ServerEntry> want;
    std::string_view mode;
  } cases[] = {
      {"", false, all, ModeBlockedOnly},
      {"own:Seoul", true, locations[1].Entries, ModeBypassChina},
      {"own:Paris", false, all, ModeBlockedOnly},
  };
  for (const Case& c : cases) {
    // Every case writes the same code and an AlwaysVPN list, so only the selection and mode change
    // between cases.
    ASSERT_TRUE(w.core().UpdateState([&](State& s) {
      s.AccessCode = code;
      s.Selected = c.selected;
      s.AllForeign = c.allForeign;
      s.AlwaysVPN = std::vector<std::string>{"curl"};
    }).result);
    auto doc = w.core().Config("");
    ASSERT_TRUE(doc) << doc.error().text();
    // The whole text must match byte for byte, which also shows the chosen entries keep their
    // order.
    EXPECT_EQ(*doc, expectedDocument(w.core(), c.want, c.mode)) << c.selected;
  }
  // The marker holds the test world's program version, showing Config prepared the rule-set
  // folder.
  EXPECT_EQ(test::readFile(w.env.DataDir + "/rulesets/.version"), "1.0.0-100");
}

TEST(ConfigTest, TheListsRoutingAndSettingsTheNeverListAndTheInterfaceReachTheDocument) {
  test::CoreWorld w;
  const std::string payload = R"({"version":4,"links":[")" + testing::VLESSLink("127.0.0.1", "Tokyo") + R"("],
    "routing":{"vpnDomains":["vpn-only.example"],"vpnIPs":["198.51.100.0/24"],"directDomains":["direct-only.example"]},
    "config":{"dnsRemote":"9.9.9.9"}})";
  // The payload is opened with the test world's maker and installed as the current list.
  auto opened = OpenServerList(w.world.maker.Envelope(payload), w.world.maker.PublicKey(), w.world.maker.Key());
  ASSERT_TRUE(opened);
  w.core().list().set(*opened);
  ASSERT_TRUE(w.core().UpdateState([](State& s) { s.NeverVPN = std::vector<std::string>{"never-app"}; }).result);

  auto text = w.core().Config("tun-test");
  ASSERT_TRUE(text) << text.error().text();
  const auto doc = nlohmann::json::parse(*text);
  // The interface name passed to Config reaches the first inbound.
  EXPECT_EQ(doc["inbounds"][0].value("interface_name", ""), "tun-test");
  // The list's dnsRemote reaches the first DNS server.
  EXPECT_EQ(doc["dns"]["servers"][0]["server"], "9.9.9.9");
  const auto& rules = doc["route"]["rules"];
  auto has = [&](const char* rule) {
    return std::find(rules.begin(), rules.end(), nlohmann::json::parse(rule)) != rules.end();
  };
  EXPECT_TRUE(has(R"({"domain_suffix":["vpn-only.example"],"outbound":"proxy"})")) << rules;
  EXPECT_TRUE(has(R"({"ip_cidr":["198.51.100.0/24"],"outbound":"proxy"})")) << rules;
  EXPECT_TRUE(has(R"({"domain_suffix":["direct-only.example"],"outbound":"direct"})")) << rules;
  // The never-VPN app must be named in some direct rule that matches by process name; other direct
  // rules are skipped.
  bool neverDirect = false;
  for (const auto& r : rules) {
    if (r.value("outbound", "") != "direct" || !r.contains("process_name")) continue;
    const auto& names = r["process_name"];
    neverDirect = neverDirect || std::find(names.begin(), names.end(), "never-app") != names.end();
  }
  EXPECT_TRUE(neverDirect) << rules;
}

TEST(ConfigTest, NeverWrittenSettingsAndBuiltInList) {
  // With no settings file, Config builds from default settings.
  test::CoreWorld w;  // built-in list only, no settings file
  auto doc = w.core().Config("");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(*doc, expectedDocument(w.core(), ServersFor(ForCode(*w.core().OwnServers(), ""), ""), ModeBlockedOnly));
  // Reading the settings in Config does not create the file.
  EXPECT_FALSE(std::filesystem::exists(w.settingsPath()));
}

TEST(ConfigTest, TheEngineTakesTheDocumentAfterACopyWasDeleted) {
  test::CoreWorld w;
  ASSERT_TRUE(w.core().Config(""));
  // A deleted copy is restored by the next Config call before the engine sees the document.
  std::filesystem::remove(w.env.DataDir + "/rulesets/geoip-cn.srs");
  auto doc = w.core().Config("");
  ASSERT_TRUE(doc) << doc.error().text();

  engine::BuiltinPlatform engine;
  const base::Context ctx = engine.BaseContext();
  auto options = engine.Decode(ctx, *doc);
  ASSERT_TRUE(options) << options.error().text();
  (*options)->log.emplace().output = w.env.DataDir + "/engine.log";
  auto instance = engine.Create(ctx.WithCancel(), std::move(*options));
  ASSERT_TRUE(instance) << instance.error().text();
}

TEST(ConfigTest, FailuresWriteNothingOrPassTheErrorOn) {
  // An empty built-in list gives no entries at all.
  test::CoreWorld empty([](test::CoreWorld& cw) { cw.options.list.builtinLinks = {}; });
  auto none = empty.core().Config("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "No servers are online right now");
  // The server check runs before the rule-set folder is prepared, so nothing is created on that
  // failure.
  EXPECT_FALSE(std::filesystem::exists(empty.env.DataDir + "/rulesets"));

  test::CoreWorld blocked;
  // A file where the rule-set folder belongs makes folder creation fail.
  test::writeFile(blocked.env.DataDir + "/rulesets", "not a folder");
  auto r = blocked.core().Config("");
  ASSERT_FALSE(r);
  // The mkdir error passes through Config unchanged.
  EXPECT_EQ(r.error().text(), "mkdir " + blocked.env.DataDir + "/rulesets: not a directory");
}

}  // namespace
}  // namespace calvimere::core
