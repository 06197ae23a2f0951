// The App under calls that overlap, as the window shell makes them (one task per call): the Connect guard, one
// configuration handed to the tunnel at a time, and status callbacks and views during commands. Also run under
// ThreadSanitizer.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fixture_test.h"

namespace calvimere::app::test {
namespace {

namespace json = base::json;

// Runs `work` and ends the whole test program when it does not finish in time: a lock held while the view is sent
// deadlocks, and a deadlocked test would otherwise hang until the runner gives up.
void finishes(const std::function<void()>& work, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([work, done] {
    work();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) == std::future_status::timeout) {
    std::fprintf(stderr, "did not finish within %llds: a lock is held while the view is sent\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
}

// Starts `n` threads that wait for each other and then run `work(i)` at the same moment.
void atOnce(int n, const std::function<void(int)>& work) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < n) std::this_thread::yield();
      work(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

class AppConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.options.runBackground = false;
    w.core.InstallList(2, {testing::VLESSLink("127.0.0.1", "Tokyo"), testing::VLESSLink("127.0.0.2", "Berlin")});
    w.LogIn();
    w.service().Answer("GET", "/api/me", FakeReply::JSON(200, R"({"email":"me@example.com","status":"ACTIVE"})"));
    w.Make();
    w.app->startup(w.window);
  }
  AppWorld w;
};

TEST_F(AppConcurrencyTest, OfConnectsCalledAtOnceOnlyOneStartsTheTunnel) {
  constexpr int calls = 8;
  w.vpn.HoldStarts(true);
  std::atomic<int> returned{0};
  // The one that passes the guard waits in the tunnel's start; the rest return at once, without an error.
  std::thread all([&] {
    atOnce(calls, [&](int) {
      auto r = w.app->Connect();
      EXPECT_TRUE(r) << r.error().text();
      ++returned;
    });
  });
  const bool othersReturned = eventually([&] { return returned.load() == calls - 1; });
  EXPECT_TRUE(othersReturned);
  EXPECT_TRUE(w.vpn.WaitForStarts(1));
  EXPECT_TRUE(w.app->View().value().Preparing);
  w.vpn.HoldStarts(false);
  all.join();
  EXPECT_EQ(returned.load(), calls);
  EXPECT_EQ(w.vpn.Starts().size(), 1u);
  EXPECT_FALSE(w.app->View().value().Preparing);
  EXPECT_TRUE(w.State().WasConnected);
}

TEST_F(AppConcurrencyTest, ReappliesFromQuickChoicesHandOneConfigurationAtATime) {
  w.vpn.SetStatus(engine::statusStarted);
  w.vpn.StartsTake(std::chrono::milliseconds(2));
  finishes([&] {
    atOnce(6, [&](int i) {
      for (int n = 0; n < 5; ++n) {
        if (i % 2 == 0) {
          w.app->Select(n % 2 == 0 ? "own:Tokyo" : "own:Berlin");
        } else {
          w.app->SetAllForeign(n % 2 == 0);
        }
      }
    });
    w.app->SetAllForeign(true);
    w.app->Select("own:Berlin");
    w.app.reset();  // waits for every re-apply
  });
  EXPECT_EQ(w.vpn.MostStartsAtOnce(), 1);
  const std::vector<std::string> starts = w.vpn.Starts();
  ASSERT_FALSE(starts.empty());
  // The last configuration handed over carries the choices as they were last stored.
  auto latest = w.core.core().Config("");
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(starts.back(), *latest);
}

TEST_F(AppConcurrencyTest, StatusCallbacksAndViewsDuringACommandNeverWait) {
  // A page that asks for the view on every event, as the screens do after some events: with `mu` held while a view
  // is sent, this would deadlock.
  w.window->onEmit = [&] { (void)w.app->View(); };
  w.vpn.HoldStarts(true);
  std::thread connect([&] { EXPECT_TRUE(w.app->Connect()); });
  if (!w.vpn.WaitForStarts(1)) {
    w.vpn.HoldStarts(false);
    connect.join();
    FAIL() << "the connect never reached the tunnel";
  }

  // The connect holds the tunnel's start; status changes, views and other commands go on meanwhile.
  finishes([&] {
    atOnce(4, [&](int i) {
      switch (i) {
        case 0:
          w.vpn.Report(engine::statusStarting);
          break;
        case 1:
          for (int n = 0; n < 20; ++n) (void)w.app->View();
          break;
        case 2:
          w.app->SetAllForeign(true);
          break;
        default:
          EXPECT_EQ(w.app->CheckApproval(), "approved");
      }
    });
  });
  const std::vector<json::Value> views = w.window->Values("view");
  ASSERT_FALSE(views.empty());
  bool seenStarting = false;
  for (const json::Value& v : views) seenStarting |= v["status"] == "starting" && v["preparing"] == true;
  EXPECT_TRUE(seenStarting);

  w.vpn.HoldStarts(false);
  connect.join();
  w.vpn.Report(engine::statusStarted);
  EXPECT_EQ(w.window->Values("view").back()["status"], "started");
  EXPECT_EQ(w.window->Values("view").back()["preparing"], false);
}

TEST_F(AppConcurrencyTest, ChecksLogOutAndUpdatePressesOverlap) {
  w.service().Answer("GET", "/api/messages", FakeReply::JSON(200, R"({"messages":[],"latest_id":0})"));
  w.service().Answer("GET", "/api/app/latest", FakeReply::JSON(200, "{}"));
  std::atomic<int> updatesStarted{0};
  finishes([&] {
    atOnce(4, [&](int i) {
      switch (i) {
        case 0:
          w.app->checkEverything();
          break;
        case 1:
          (void)w.app->LogOut();
          break;
        default:
          // No offer and none newer: each press that runs answers the same text; none hangs.
          if (auto r = w.app->StartUpdate(); !r) {
            EXPECT_EQ(r.error().text(), "No update is available right now");
            ++updatesStarted;
          }
      }
    });
  });
  EXPECT_GE(updatesStarted.load(), 1);
  EXPECT_FALSE(w.app->View().value().Updating);
  EXPECT_FALSE(w.app->View().value().LoggedIn);
}

}  // namespace
}  // namespace calvimere::app::test
