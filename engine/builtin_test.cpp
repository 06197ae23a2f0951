/*
 * Tests the built-in platform two ways: directly through Decode and Create, and through Engine.
 * The file and owner tests work in a fresh folder per test, made by mkdtemp and removed in
 * TearDown. They cover the rule-set and cache-file checks at creation, whole reads of rule-set
 * files within the configured limits, and the log the instance writes instead of the output the
 * document names. They also cover the start and close order of an instance and the engine log's
 * level, timestamp and colour. The TUN tests skip themselves unless /dev/net/tun, root and the ip
 * program are there.
 */
#include "engine/builtin.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/process.h"
#include "engine/engine.h"
#include "engine/enginelog.h"
#include "engine/ruleset_testing.h"
#include "testing/copy.h"
#include "testing/tempdir.h"

namespace calvimere::engine {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Reads a whole file into a string by inserting the stream's buffer.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BuiltinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so after the call tmpl names the folder it made.
    char tmpl[] = "/tmp/builtin-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the folder with everything the test wrote, including the rule sets, logs and any
  // symbolic link.
  void TearDown() override { fs::remove_all(dir_); }

  // A document with a log section at `level`, two rule sets in the test folder and the cache file there; no inbound
  // unless one is added.
  Value document(const std::string& level = "info") const {
    // The fixed part of the document; the level and the paths under dir_ are set below, because
    // dir_ only exists once SetUp has run.
    Value doc = Value::parse(R"({
      "log": {"timestamp": false},
      "outbounds": [{"tag": "direct", "type": "direct"}],
      "route": {"final": "direct", "rule_set": []},
      "experimental": {"cache_file": {"enabled": true}}
    })");
    doc["log"]["level"] = level;
    for (const char* tag : {"geoip-cn", "geosite-gfw"}) {
      // Each rule set is remote with its initial_path under dir_/rulesets, which is the file that
      // creation stats and reads. The detour names "direct", the one outbound, so the tag check
      // finds every reference.
      doc["route"]["rule_set"].push_back({{"type", "remote"},
                                          {"tag", tag},
                                          {"format", "binary"},
                                          {"url", "https://r.example.com/x.srs"},
                                          {"initial_path", dir_ + "/rulesets/" + tag + ".srs"},
                                          {"http_client", {{"detour", "direct"}}},
                                          {"update_interval", "7d"}});
    }
    doc["experimental"]["cache_file"]["path"] = dir_ + "/cache.db";
    return doc;
  }
  // The built-in files of those two names.
  void writeRuleSets() const {
    // The folder and files belong to the running user, so the owner check passes when no other
    // owner is given.
    fs::create_directories(dir_ + "/rulesets");
    for (const char* tag : {"geoip-cn", "geosite-gfw"}) {
      std::ofstream(dir_ + "/rulesets/" + tag + ".srs", std::ios::binary) << builtinRuleSet(tag);
    }
  }
  static std::string builtinRuleSet(const std::string& tag) {
    // CALVIMERE_SOURCE_DIR is a compile definition naming the source tree, where the built-in
    // rule-set files lie.
    return ruleset_testing::readFile(std::string(CALVIMERE_SOURCE_DIR) + "/rulesets/data/" + tag + ".srs");
  }

  // Decodes and creates as Engine does, with the log going to `logFile` when not empty.
  base::Result<std::shared_ptr<Instance>> create(const Value& doc, const std::string& logFile,
                                                 BuiltinOptions opts = {}) const {
    // The platform is made per call so that each case can give its own BuiltinOptions.
    BuiltinPlatform p(std::move(opts));
    const base::Context ctx = p.BaseContext();
    auto o = p.Decode(ctx, doc.dump());
    if (!o) return o.error();
    // A document without a log section gets an empty one, so that the output and colour can still
    // be set on it.
    if (!(*o)->log) (*o)->log.emplace();
    (*o)->log->disableColor = true;
    (*o)->log->output = logFile;
    // Create gets a cancellable child of the base context; InstanceStartsOnceAndNotAfterClose
    // shows that an already cancelled one makes Create fail.
    return p.Create(ctx.WithCancel(), std::move(*o));
  }

  std::string dir_;
};

// Each case starts from both rule-set files written and no cache file, then changes one thing; an
// empty want means creation must succeed.
TEST_F(BuiltinTest, CreationChecksTheRuleSetAndCacheFiles) {
  writeRuleSets();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<uid_t> owner;
    std::string want;  // empty: created
  } cases[] = {
      {"all there", [] {}, std::nullopt, ""},
      {"rule set missing", [&] { fs::remove(dir_ + "/rulesets/geosite-gfw.srs"); }, std::nullopt,
       "rule-set \"geosite-gfw\": stat " + dir_ + "/rulesets/geosite-gfw.srs: no such file or directory"},
      {"cache file a symbolic link", [&] { fs::create_symlink("/etc/passwd", dir_ + "/cache.db"); }, std::nullopt,
       "cache file: " + dir_ + "/cache.db is a symbolic link"},
      {"folders of another owner", [] {}, 65534,
       "rule-set \"geoip-cn\": folder " + dir_ + "/rulesets is not a folder of uid 65534"},
  };
  // The files are restored and the cache file removed before each setup, so a symbolic link or a
  // missing file left by one case cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeRuleSets();
    fs::remove(dir_ + "/cache.db");
    c.setup();
    BuiltinOptions opts;
    opts.owner = c.owner;
    // The owner case uses uid 65534; the folders belong to the test's user, so the first rule set
    // checked, geoip-cn, is refused.
    auto inst = create(document(), "", opts);
    if (c.want.empty()) {
      EXPECT_TRUE(inst) << inst.error().text();
    } else {
      ASSERT_FALSE(inst);
      EXPECT_EQ(inst.error().text(), c.want);
    }
  }
  // Nothing was written where the document points.
  EXPECT_FALSE(fs::exists(dir_ + "/cache.db"));
}

// Each case writes geosite-gfw.srs and starts a whole Engine, so any read failure must stop the
// start and leave the engine stopped with no log.
TEST_F(BuiltinTest, AStartReadsEveryRuleSetFileWhole) {
  using ruleset_testing::published;
  using ruleset_testing::srs;
  const std::string path = dir_ + "/rulesets/geosite-gfw.srs";
  const std::string telegram = published("geoip-telegram.srs");
  std::string newer = telegram;
  // Byte 3 follows the three-byte "SRS" beginning; the expected text below shows the reader takes
  // it as the version, so 6 is one above the newest it reads.
  newer[3] = 6;
  RuleSetLimits smallFile, smallBody, exact;
  // One byte less than the published file, so that file is refused; the expected text shows the
  // file is 127 bytes, since the limit reads 126.
  smallFile.fileBytes = telegram.size() - 1;
  smallBody.bodyBytes = 209;  // the published file's body has 210
  // Limits exactly equal to the file and body sizes must still let the tunnel start, so both
  // limits are inclusive.
  exact.fileBytes = telegram.size();
  exact.bodyBytes = 210;
  struct Case {
    std::string name, bytes, want;  // want empty: the tunnel starts
    RuleSetLimits limits = {};
  } cases[] = {
      {"published address ranges", telegram, ""},
      {"published domains", published("geosite-google-trust-services.srs"), ""},
      {"built-in geoip-cn", builtinRuleSet("geoip-cn"), ""},
      {"built-in geoip-google", builtinRuleSet("geoip-google"), ""},
      {"built-in geoip-telegram", builtinRuleSet("geoip-telegram"), ""},
      {"built-in geosite-geolocation-cn", builtinRuleSet("geosite-geolocation-cn"), ""},
      {"built-in geosite-gfw", builtinRuleSet("geosite-gfw"), ""},
      {"another format", std::string("CVRS\x01\x02\0\0\0\x01\x02cn", 12),
       path + ": not a rule-set file (it does not begin with \"SRS\")"},
      {"three bytes", "srs", path + ": not a rule-set file (it does not begin with \"SRS\")"},
      {"a cut stream", telegram.substr(0, telegram.size() - 3), path + ": compressed body: cut short"},
      {"an unknown item type", srs("01 00 18 ff 00"), path + ": rules[0]: unknown item type 24"},
      {"a version above 5", newer, path + ": version 6 is newer than 5, the newest this engine reads"},
      {"inconsistent matcher arrays",
       srs("01 00 02 00 01 0000000000000060 01 0000000000001d2a 05 6f692e6162 ff 00"),
       path + ": rules[0].domain: labels: 5 bytes for 6 edges"},
      {"a file and a body at the limits", telegram, "", exact},
      {"a file over the limit", telegram, path + " is larger than 126 bytes", smallFile},
      {"a body over the limit", telegram, path + ": body larger than 209 bytes", smallBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The other rule set is replaced by a small example file, so only geosite-gfw's bytes decide
    // the case.
    writeRuleSets();
    // The other rule set is smaller than both limits.
    std::ofstream(dir_ + "/rulesets/geoip-cn.srs", std::ios::binary | std::ios::trunc)
        << ruleset_testing::hex(ruleset_testing::exampleFile);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    BuiltinOptions builtin;
    builtin.ruleSetLimits = c.limits;
    EngineOptions opts;
    opts.platform = std::make_shared<BuiltinPlatform>(builtin);
    // Engine writes its log under dir_, and the platform carries the case's limits.
    Engine e(dir_ + "/vpn.log", opts);
    auto r = e.Start(document().dump());
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_EQ(e.status(), statusStarted);
      e.Stop();
    } else {
      ASSERT_FALSE(r);
      // Every failure is prefixed with the rule set's tag, since geosite-gfw is the file under
      // test.
      EXPECT_EQ(r.error().text(), "rule-set \"geosite-gfw\": " + c.want);
      EXPECT_EQ(e.status(), statusStopped);
      EXPECT_EQ(e.Log(8192), "");  // no instance was made
    }
  }
}

// The document asks for dir_/document.log, but create() sends the log to engine.log instead.
TEST_F(BuiltinTest, WritesItsOwnLogButNeverTheOutputTheDocumentNames) {
  writeRuleSets();
  Value doc = document();
  doc["log"]["output"] = dir_ + "/document.log";
  const std::string logFile = dir_ + "/engine.log";
  auto inst = create(doc, logFile);
  ASSERT_TRUE(inst) << inst.error().text();
  // The second Close shows that closing again adds nothing; the log holds one stopped line only.
  ASSERT_TRUE((*inst)->Start());
  (*inst)->Close();
  (*inst)->Close();
  EXPECT_FALSE(fs::exists(dir_ + "/document.log"));
  // The warning naming the unused output comes first, before the started and stopped lines.
  EXPECT_EQ(readFile(logFile), "WARN log output \"" + dir_ + "/document.log\" from the configuration is not used\n"
                               "INFO engine started\nINFO engine stopped\n");
}

// An instance starts at most once, cannot start after Close, and Create refuses a context that is
// already cancelled.
TEST_F(BuiltinTest, InstanceStartsOnceAndNotAfterClose) {
  writeRuleSets();
  auto a = create(document(), dir_ + "/a.log");
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Start());
  auto again = (*a)->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the engine instance is already started");
  (*a)->Close();

  auto b = create(document(), dir_ + "/b.log");
  ASSERT_TRUE(b);
  (*b)->Close();
  auto late = (*b)->Start();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the engine instance is closed");

  BuiltinPlatform p;
  const base::Context ctx = p.BaseContext().WithCancel();
  ctx.Cancel();
  // Decode gets an uncancelled context, so only Create sees the cancelled one.
  auto o = p.Decode(p.BaseContext(), document().dump());
  ASSERT_TRUE(o);
  auto c = p.Create(ctx, std::move(*o));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "context canceled");
}

// Engine made without options uses the built-in platform. A decoder error reaches the caller
// unchanged, and a second Start while started leaves a log with a single started line.
TEST_F(BuiltinTest, EngineOnTheBuiltinReportsDecoderErrorsAndRestartsTheLog) {
  writeRuleSets();
  const std::string logFile = dir_ + "/vpn.log";
  Engine e(logFile);
  auto bad = e.Start("{\"log\": ");
  ASSERT_FALSE(bad);
  // The engine's error text equals the platform's own Decode text for the same broken input.
  EXPECT_EQ(bad.error().text(), BuiltinPlatform().Decode(base::Context::Background(), "{\"log\": ").error().text());
  EXPECT_EQ(e.status(), statusStopped);

  ASSERT_TRUE(e.Start(document().dump()));
  EXPECT_EQ(e.Log(8192), "INFO engine started\n");
  // Starting again while started succeeds, and afterwards the log again holds only one started
  // line.
  ASSERT_TRUE(e.Start(document().dump()));
  EXPECT_EQ(e.status(), statusStarted);
  EXPECT_EQ(e.Log(8192), "INFO engine started\n");
  e.Stop();
  EXPECT_EQ(e.Log(8192), "INFO engine started\nINFO engine stopped\n");
}

// Each case opens a log, writes one debug, one info and one warn line, and compares the file byte
// by byte, with '#' matching any digit.
TEST(EngineLogTest, AppliesLevelTimeStampAndColour) {
  char tmpl[] = "/tmp/engine-log-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/log";
  struct Case {
    std::string level;
    bool timestamp, color, disabled;
    std::string want;  // '#' stands for any digit
  } cases[] = {
      {"", false, false, false, "INFO up\nWARN odd\n"},
      {"debug", false, false, false, "DEBUG detail\nINFO up\nWARN odd\n"},
      {"warning", false, false, false, "WARN odd\n"},
      {"error", false, false, false, ""},
      {"info", true, false, false, "####-##-## ##:##:## INFO up\n####-##-## ##:##:## WARN odd\n"},
      {"info", false, true, false, "\x1b[36mINFO\x1b[0m up\n\x1b[33mWARN\x1b[0m odd\n"},
      {"debug", false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + (c.timestamp ? " timestamp" : "") + (c.color ? " colour" : ""));
    fs::remove(path);
    LogOptions o;
    // "warning" keeps only warn, and "error" drops all three lines.
    o.level = c.level;
    o.output = path;
    o.timestamp = c.timestamp;
    o.disableColor = !c.color;
    // A disabled log writes nothing even at debug; its file may not exist, which the read below
    // treats as empty.
    o.disabled = c.disabled;
    {
      // The block ends the log's life before the file is read.
      auto log = EngineLog::Open(o);
      ASSERT_TRUE(log);
      (*log)->Write(LogLevel::debug, "detail");
      (*log)->Write(LogLevel::info, "up");
      (*log)->Write(LogLevel::warn, "odd");
    }
    std::string got = fs::exists(path) ? readFile(path) : "";
    // The sizes are compared first, so that the loop can index want with every position of got.
    ASSERT_EQ(got.size(), c.want.size()) << got;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (c.want[i] == '#') {
        EXPECT_TRUE(got[i] >= '0' && got[i] <= '9') << got;
      } else {
        EXPECT_EQ(got[i], c.want[i]) << got;
      }
    }
  }
  fs::remove_all(tmpl);
}

// `ip` with these arguments: its output, or an error when it fails.
base::Result<std::string> ip(std::vector<std::string> args) {
  // Finds ip on the PATH, makes "ip" the first argument and runs it with the output collected
  // rather than inherited. It returns the run's error when the result carries one.
  auto path = base::LookPath("ip");
  if (!path) return path.error();
  args.insert(args.begin(), "ip");
  base::Collected out = base::RunCollected({.path = *path, .args = args, .env = std::nullopt, .dir = "",
                                            .inheritStdio = false});
  if (!out.result) return out.result.error();
  return out.output;
}

std::string tunDocument(const std::string& name) {
  // A tun inbound with one IPv4 /30 and one IPv6 /126 address; interface_name is set per test from
  // the process id, so parallel runs use different devices.
  Value doc = Value::parse(R"({
    "log": {"level": "info", "timestamp": false},
    "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
                  "auto_route": true, "strict_route": true, "stack": "mixed"}],
    "outbounds": [{"tag": "direct", "type": "direct"}],
    "route": {"final": "direct", "rule_set": []}
  })");
  doc["inbounds"][0]["interface_name"] = name;
  return doc.dump();
}

TEST(TunTest, DeviceIsUpWhileStartedAndGoneAfterStop) {
  if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
  if (::geteuid() != 0) GTEST_SKIP() << "creating a TUN device needs root";
  if (!base::LookPath("ip")) GTEST_SKIP() << "the ip program is missing";
  char tmpl[] = "/tmp/tun-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string logFile = std::string(tmpl) + "/vpn.log";
  // A name of "cvt" and the process id stays short for usual process ids.
  const std::string name = "cvt" + std::to_string(::getpid());
  {
    Engine e(logFile);
    auto r = e.Start(tunDocument(name));
    ASSERT_TRUE(r) << r.error().text();
    auto link = ip({"-o", "link", "show", "dev", name});
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_NE(link->find(",UP"), std::string::npos) << *link;
    auto addr = ip({"-o", "-4", "addr", "show", "dev", name});
    ASSERT_TRUE(addr) << addr.error().text();
    // Only the IPv4 address is looked for; the log line below also names only that address.
    EXPECT_NE(addr->find("inet 172.19.0.1/30"), std::string::npos) << *addr;

    e.Stop();
    EXPECT_EQ(e.status(), statusStopped);
    // After Stop the device is gone, so ip fails to show it.
    EXPECT_FALSE(ip({"link", "show", "dev", name}));
    EXPECT_EQ(e.Log(8192), "INFO inbound \"tun-in\": device " + name + " up with 172.19.0.1/30\n"
                           "INFO engine started\nINFO engine stopped\n");
  }
  fs::remove_all(tmpl);
}

// A persistent TUN device owned by uid 65534 already exists; starting must fail busy and leave its
// link down and without an address.
TEST(TunTest, ADeviceThatExistsAlreadyIsNeitherTakenOverNorChanged) {
  if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
  if (::geteuid() != 0) GTEST_SKIP() << "creating a TUN device needs root";
  if (!base::LookPath("ip")) GTEST_SKIP() << "the ip program is missing";
  // A persistent device as another user's VPN would have it, unused.
  const std::string name = "cvx" + std::to_string(::getpid());
  auto made = ip({"tuntap", "add", "dev", name, "mode", "tun", "user", "65534"});
  ASSERT_TRUE(made) << made.error().text();
  // The destructor deletes the device even when an ASSERT below leaves the test early.
  struct removeDevice {
    std::string name;
    ~removeDevice() { (void)ip({"tuntap", "del", "dev", name, "mode", "tun"}); }
  } removed{name};
  {
    // An empty log path; only the start error and the device's state are checked.
    Engine e("");
    auto r = e.Start(tunDocument(name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "start inbound \"tun-in\": create tun device " + name + ": device or resource busy");
    EXPECT_EQ(e.status(), statusStopped);
    auto link = ip({"-o", "link", "show", "dev", name});
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(link->find(",UP"), std::string::npos) << *link;
    auto addr = ip({"-o", "addr", "show", "dev", name});
    ASSERT_TRUE(addr) << addr.error().text();
    EXPECT_EQ(addr->find("inet"), std::string::npos) << *addr;
  }
}

// Without root the start error is reworded with a fixed sentence and keeps the system's own text
// in parentheses.
TEST(TunTest, WithoutRootTheSystemsErrorComesBackReworded) {
  if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
  const std::string doc = tunDocument("cvtnr" + std::to_string(::getpid()));
  auto attempt = [&doc] {
    Engine e("");
    auto r = e.Start(doc);
    return r ? std::string("started") : r.error().text();
  };
  std::string got;
  // A process that is already unprivileged tries directly; as root, the attempt runs in a copy of
  // the process as nobody.
  if (::geteuid() != 0) {
    got = attempt();
  } else {
    // As nobody in a child, so that the test process keeps its rights; the child leaves its text in a file that
    // nobody may write.
    const calvimere::testing::TempDir answer("builtin");
    const std::string file = answer / "text";
    // With mode 0711 nobody can reach the file by its name without listing the folder.
    ASSERT_EQ(::chmod(answer.path().c_str(), 0711), 0);
    { std::ofstream(file) << "could not drop root"; }
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    const int status = calvimere::testing::RunInCopy(
        [&] {
          std::ofstream(file, std::ios::trunc) << attempt();
          return 0;
        },
        {.nobody = true});
    EXPECT_EQ(status, 0);
    got = readFile(file);
  }
  const std::string prefix =
      "The VPN needs administrator rights. Start Calvimere VPN as administrator. (start inbound \"tun-in\": ";
  // rfind with position 0 only matches at the start, so this checks that got begins with the
  // prefix.
  EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
  EXPECT_TRUE(containsFold(got, "operation not permitted") || containsFold(got, "permission denied")) << got;
}

}  // namespace
}  // namespace calvimere::engine
