// StartUpdate: the offer, the download with its progress, the tunnel, the restart and every failure on the way.
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fixture_test.h"
#include "base/encoding.h"

namespace calvimere::app::test {
namespace {

namespace json = base::json;
using ::testing::StartsWith;

// Hashes `data` with OpenSSL's one-shot EVP_Digest into a 32-byte buffer and hex-encodes the `n`
// bytes it reports. This gives the checksum that the offered release metadata advertises.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(digest), n));
}

class UpdateTest : public ::testing::Test {
 protected:
  // Options are set and the user logged in before Make builds the app, and startup then binds it
  // to the fake window, so each test begins from a started app.
  void SetUp() override {
    w.options.runBackground = false;
    w.core.InstallList(2);
    w.LogIn();
    w.Make();
    w.app->startup(w.window);
  }
  // The service offers a release of `size` bytes and serves it.
  void offer(std::size_t size) {
    // The checksum and size in the metadata come from the same generated bytes that the download
    // endpoint serves, so a download of `size` bytes matches. Changing only the download answer,
    // as the damaged-download case does, makes the two disagree.
    const std::string data = testing::GeneratedBytes(0, size);
    w.service().Answer("GET", "/api/app/latest",
                       FakeReply::JSON(200, R"({"version_code":200,"version_name":"2.0","sha256":")" +
                                                sha256Hex(data) + R"(","size":)" + std::to_string(size) +
                                                R"(,"platform":"linux-x64"})"));
    w.service().Answer("GET", "/api/app/download", FakeReply::Generated(size));
  }
  // Collects the `updating` flag of each "view" value the window received, in order. StartUpdate
  // emits once after setting the flag and once from its exit guard, so one full run yields {true,
  // false}.
  std::vector<bool> updatingSeen() {
    std::vector<bool> out;
    for (const json::Value& v : w.window->Values("view")) out.push_back(v["updating"].get<bool>());
    return out;
  }
  // Reads back the whole file at the path the fake desktop record hands out, to compare it with
  // the served bytes.
  std::string downloaded() {
    std::ifstream in(*w.record->downloadPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  AppWorld w;
};

// With the tunnel started, StartUpdate sees it running. It must stop it exactly once, pass
// --reconnect to the restart and store WasConnected. Progress must end at exactly 1.0, with every
// fraction between 0 and 1.
TEST_F(UpdateTest, DownloadsStopsReplacesAndQuitsWithReconnect) {
  offer(200000);
  w.vpn.SetStatus(engine::statusStarted);
  ASSERT_TRUE(w.app->StartUpdate());
  EXPECT_EQ(downloaded(), testing::GeneratedBytes(0, 200000));
  const auto progress = w.window->Values("update-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  for (const json::Value& f : progress) EXPECT_TRUE(f.is_number() && f.get<double>() >= 0 && f <= 1.0);
  ASSERT_EQ(w.record->replaced.size(), 1u);
  EXPECT_EQ(w.record->replaced[0].first, *w.record->downloadPath);
  EXPECT_EQ(w.record->replaced[0].second, std::vector<std::string>{"--reconnect"});
  EXPECT_EQ(w.vpn.Stops(), 1);
  EXPECT_TRUE(w.State().WasConnected);
  EXPECT_EQ(w.window->Quits(), 1);
  EXPECT_EQ(updatingSeen(), (std::vector<bool>{true, false}));

  // The close that follows asks nothing and keeps what the update stored.
  w.vpn.SetStatus(engine::statusStarted);
  EXPECT_FALSE(w.app->beforeClose(w.window));
  EXPECT_TRUE(w.window->Questions().empty());
  EXPECT_TRUE(w.State().WasConnected);
  EXPECT_EQ(w.vpn.Stops(), 2);
  EXPECT_EQ(w.vpn.Status(), engine::statusStopped);
}

// checkEverything stores the offered release. The latest answer is then replaced by an empty one
// and the requests are counted, which proves that StartUpdate installs the stored release without
// asking the service again.
TEST_F(UpdateTest, TheReleaseOfferedByTheLastCheckIsTheOneInstalled) {
  offer(10);
  // These answers give checkEverything's other requests something to receive.
  w.service().Answer("GET", "/api/me", FakeReply::JSON(200, R"({"email":"me@example.com","status":"ACTIVE"})"));
  w.service().Answer("GET", "/api/messages", FakeReply::JSON(200, R"({"messages":[],"latest_id":0})"));
  w.app->checkEverything();
  ASSERT_TRUE(w.app->View().value().Update);
  // The service has nothing newer any more: asking it again would find no update.
  w.service().Answer("GET", "/api/app/latest", FakeReply::JSON(200, "{}"));
  const std::size_t asked = w.service().Count("/api/app/latest");
  ASSERT_TRUE(w.app->StartUpdate());
  EXPECT_EQ(w.service().Count("/api/app/latest"), asked);
  EXPECT_EQ(downloaded(), testing::GeneratedBytes(0, 10));
  EXPECT_EQ(w.record->replaced.size(), 1u);
}

// The tunnel is not running, but WasConnected is stored as true beforehand. The restart must get
// no arguments, and the stored flag must end false once shutdownVPN is called with false.
TEST_F(UpdateTest, WithTheTunnelStoppedRestartsWithoutArguments) {
  offer(10);
  ASSERT_TRUE(w.core.core().UpdateState([](core::State& s) { s.WasConnected = true; }).result);
  ASSERT_TRUE(w.app->StartUpdate());
  ASSERT_EQ(w.record->replaced.size(), 1u);
  EXPECT_TRUE(w.record->replaced[0].second.empty());
  EXPECT_FALSE(w.State().WasConnected);
}

TEST_F(UpdateTest, ASecondPressWhileUpdatingDoesNothing) {
  offer(10);
  std::atomic<bool> inner{false};
  base::Result<void> second = base::Error::New("not called");
  // The first view of the first press comes while `updating` is set: press again from there.
  w.window->onEmit = [&] {
    if (inner.exchange(true)) return;
    second = w.app->StartUpdate();
  };
  ASSERT_TRUE(w.app->StartUpdate());
  EXPECT_TRUE(second);
  EXPECT_EQ(w.record->replaced.size(), 1u);
  EXPECT_EQ(w.service().Count("/api/app/download"), 1);
}

TEST_F(UpdateTest, FailuresAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string want;  // the start of the answer
    bool replaced;
  };
  // Each case prepares one failure. A 503 and an empty answer give the same text, because
  // StartUpdate maps a failed and an empty LatestApp to one message. `replaced` marks the failures
  // that happen after the tunnel was stopped for the install.
  const std::vector<Case> cases = {
      {"no release",
       [&] { w.service().Answer("GET", "/api/app/latest", FakeReply::JSON(200, "{}")); },
       "No update is available right now", false},
      {"service unreachable",
       [&] { w.service().Answer("GET", "/api/app/latest", FakeReply::JSON(503, "{}")); },
       "No update is available right now", false},
      {"no download folder",
       [&] {
         offer(10);
         // The download path itself is an error, so StartUpdate returns it unchanged, with no
         // prefix.
         w.record->downloadPath = base::Error::New("mkdir /tmp/x: permission denied");
       },
       "mkdir /tmp/x: permission denied", false},
      {"damaged download",
       [&] {
         offer(10);
         // The service now serves 11 bytes against a size and checksum computed for 10.
         // DownloadApp therefore fails, and the error gets the download-failure prefix.
         w.service().Answer("GET", "/api/app/download", FakeReply::Generated(11));
       },
       "The update could not be downloaded: ", false},
      {"program folder not writable",
       [&] {
         offer(10);
         // settings.json is not a directory, so writing the .part file under it fails. StartUpdate
         // reports this as a write failure and names the parent folder.
         w.record->downloadPath = w.core.env.DataDir + "/settings.json/.calvimere-vpn.update";
       },
       "The update could not be written into " + w.core.env.DataDir + "/settings.json: open " + w.core.env.DataDir +
           "/settings.json/.calvimere-vpn.update.part: not a directory",
       false},
      {"replace failed",
       [&] {
         offer(10);
         // Only the replace step fails, after the tunnel was stopped. This makes it the one case
         // that records a replace and leaves the tunnel stopped.
         w.record->replaceResult = base::Error::New("could not replace the app: permission denied");
       },
       "The update could not be installed: could not replace the app: permission denied", true},
  };
  // One fixture serves every case, so each iteration restores the download path, the replace
  // result and record, the stored WasConnected and a started tunnel before preparing its failure.
  // The stop count is taken as the baseline.
  for (const Case& c : cases) {
    w.record->downloadPath = w.core.env.DataDir + "/.calvimere-vpn.update";
    w.record->replaceResult = base::Ok();
    w.record->replaced.clear();
    ASSERT_TRUE(w.core.core().UpdateState([](core::State& s) { s.WasConnected = false; }).result);
    w.vpn.SetStatus(engine::statusStarted);
    const int stops = w.vpn.Stops();
    c.prepare();
    auto r = w.app->StartUpdate();
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), StartsWith(c.want)) << c.name;
    EXPECT_EQ(w.record->replaced.size(), c.replaced ? 1u : 0u) << c.name;
    EXPECT_EQ(w.window->Quits(), 0) << c.name;
    // The onExit guard clears the flag and emits on every return path, failures included, so the
    // last view must show false.
    EXPECT_EQ(w.window->Values("view").back()["updating"], false) << c.name;
    // A failure before the download is complete leaves the tunnel alone; once it was stopped for the install it
    // stays stopped, with the running state stored for the next start.
    EXPECT_EQ(w.vpn.Stops(), stops + (c.replaced ? 1 : 0)) << c.name;
    EXPECT_EQ(w.vpn.Status(), c.replaced ? engine::statusStopped : engine::statusStarted) << c.name;
    EXPECT_EQ(w.State().WasConnected, c.replaced) << c.name;
    EXPECT_TRUE(w.vpn.Starts().empty()) << c.name;
  }
}

}  // namespace
}  // namespace calvimere::app::test
