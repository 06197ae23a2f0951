// The screen choice, the home screen, the login and sign-up form and the waiting screen of the real page, run in
// the window shell under Xvfb against a fake program object.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frontend/testapp/harness.h"

namespace calvimere::frontend::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Which screen is on the page: the element that only that screen has.
std::string ScreenOf(Screens& s) {
  if (s.Query("#email").is_object()) return "login";
  if (s.Query("#checkAgain").is_object()) return "waiting";
  if (s.Query("#connect").is_object()) return "home";
  return s.Drive({{"what", "state"}})["app"] == "" ? "empty" : "other";
}

TEST(ScreensTest, ScreenChoiceFollowsTheView) {
  json waiting = HomeView();
  waiting["account"]["status"] = "WAITING";
  json waitingNoOwn = With(waiting, {{"hasOwn", false}, {"locations", json::array()}});
  struct Case {
    const char* name;
    json view;
    std::string screen;
  };
  // The login form is left alone by views while it is on the page, so it comes last.
  const Case cases[] = {
      {"active account", HomeView(), "home"},
      {"waiting for approval", waiting, "waiting"},
      {"no own servers, logged out", With(LoginView(), {{"hasOwn", false}}), "home"},
      {"no own servers, waiting account", waitingNoOwn, "home"},
      {"root on linux", With(HomeView(), {{"admin", true}}), "home"},
      {"logged out", LoginView(), "login"},
  };
  Screens s(HomeView());
  for (const auto& c : cases) {
    s.EmitView(c.view);
    EXPECT_EQ(ScreenOf(s), c.screen) << c.name;
  }
}

}  // namespace
}  // namespace calvimere::frontend::testing
