/*
 * Tests Engine on a scripted FakePlatform. They check the status reports delivered through
 * SetOnStatus and the order of the fake's decode, create, start and close events. They also cover
 * start and close time limits, behaviour when no thread or no memory can be had, log option
 * adjustment and tailing, the friendly rewording, ASCII folding and concurrent use. The EngineTest
 * fixture owns every fake and engine it makes, so TearDown can destroy the engines before the
 * fakes are released. Tests that need no shared recorder build an Engine directly on a fake
 * through onPlatform.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "engine/fake_platform.h"
#include "engine/platform.h"
#include "testing/alloc_fault.h"
#include "testing/thread_limit.h"

namespace calvimere::engine {
namespace {

using namespace std::chrono_literals;
using test::FakePlatform;
using test::Recorder;
using test::Script;
namespace alloc = ::calvimere::testing;

// Default limits with only the platform chosen, for tests that build an Engine without the
// fixture.
EngineOptions onPlatform(std::shared_ptr<Platform> p) {
  EngineOptions o;
  o.platform = std::move(p);
  return o;
}

// The platform stays empty here; make() fills it in, so these options are only meant to be passed
// to make().
EngineOptions withLimits(std::chrono::steady_clock::duration start, std::chrono::steady_clock::duration close) {
  EngineOptions o;
  o.startLimit = start;
  o.closeLimit = close;
  return o;
}

// Builds the expected log options for the case table in LogSectionIsAdjustedBeforeCreation;
// `disabled` keeps its default.
LogOptions logOptions(std::string level, std::string output, bool timestamp, bool disableColor) {
  LogOptions o;
  o.level = std::move(level);
  o.output = std::move(output);
  o.timestamp = timestamp;
  o.disableColor = disableColor;
  return o;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/engine-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl holds the created directory's path
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The engines go first (their destructors close what runs), then blocked fake calls are let go.
    engines_.clear();
    for (auto& p : platforms_) p->ReleaseAndDrain();
    std::filesystem::remove_all(dir_);
  }

  // Each call adds a new fake and engine, and fake() refers to the one made last, so looping tests
  // get a fresh pair each round. Any platform already in `opts` is replaced by the new fake. Every
  // engine reports to the shared rec_ until a test sets its own callback.
  Engine& make(Script s, EngineOptions opts = {}, std::string logFile = "") {
    platforms_.push_back(std::make_shared<FakePlatform>(std::move(s)));
    opts.platform = platforms_.back();
    engines_.push_back(std::make_unique<Engine>(std::move(logFile), opts));
    engines_.back()->SetOnStatus(rec_->Callback());
    return *engines_.back();
  }
  FakePlatform& fake() { return *platforms_.back(); }

  std::string dir_;
  // setStatus hands each report to a detached thread, so tests read reports through Wait or Counts
  // with the number they expect rather than right away.
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::vector<std::shared_ptr<FakePlatform>> platforms_;
  std::vector<std::unique_ptr<Engine>> engines_;
};

TEST_F(EngineTest, StartThenStopReportsEveryStatusAndCancelsTheInstanceContext) {
  Engine& e = make({});
  ASSERT_TRUE(e.Start("doc 1"));
  EXPECT_EQ(e.status(), statusStarted);
  // Reports run on separate threads in no fixed order, so they are compared as counts per status
  // rather than as a sequence.
  EXPECT_EQ(rec_->Counts(2), (std::map<Status, int>{{statusStarting, 1}, {statusStarted, 1}}));
  EXPECT_FALSE(fake().Contexts().at(0).Done());

  e.Stop();
  EXPECT_EQ(e.status(), statusStopped);
  // The fake numbers instances by its Create calls, so the first instance is 1. Stop's closeLocked
  // closes the instance and then cancels its context.
  EXPECT_EQ(fake().Events(), (std::vector<std::string>{"decode doc 1", "create 1", "start 1", "close 1"}));
  EXPECT_TRUE(fake().Contexts().at(0).Done());
  EXPECT_EQ(rec_->Counts(4), (std::map<Status, int>{
                                {statusStarting, 1}, {statusStarted, 1}, {statusStopping, 1}, {statusStopped, 1}}));
  for (const auto& r : rec_->Wait(4)) EXPECT_EQ(r.err, "-");
}

// Start with a running instance goes through closeLocked, which records "stopping" but never
// "stopped". That gives five reports: two "starting", two "started" and one "stopping".
TEST_F(EngineTest, RestartClosesTheOldInstanceFirstAndNeverRecordsStopped) {
  Engine& e = make({});
  ASSERT_TRUE(e.Start("a"));
  ASSERT_TRUE(e.Start("b"));
  EXPECT_EQ(e.status(), statusStarted);
  EXPECT_EQ(fake().Events(), (std::vector<std::string>{"decode a", "create 1", "start 1", "close 1", "decode b",
                                                        "create 2", "start 2"}));
  EXPECT_EQ(rec_->Counts(5), (std::map<Status, int>{{statusStarting, 2}, {statusStarted, 2}, {statusStopping, 1}}));
  // Context 0 belonged to instance 1 and was cancelled by the restart; context 1 belongs to the
  // running instance.
  EXPECT_TRUE(fake().Contexts().at(0).Done());
  EXPECT_FALSE(fake().Contexts().at(1).Done());
}

// Stop returns at once when no instance exists, so neither call touches the fake or sends a
// report.
TEST_F(EngineTest, StopOnAFreshEngineRecordsNothing) {
  Engine& e = make({});
  e.Stop();
  e.Stop();
  EXPECT_EQ(e.status(), statusStopped);
  EXPECT_TRUE(fake().Events().empty());
  EXPECT_TRUE(rec_->Wait(0).empty());
}

TEST_F(EngineTest, EveryRecordedStatusIsReportedEvenWhenItDoesNotChange) {
  Script s;
  s.decodeErr = base::Error::New("decode config: bad");
  Engine& e = make(s);
  EXPECT_FALSE(e.Start("a"));
  EXPECT_FALSE(e.Start("b"));
  // Each failed start records "starting" and then "stopped" through giveUp. No instance ever
  // existed, so no "stopping" appears.
  EXPECT_EQ(rec_->Counts(4), (std::map<Status, int>{{statusStarting, 2}, {statusStopped, 2}}));
}

// Decoding and creation failures come back as they are, even when they read like permission failures.
TEST_F(EngineTest, DecodeAndCreateFailuresReturnTheErrorUnchanged) {
  // This text contains the "operation not permitted" needle. Start still returns decode and create
  // failures directly; only a failure of the start task goes through friendly.
  const base::Error denied = base::Error::New("open /dev/net/tun: operation not permitted");
  for (bool atDecode : {true, false}) {
    SCOPED_TRACE(atDecode ? "decode" : "create");
    Script s;
    (atDecode ? s.decodeErr : s.createErr) = denied;
    // A fresh recorder each round replaces the callback make() set, so this round's reports are
    // not mixed with earlier ones.
    auto rec = std::make_shared<Recorder>();
    Engine& e = make(s);
    e.SetOnStatus(rec->Callback());
    auto r = e.Start("x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(denied));
    EXPECT_EQ(e.status(), statusStopped);
    const auto reports = rec->Wait(2);
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& rep : reports) {
      if (rep.status == statusStopped) {
        EXPECT_EQ(rep.err, denied.text());
      } else {
        EXPECT_EQ(rep.status, statusStarting);
      }
    }
    if (!atDecode) {
      // On a create failure the cancellable context already exists, and giveUp cancels it.
      EXPECT_TRUE(fake().Contexts().at(0).Done());
    }
    e.Stop();  // no instance: nothing more is recorded
    EXPECT_EQ(rec->Wait(2).size(), 2u);
  }
}

TEST_F(EngineTest, FailedStartIsClosedReportedAsItCameAndReturnedFriendly) {
  Script s;
  // The mixed case still matches "operation not permitted" through ASCII folding. friendly puts
  // the admin text first and the original in parentheses.
  s.startErr = base::Error::New("create tun device calv0: Operation NOT Permitted");
  Engine& e = make(s);
  auto r = e.Start("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "The VPN needs administrator rights. Start Calvimere VPN as administrator. "
            "(create tun device calv0: Operation NOT Permitted)");
  EXPECT_EQ(e.status(), statusStopped);
  // giveUp closes the instance Create made, so "close 1" follows even though its start failed.
  EXPECT_EQ(fake().Events(), (std::vector<std::string>{"decode x", "create 1", "start 1", "close 1"}));
  EXPECT_TRUE(fake().Contexts().at(0).Done());
  bool sawStopped = false;
  for (const auto& rep : rec_->Wait(2)) {
    if (rep.status != statusStopped) continue;
    sawStopped = true;
    // giveUp receives the error before friendly rewords it, so the "stopped" report carries the
    // raw text.
    EXPECT_EQ(rep.err, s.startErr->text());
  }
  EXPECT_TRUE(sawStopped);
}

TEST_F(EngineTest, StartThatOutlivesItsLimitTimesOutAndItsLateResultIsDropped) {
  Script s;
  // The fake's start does not return until released. With a 100 ms startLimit, StartSlot::WaitFor
  // comes back empty and Start returns the timeout error; the 5 s bound checks that Start did not
  // wait for the task.
  s.blockStart = true;
  Engine& e = make(s, withLimits(100ms, 15s));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = e.Start("x");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the VPN took too long to start");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(e.status(), statusStopped);
  // The half-started instance was closed, which let its start task finish late.
  fake().ReleaseAndDrain();
  EXPECT_EQ(fake().Events(), (std::vector<std::string>{"decode x", "create 1", "start 1", "close 1"}));
  EXPECT_EQ(fake().Live(), 0);
  EXPECT_EQ(e.status(), statusStopped);
  // The start never succeeded, so only "starting" and "stopped" were reported.
  EXPECT_EQ(rec_->Counts(2), (std::map<Status, int>{{statusStarting, 1}, {statusStopped, 1}}));
}

TEST_F(EngineTest, CloseThatOutlivesItsLimitIsLeftToFinishInTheBackground) {
  Script s;
  // The fake's close blocks, so closeLocked waits only the 100 ms closeLimit. It then cancels the
  // context and resets the instance, leaving the close task running detached.
  s.blockClose = true;
  Engine& e = make(s, withLimits(90s, 100ms));
  ASSERT_TRUE(e.Start("a"));
  const auto t0 = std::chrono::steady_clock::now();
  e.Stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(e.status(), statusStopped);
  EXPECT_TRUE(fake().Contexts().at(0).Done());
  // A new start does not wait for the old close.
  ASSERT_TRUE(e.Start("b"));
  EXPECT_EQ(e.status(), statusStarted);
}

// The lambda returns a distinct code for each check so the failing step can be told from outside
// WithThreadLimit.
TEST(EngineThreadsTest, WithoutAThreadTheTunnelIsClosedByTheCallerAndAStartFailsCleanly) {
  if (!::calvimere::testing::ThreadLimitAvailable()) GTEST_SKIP() << "needs root to limit threads";
  const int status = ::calvimere::testing::WithThreadLimit(4, [] {
    auto fake = std::make_shared<FakePlatform>();
    Engine e("", onPlatform(fake));
    if (!e.Start("a")) return 1;
    const rlimit none{1, 1};  // from here on no thread can be made
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 2;
    // StartDetached fails, so closeLocked closes the instance on the caller's thread. Status
    // reports go nowhere because this engine has no callback.
    e.Stop();
    if (e.status() != statusStopped || fake->Live() != 0) return 3;
    auto r = e.Start("b");
    if (r || r.error().text() != "the VPN could not start a task") return 4;
    if (e.status() != statusStopped || fake->Live() != 0) return 5;
    const std::vector<std::string> want = {"decode a", "create 1", "start 1", "close 1", "decode b", "create 2",
                                           "close 2"};
    return fake->Events() == want ? 0 : 6;
  });
  EXPECT_EQ(status, 0);
}

// Each allocation of a start, a restart and a stop refused in turn, the engine's own and those of its tasks: the call
// returns, and the status tells the truth once it has: "started" with one tunnel after a successful start, "stopped"
// with none after a failed one or a stop.
TEST(EngineMemoryTest, AnAllocationThatFailsAnywhereLeavesStartedOrStoppedAndNothingElse) {
  if (!::calvimere::testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation can be refused in this build";
  struct Case {
    const char* name;
    bool startedBefore;
    bool stop;  // else a start
  };
  const Case cases[] = {{"start", false, false}, {"restart", true, false}, {"stop", true, true}};
  for (const Case& c : cases) {
    // Each run uses a fresh fake and engine and does any "old" start before `during`, so only the
    // action under test is counted or made to fail.
    auto run = [&](auto&& during) {
      auto fake = std::make_shared<FakePlatform>();
      Engine e("", onPlatform(fake));
      if (c.startedBefore) {
        EXPECT_TRUE(e.Start("old"));
      }
      bool ok = true;
      bool threw = false;
      during([&] {
        try {
          if (c.stop) {
            e.Stop();
          } else {
            ok = e.Start("new").ok();
          }
        } catch (...) {
          threw = true;
        }
      });
      return std::make_tuple(ok, threw, e.status(), fake->Live(), std::move(fake));
    };
    long n = 0;
    // The first pass counts the action's allocations in every thread. The loop then runs n+1
    // times, failing allocation i for each i from 0 to n.
    run([&](const std::function<void()>& act) { n = alloc::CountAllocations(act, alloc::AllocationThreads::Any); });
    ASSERT_GT(n, 0) << c.name;
    for (long i = 0; i <= n; ++i) {
      auto [ok, threw, status, live, fake] = run([&](const std::function<void()>& act) {
        alloc::FailAllocation fail(i, alloc::AllocationThreads::Any);
        act();
      });
      EXPECT_FALSE(threw) << c.name << " at allocation " << i;
      // Only a start that returned success may leave a tunnel up. A stop or a failed start must
      // end "stopped" with no live instance.
      const bool up = ok && !c.stop;
      EXPECT_EQ(status, up ? statusStarted : statusStopped) << c.name << " at allocation " << i;
      EXPECT_EQ(live, up ? 1 : 0) << c.name << " at allocation " << i;
      fake->ReleaseAndDrain();
    }
  }
}

// Start makes sure a log section exists and always sets disableColor. It replaces the output with
// the engine's log file only when one is given, while level and timestamp come from the document.
// With no section, emplace gives default options, hence level "" and timestamp false.
TEST_F(EngineTest, LogSectionIsAdjustedBeforeCreation) {
  const std::string logFile = dir_ + "/vpn.log";
  const LogOptions docLog = logOptions("debug", "/doc/out.log", true, false);
  struct Case {
    const char* name;
    std::optional<LogOptions> doc;
    std::string logFile;
    LogOptions want;
  } cases[] = {
      {"no section", std::nullopt, logFile, logOptions("", logFile, false, true)},
      {"document section", docLog, logFile,
       logOptions("debug", logFile, true, true)},
      {"no log file keeps the document output", docLog, "",
       logOptions("debug", "/doc/out.log", true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.docLog = c.doc;
    Engine& e = make(s, {}, c.logFile);
    ASSERT_TRUE(e.Start("x"));
    // These are the log options the fake received for its first creation.
    const LogOptions got = fake().Logs().at(0);
    EXPECT_EQ(got.disabled, c.want.disabled);
    EXPECT_EQ(got.level, c.want.level);
    EXPECT_EQ(got.output, c.want.output);
    EXPECT_EQ(got.timestamp, c.want.timestamp);
    EXPECT_EQ(got.disableColor, c.want.disableColor);
  }
}

// Start unlinks the log file before creating the instance, so the tail shows only the current run.
// Before any start there is no file, and Log returns empty.
TEST_F(EngineTest, EveryStartBeginsANewLog) {
  const std::string logFile = dir_ + "/vpn.log";
  Engine& e = make({}, {}, logFile);
  EXPECT_EQ(e.Log(8192), "");
  ASSERT_TRUE(e.Start("a"));
  EXPECT_EQ(e.Log(8192), "run 1\n");
  ASSERT_TRUE(e.Start("b"));
  EXPECT_EQ(e.Log(8192), "run 2\n");
}

// Log seeks to size minus n when the file is longer than n, so 10000 bytes read with n 8192 give
// the last 8192. A size equal to n reads the whole file. With n 0 it seeks to the end and reads
// nothing; a negative n or a missing file returns empty before reading.
TEST(EngineLogTest, TailIsCutByBytes) {
  char tmpl[] = "/tmp/engine-log-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string big;
  // Appending digits 0 to 9 in turn stops at exactly 10000 bytes, so the tail offset is 10000 -
  // 8192 = 1808.
  for (int i = 0; big.size() < 10000; ++i) big += std::to_string(i % 10);
  const std::string small = big.substr(0, 100);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::int64_t n;
    std::string want;
  } cases[] = {
      {"short log whole", small, 8192, small},
      {"long log tail", big, 8192, big.substr(10000 - 8192)},
      {"exact size", small, 100, small},
      {"zero bytes", small, 0, ""},
      {"negative", small, -5, ""},
      {"no file", std::nullopt, 8192, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/vpn.log";
    std::filesystem::remove(path);
    if (c.content) std::ofstream(path) << *c.content;
    EXPECT_EQ(Engine(path, onPlatform(std::make_shared<FakePlatform>())).Log(c.n), c.want);
  }
  std::ofstream(dir + "/vpn.log") << small;
  // With an empty log file name Log returns empty, even though a file exists in the directory.
  EXPECT_EQ(Engine("", onPlatform(std::make_shared<FakePlatform>())).Log(8192), "");
  std::filesystem::remove_all(dir);
}

// friendly checks rewords in table order and stops at the first needle found. The third text
// matches both "permission denied" and "Access is denied", and the Windows entry comes first, so
// it wins. A reworded error is new and has no cause; an unmatched one comes back as the same
// error.
TEST(FriendlyTest, RewordsPermissionFailuresByTheFirstMatchingNeedle) {
  const std::string admin = "The VPN needs administrator rights. Start Calvimere VPN as administrator.";
  const std::string windows = "Windows did not allow the VPN adapter. Start Calvimere VPN as administrator.";
  struct Case {
    std::string text;
    std::string want;  // empty: unchanged
  } cases[] = {
      {"create tun device calv0: OPERATION not Permitted", admin + " (create tun device calv0: OPERATION not Permitted)"},
      {"open /dev/net/tun: permission denied", admin + " (open /dev/net/tun: permission denied)"},
      {"permission denied; Access is denied", windows + " (permission denied; Access is denied)"},
      {"access IS DENIED", windows + " (access IS DENIED)"},
      {"no such file or directory", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const base::Error cause = base::Error::New(c.text);
    const base::Error got = friendly(cause);
    if (c.want.empty()) {
      EXPECT_TRUE(got.Is(cause));
    } else {
      EXPECT_EQ(got.text(), c.want);
      EXPECT_EQ(got.cause(), nullptr);
    }
  }
}

// An empty needle is found in any string, the empty string included.
TEST(ContainsFoldTest, FoldsOnlyAsciiCapitals) {
  struct Case {
    std::string_view s, needle;
    bool want;
  } cases[] = {
      {"", "", true},
      {"abc", "", true},
      {"", "a", false},
      {"Operation Not Permitted", "operation not permitted", true},
      {"xxABCxx", "abc", true},
      {"ab", "abc", false},
      {"\xc3\x80" "B", "\xc3\xa0" "b", false},  // À does not fold to à
      {"\xc3\x80" "B", "\xc3\x80" "b", true},
      {"[", "{", false},  // bytes next to the letters are not folded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(containsFold(c.s, c.needle), c.want) << "\"" << c.s << "\" / \"" << c.needle << "\"";
  }
}

// Four writers start and stop at random while two readers poll the status. Because mu_ serializes
// Start and Stop, a reader must only ever see one of the four values. MostLive at most 1 shows
// each restart closed the old instance before creating the next.
TEST(EngineConcurrencyTest, StartStopAndStatusFromSeveralThreads) {
  auto platform = std::make_shared<FakePlatform>();
  {
    Engine e("", onPlatform(platform));
    auto rec = std::make_shared<Recorder>();
    e.SetOnStatus(rec->Callback());
    std::atomic<bool> stop{false};
    std::atomic<int> badStatus{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
      readers.emplace_back([&] {
        while (!stop) {
          const Status s = e.status();
          if (s != statusStopped && s != statusStarting && s != statusStarted && s != statusStopping) ++badStatus;
        }
      });
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&e, t] {
        // Each writer seeds with its own index, so the start and stop sequences repeat from run to
        // run.
        std::mt19937 rng(static_cast<unsigned>(t));
        for (int i = 0; i < 40; ++i) {
          if (rng() % 2 == 0) {
            EXPECT_TRUE(e.Start("doc"));
          } else {
            e.Stop();
          }
          (void)e.Log(100);
        }
      });
    }
    for (auto& w : writers) w.join();
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(badStatus.load(), 0);
    // Once every writer has joined, no Start or Stop is in progress. "starting" and "stopping"
    // only exist while one runs, so the status must be "started" or "stopped".
    const Status last = e.status();
    ASSERT_TRUE(last == statusStarted || last == statusStopped) << last;
    platform->ReleaseAndDrain();
    EXPECT_EQ(platform->Live(), last == statusStarted ? 1 : 0);
    EXPECT_LE(platform->MostLive(), 1);
  }
  // The engine's destructor ran Stop when the block ended, so no instance may remain live.
  platform->ReleaseAndDrain();
  EXPECT_EQ(platform->Live(), 0);
}

}  // namespace
}  // namespace calvimere::engine
