/*
 * Tests the release rules and the update flow through a `CoreWorld` that holds the core and a fake
 * service. The first tests cover platform names and which answers `acceptRelease` offers.
 * `LatestApp` tests check when a request is made and which failures come back as errors. The
 * `DownloadApp` tests check the file that lands at `dest`, cleanup of the ".part" file, progress
 * fractions and the error marks. The later ones feed the fake service oversized, cut, slow or
 * misdirected downloads.
 */
#include "core/releases.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <openssl/sha.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/core.h"
#include "core/core_fixture_test.h"
#include "core/testsupport/fixture_test.h"
#include "testing/thread_limit.h"

namespace calvimere::core {
namespace {

using namespace std::chrono_literals;
using test::CoreWorld;
using test::within;
using testing::FakeReply;

// Uses the same `base::Hex` as `DownloadApp`, so a release built from it compares equal to the
// digest computed there.
std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

TEST(UpdatePlatformTest, Names) {
  EXPECT_EQ(UpdatePlatform("windows"), "windows");
  EXPECT_EQ(UpdatePlatform("darwin"), "mac");
  EXPECT_EQ(UpdatePlatform("linux"), "linux-x64");
  // Names are compared exactly, so a different case yields "".
  EXPECT_EQ(UpdatePlatform("Linux"), "");
  EXPECT_EQ(UpdatePlatform("freebsd"), "");
  // The AppImage flag only turns "linux-x64" into "linux-appimage"; the test environment's
  // platform gives "linux-x64" here.
  for (const bool appImage : {false, true}) {
    CoreWorld w([&](CoreWorld& cw) { cw.env.AppImage = appImage; });
    EXPECT_EQ(w.core().updatePlatform(), appImage ? "linux-appimage" : "linux-x64");
  }
  // On darwin the AppImage flag is ignored, because the override applies only to "linux-x64".
  CoreWorld mac([](CoreWorld& cw) { cw.env.Platform = "darwin"; cw.env.AppImage = true; });
  EXPECT_EQ(mac.core().updatePlatform(), "mac");
}

// Each answer is checked against platform "linux-x64" and version 100. The version must be
// strictly newer, so 100 itself is refused. The digest must be exactly 64 long and the size above
// 0, and an absent size counts as not above 0.
TEST(AcceptReleaseTest, Rules) {
  const std::string sha(64, 'a');
  auto answer = [&](std::string body) { return Answer::Parse(body); };
  struct Case {
    std::string name;
    std::string body;
    bool offered;
  } cases[] = {
      {"newer", R"({"version_code":101,"sha256":")" + sha + R"(","size":5,"platform":"linux-x64"})", true},
      {"same version", R"({"version_code":100,"sha256":")" + sha + R"(","size":5,"platform":"linux-x64"})", false},
      {"other platform", R"({"version_code":101,"sha256":")" + sha + R"(","size":5,"platform":"linux-appimage"})",
       false},
      {"digest of 63", R"({"version_code":101,"sha256":")" + sha.substr(1) + R"(","size":5,"platform":"linux-x64"})",
       false},
      {"digest of 65", R"({"version_code":101,"sha256":")" + sha + R"(a","size":5,"platform":"linux-x64"})", false},
      {"size 0", R"({"version_code":101,"sha256":")" + sha + R"(","size":0,"platform":"linux-x64"})", false},
      {"no size", R"({"version_code":101,"sha256":")" + sha + R"(","platform":"linux-x64"})", false},
      {"size as text", R"({"version_code":101,"sha256":")" + sha + R"(","size":"5","platform":"linux-x64"})", false},
      {"huge version", R"({"version_code":1e300,"sha256":")" + sha + R"(","size":1e300,"platform":"linux-x64"})", true},
      {"not JSON", "<html>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptRelease(answer(c.body), "linux-x64", 100).has_value(), c.offered) << c.name;

  // A digest of 64 'F' comes back as 64 'f'. `toJSON` then writes the fields in the order shown.
  auto upper = acceptRelease(
      answer(R"({"version_code":101,"version_name":"1.1","notes":"n","sha256":")" + std::string(64, 'F') +
             R"(","size":9,"platform":"linux-x64"})"),
      "linux-x64", 100);
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, (AppRelease{101, "1.1", "n", std::string(64, 'f'), 9, "linux-x64"}));
  EXPECT_EQ(base::json::Write(toJSON(*upper)),
            R"({"version_code":101,"version_name":"1.1","notes":"n","sha256":")" + std::string(64, 'f') +
                R"(","size":9,"platform":"linux-x64"})");
}

// Without a token no request is sent and the answer is an empty release, not an error.
TEST(LatestAppTest, Answers) {
  CoreWorld w;
  w.InstallList(2);
  auto none = w.core().LatestApp(within(10s));  // no login: nothing asked
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(w.service().Requests().empty());

  w.LogIn("tok");
  const std::string offer =
      R"({"version_code":101,"sha256":")" + std::string(64, 'A') + R"(","size":5,"platform":"linux-x64"})";
  w.service().Answer("GET", "/api/app/latest", FakeReply::JSON(200, offer));
  auto got = w.core().LatestApp(within(10s));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  // The upper-case digest in the offer arrives lower-cased.
  EXPECT_EQ((*got)->SHA256, std::string(64, 'a'));
  EXPECT_EQ(w.service().Requests().back().query, "platform=linux-x64");

  // These statuses give no release and no error, so a later check can still run.
  for (const int status : {404, 500, 403}) {
    w.service().Answer("GET", "/api/app/latest", FakeReply::JSON(status, offer));
    auto r = w.core().LatestApp(within(10s));
    ASSERT_TRUE(r) << status;
    EXPECT_FALSE(r->has_value()) << status;
  }
  // Only a logged-out refusal comes back as an error, carrying the `AccountError` with LoggedOut
  // set.
  w.service().Answer("GET", "/api/app/latest", FakeReply::JSON(401, R"({"error":"Please log in again"})"));
  auto out = w.core().LatestApp(within(10s));
  ASSERT_FALSE(out);
  ASSERT_NE(out.error().As<AccountError>(), nullptr);
  EXPECT_TRUE(out.error().As<AccountError>()->LoggedOut);
}

// SetUp logs in so that `DownloadApp` sends a token.
class DownloadAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.InstallList(2);
    w.LogIn("tok");
  }
  // Builds a release whose digest and size match `data` exactly, so any mismatch comes from the
  // case under test.
  AppRelease release(std::string_view data) {
    return {.VersionCode = 101, .VersionName = "1.1", .Notes = "", .SHA256 = sha256Hex(data),
            .Size = static_cast<std::int64_t>(data.size()), .Platform = "linux-x64"};
  }
  base::Result<void> download(const AppRelease& r, std::vector<double>* fractions = nullptr) {
    return w.core().DownloadApp(within(20s), r, dest, [&](double f) {
      if (fractions != nullptr) fractions->push_back(f);
    });
  }
  CoreWorld w;
  const std::string dest = w.env.DataDir + "/calvimere-vpn.new";
};

TEST_F(DownloadAppTest, StreamsCheckedFileIntoPlace) {
  const std::size_t size = 3 * 65536 + 100;
  const std::string data = testing::GeneratedBytes(0, size);
  w.service().Answer("GET", "/api/app/download", FakeReply::Generated(size));
  // The stale part file is twice as long as the data, and the open truncates it. So if the final
  // file equals `data`, no old bytes were left past the new end.
  test::writeFile(dest + ".part", std::string(size * 2, 'x'));  // a left-over part file is cut and reused
  std::vector<double> fractions;
  auto r = download(release(data), &fractions);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(test::readFile(dest), data);
  EXPECT_FALSE(std::filesystem::exists(dest + ".part"));
  ASSERT_FALSE(fractions.empty());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // The last fraction is exactly 1.0 because the byte count reaches Size and the fraction is
  // capped at 1.
  EXPECT_EQ(fractions.back(), 1.0);
  const auto sent = w.service().Requests().back();
  EXPECT_EQ(sent.query, "platform=linux-x64");
  EXPECT_EQ(sent.Header("Authorization").value_or(""), "Bearer tok");
}

// With no thread allowed the writer cannot start, so every block is written in the calling thread.
// The 5 * 65536 + 7 bytes span more than one 4 * 65536 block, so blocks are handed back and
// reused.
TEST_F(DownloadAppTest, WithoutAThreadForTheWriterTheCallerWritesTheFile) {
  if (!testing::ThreadLimitAvailable()) GTEST_SKIP() << "needs root to limit threads";
  const std::size_t size = 5 * 65536 + 7;
  const std::string data = testing::GeneratedBytes(0, size);
  w.service().Answer("GET", "/api/app/download", FakeReply::Generated(size));
  const int status = testing::WithThreadLimit(0, [&] {
    auto r = download(release(data));
    if (!r) return 1;
    // 0 means success, 1 a failed download and 2 a file that differs from the data.
    return test::readFile(dest) == data ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(DownloadAppTest, PartFileIsOpenForEveryoneTheMaskAllows) {
  const std::string data = testing::GeneratedBytes(0, 70000);
  w.service().Answer("GET", "/api/app/download", FakeReply::Generated(data.size()));
  mode_t seen = 0;
  // The part file is opened with mode 0666, and 0666 with mask 022 gives 0644. The mode is read
  // during the first progress call, while ".part" still exists.
  const mode_t mask = ::umask(022);
  auto r = w.core().DownloadApp(within(20s), release(data), dest, [&](double) {
    struct stat st {};
    if (seen == 0 && ::stat((dest + ".part").c_str(), &st) == 0) seen = st.st_mode & 0777;
  });
  ::umask(mask);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seen, 0644u);
}

TEST_F(DownloadAppTest, DamagedDownloadsLeaveNothing) {
  const std::string data = testing::GeneratedBytes(0, 100000);
  test::writeFile(dest, "the old program");
  AppRelease longer = release(data);
  // Size 99999 with 100000 bytes sent stops at the read that passes the size. Size 100001 fails
  // the final byte count, and a changed first digest character fails the digest check. Each case
  // must remove ".part" and leave the old file untouched.
  longer.Size = 99999;  // one byte more arrives than announced
  AppRelease shorter = release(data);
  shorter.Size = 100001;
  AppRelease wrongDigest = release(data);
  wrongDigest.SHA256[0] = wrongDigest.SHA256[0] == 'a' ? 'b' : 'a';
  for (const AppRelease& r : {longer, shorter, wrongDigest}) {
    w.service().Answer("GET", "/api/app/download", FakeReply::Generated(data.size()));
    std::vector<double> fractions;
    auto got = download(r, &fractions);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "the download was damaged, try again");
    EXPECT_FALSE(std::filesystem::exists(dest + ".part"));
    EXPECT_EQ(test::readFile(dest), "the old program");
    // Fractions never pass 1 even when more bytes arrive than announced, because they are capped.
    for (double f : fractions) EXPECT_LE(f, 1.0);
  }
}

// A body that runs past the announced size ends at its first byte past it: a server that then holds the connection
// open is not waited for, and nothing is kept.
TEST_F(DownloadAppTest, ALongerBodyEndsAtItsFirstExtraByte) {
  constexpr std::size_t size = 2 * 65536;
  const std::string data = testing::GeneratedBytes(0, size);
  test::writeFile(dest, "the old program");
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto held = std::make_shared<gate>();
  // Bytes past `size` block on the gate until the test opens it. A download that read on would
  // therefore hang until the 30 s context ends.
  FakeReply longer = FakeReply::Generated(std::size_t{64} << 20);  // announced 64 MiB, sent one 64 KiB chunk past
  longer.fill = [held](std::size_t offset, char* out, std::size_t n) {
    if (offset > size) {
      std::unique_lock lock(held->mu);
      held->cv.wait(lock, [&] { return held->open; });
    }
    const std::string bytes = testing::GeneratedBytes(offset, n);
    std::copy(bytes.begin(), bytes.end(), out);
  };
  w.service().Answer("GET", "/api/app/download", longer);
  const base::Context caller = within(30s);
  auto got = w.core().DownloadApp(caller, release(data), dest, {});
  // An ended context means the download waited on the held bytes instead of stopping at the first
  // byte past the size.
  const bool waited = caller.Err().has_value();
  {
    std::lock_guard lock(held->mu);
    // Opening the gate afterwards lets the fake server's blocked fill return.
    held->open = true;
  }
  held->cv.notify_all();
  EXPECT_FALSE(waited) << "the download read on past the announced size";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the download was damaged, try again");
  EXPECT_FALSE(std::filesystem::exists(dest + ".part"));
  EXPECT_EQ(test::readFile(dest), "the old program");
}

TEST_F(DownloadAppTest, TransferFailures) {
  const std::string data = testing::GeneratedBytes(0, 300000);
  test::writeFile(dest, "the old program");

  FakeReply cut = FakeReply::Generated(data.size());
  // A connection cut mid-body is a read failure. It is neither "damaged" nor marked as a failure
  // to write, and the part file is still removed.
  cut.dropAfter = 150000;
  w.service().Answer("GET", "/api/app/download", cut);
  auto r = download(release(data));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text(), "the download was damaged, try again");
  EXPECT_FALSE(r.error().Has(downloadNotWritten)) << "a failed transfer is no failure to write";
  EXPECT_FALSE(std::filesystem::exists(dest + ".part"));

  w.service().Answer("GET", "/api/app/download", FakeReply::JSON(404, R"({"error":"none"})"));
  r = download(release(data));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server answered 404");

  // An empty body never calls the progress function.
  w.service().Answer("GET", "/api/app/download", FakeReply::Text(200, ""));
  std::vector<double> fractions;
  r = download(release(data), &fractions);
  EXPECT_FALSE(r);
  EXPECT_TRUE(fractions.empty());

  // The context ends the transfer.
  FakeReply slow = FakeReply::Generated(data.size());
  slow.delay = 2s;
  w.service().Answer("GET", "/api/app/download", slow);
  // The 2 s delay outlasts the 300 ms context, so the transfer is ended and its part file removed.
  r = w.core().DownloadApp(within(300ms), release(data), dest, {});
  EXPECT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dest + ".part"));
  EXPECT_EQ(test::readFile(dest), "the old program");
}

TEST_F(DownloadAppTest, FileSystemFailures) {
  const std::string data = testing::GeneratedBytes(0, 1000);
  w.service().Answer("GET", "/api/app/download", FakeReply::Generated(data.size()));
  // The part file cannot be made.
  const std::string missing = w.env.DataDir + "/no/such/folder/app";
  auto r = w.core().DownloadApp(within(20s), release(data), missing, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + missing + ".part: no such file or directory");
  EXPECT_TRUE(r.error().Has(downloadNotWritten));
  // The rename fails: its error, and the part file stays.
  std::filesystem::create_directories(dest + "/inside");
  r = download(release(data));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("rename " + dest + ".part " + dest + ": ", 0), 0u) << r.error().text();
  EXPECT_TRUE(r.error().Has(downloadNotWritten));
  EXPECT_EQ(test::readFile(dest + ".part"), data);
}

// The file is written and digested on a second thread: progress still arrives in order, in the calling thread.
class DownloadAppConcurrencyTest : public DownloadAppTest {};

TEST_F(DownloadAppConcurrencyTest, ProgressInOrderFromTheCallingThread) {
  // 3 MiB plus 12345 bytes is more than the four 256 KiB blocks hold, so blocks are reused many
  // times. The expected data is built in 1 MiB pieces at the same offsets the fake service uses.
  const std::size_t size = (3 << 20) + 12345;
  w.service().Answer("GET", "/api/app/download", FakeReply::Generated(size));
  std::string data;
  for (std::size_t off = 0; off < size; off += 1 << 20) {
    data += testing::GeneratedBytes(off, std::min<std::size_t>(1 << 20, size - off));
  }
  const auto caller = std::this_thread::get_id();
  std::vector<double> fractions;
  bool otherThread = false;
  auto r = w.core().DownloadApp(within(20s), release(data), dest, [&](double f) {
    otherThread = otherThread || std::this_thread::get_id() != caller;
    fractions.push_back(f);
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(otherThread);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_EQ(test::readFile(dest), data);

  // A write failure on the second thread ends the transfer: a part file that leads to /dev/full takes no bytes.
  std::filesystem::create_symlink("/dev/full", dest + ".part");
  fractions.clear();
  r = w.core().DownloadApp(within(20s), release(data), dest, [&](double f) { fractions.push_back(f); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("write " + dest + ".part: ", 0), 0u) << r.error().text();
  EXPECT_TRUE(r.error().Has(downloadNotWritten));
  EXPECT_TRUE(fractions.empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest + ".part")));
  EXPECT_EQ(test::readFile(dest), data);  // the earlier download stays
}

TEST(DownloadAppOfflineTest, NoEndpointIsCouldNotReach) {
  // Without an account endpoint the open fails and the result is `errCouldNotReach`, with no
  // download request counted.
  CoreWorld w;  // the built-in list has no account endpoint; the forced refresh finds nothing newer
  AppRelease r{.VersionCode = 1, .VersionName = "", .Notes = "", .SHA256 = std::string(64, 'a'), .Size = 1,
               .Platform = "linux-x64"};
  auto got = w.core().DownloadApp(within(10s), r, w.env.DataDir + "/x", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errCouldNotReach));
  EXPECT_EQ(got.error().text(), "Could not reach the Calvimere server. Check your internet and try again.");
  EXPECT_EQ(w.service().Count("/api/app/download"), 0u);
}

}  // namespace
}  // namespace calvimere::core
