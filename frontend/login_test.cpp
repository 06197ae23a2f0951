// The login and sign-up form and the waiting screen of the real page against a fake program object.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frontend/testapp/harness.h"

namespace calvimere::frontend::testing {
namespace {

// The text expected both when a scripted answer reports offline and when a call fails.
const std::string networkError = "Could not reach the Calvimere server. Check your internet and try again.";

json WaitingView() {
  // The home view with its account marked WAITING, which the tests below expect to open the
  // waiting screen.
  json v = HomeView();
  v["account"]["status"] = "WAITING";
  return v;
}

// All cases run in order on one form, which starts in sign-up mode; the mode is switched only when
// a case's mode differs from the last one's.
TEST(LoginTest, EmailAndPasswordChecks) {
  struct Case {
    const char* name;
    bool signUp;
    std::string email, password, again;
    std::string emailHelp, passwordHelp, againHelp;
    bool ready;
  };
  // Expected while an address can still become valid; wrong is expected once it cannot.
  const std::string example = "For example name@qq.com or name@gmail.com";
  const std::string wrong = "Check the e-mail address";
  // The local part is accepted up to 64 characters and refused at 65. The address of 2 + 250 + 4 =
  // 256 characters is over the 254 limit.
  const std::string longLocal(64, 'a');
  // Blanks around an address and capitals are accepted. In sign-up mode the password needs 6
  // characters and an equal, non-empty repeat; in log-in mode any non-empty password makes the
  // form ready.
  const Case cases[] = {
      {"up to the at sign", true, "ann@", "secret1", "secret1", example, "", "", false},
      {"domain without a dot", true, "ann@host", "secret1", "secret1", example, "", "", false},
      {"shortest address", true, "a@b.c", "secret1", "secret1", example, "", "", true},
      {"capitals and blanks", true, "  Ann@Example.COM ", "secret1", "secret1", example, "", "", true},
      {"two dots in a row", true, "ann@mail..com", "secret1", "secret1", wrong, "", "", false},
      {"domain starts with a dot", true, "ann@.mail.com", "secret1", "secret1", wrong, "", "", false},
      {"blank inside", true, "an n@mail.com", "secret1", "secret1", wrong, "", "", false},
      {"local part of 65", true, longLocal + "a@mail.com", "secret1", "secret1", wrong, "", "", false},
      {"local part of 64", true, longLocal + "@mail.com", "secret1", "secret1", example, "", "", true},
      {"longer than 254", true, "a@" + std::string(250, 'b') + ".com", "secret1", "secret1", wrong, "", "", false},
      {"five characters", true, "ann@mail.com", "12345", "12345", example, "At least 6 characters", "", false},
      {"repeat differs", true, "ann@mail.com", "123456", "123457", example, "", "The two passwords are not the same", false},
      {"repeat empty", true, "ann@mail.com", "123456", "", example, "", "", false},
      {"login, one character", false, "ann@mail.com", "x", "", "", "", "", true},
      {"login, no password", false, "ann@mail.com", "", "", "", "", "", false},
      {"login, bad address", false, "ann@mail..com", "x", "", wrong, "", "", false},
  };
  Screens s(LoginView());
  bool signUp = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signUp != signUp) {
      s.Click("#switchMode");
      signUp = c.signUp;
    }
    // The repeat field exists only in sign-up mode.
    if (signUp) s.Type("#password2", c.again);
    s.Type("#password", c.password);
    s.Type("#email", c.email);
    EXPECT_EQ(s.Text("#emailHelp"), c.emailHelp);
    EXPECT_EQ(s.Text("#passwordHelp"), c.passwordHelp);
    if (signUp) {
      EXPECT_EQ(s.Text("#password2Help"), c.againHelp);
    }
    // The button must be disabled exactly when the case is not ready.
    EXPECT_EQ(s.Query("#submit")["disabled"], !c.ready);
  }
}

TEST(LoginTest, FormShapeAndModes) {
  Screens s(LoginView());
  EXPECT_EQ(s.Text("h2"), "Create an account");
  // The e-mail field has the focus at first drawing.
  EXPECT_EQ(s.Query("#email")["focused"], true);
  EXPECT_EQ(s.Query("#password")["type"], "password");
  EXPECT_EQ(s.Text("#submit"), "Sign up");
  // The eye switches both password fields.
  s.Click("#showPassword");
  EXPECT_EQ(s.Query("#password")["type"], "text");
  EXPECT_EQ(s.Query("#password2")["type"], "text");
  // Shop link with the kept e-mail; the mode switch keeps the e-mail and focuses the password.
  s.Type("#email", " ann@mail.com ");
  s.Click("#buyPlan");
  // The shop receives the address without its surrounding blanks.
  EXPECT_EQ(s.WaitCall("ShopEmail"), json::array({"ann@mail.com"}));
  s.Click("#switchMode");
  EXPECT_EQ(s.Text("h2"), "Log in");
  // Log-in mode removes the repeat field, so the query finds nothing.
  EXPECT_TRUE(s.Query("#password2").is_null());
  EXPECT_EQ(s.Query("#email")["value"], "ann@mail.com");
  EXPECT_EQ(s.Query("#password")["focused"], true);
  EXPECT_EQ(s.Text("#switchMode"), "No account yet? Sign up");
  // A view while typing leaves the form alone; without the shop the link goes with the next drawing.
  s.Type("#password", "typed");
  // A view that arrives while the user types must keep the typed password; the shop link
  // disappears only with the redraw that the mode switch causes.
  s.EmitView(With(LoginView(), {{"shop", false}}));
  EXPECT_EQ(s.Query("#password")["value"], "typed");
  EXPECT_TRUE(s.Query("#buyPlan").is_object());
  s.Click("#switchMode");
  EXPECT_TRUE(s.Query("#buyPlan").is_null());
}

TEST(LoginTest, SubmitAnswers) {
  Screens s(LoginView());
  // A refusal comes back above the button, the e-mail kept and the passwords emptied.
  s.Answer("SignUp", Value({{"error", "This e-mail is already registered"}}, true));
  s.Type("#email", "  Ann@Mail.com ");
  s.Type("#password", "secret1");
  s.Type("#password2", "secret1");
  s.Click("#submit");
  // Sent without surrounding blanks but with the capitals as typed.
  EXPECT_EQ(s.WaitCall("SignUp"), json::array({"Ann@Mail.com", "secret1"}));
  // Busy: a spinner in the disabled button, the mode switch disabled.
  EXPECT_EQ(s.Query("#submit .spinner").is_object(), true);
  EXPECT_EQ(s.Query("#submit")["disabled"], true);
  EXPECT_EQ(s.Query("#switchMode")["disabled"], true);
  s.Release("SignUp");
  // The error shows only after the held answer is let through.
  EXPECT_EQ(s.Eventually([&] { return json(s.Text("#loginError")); }, "This e-mail is already registered"),
            "This e-mail is already registered");
  EXPECT_EQ(s.Query("#email")["value"], "Ann@Mail.com");
  EXPECT_EQ(s.Query("#password")["value"], "");
  EXPECT_EQ(s.Query("#switchMode")["disabled"], false);
  // A rejection reads as the offline text; Enter submits once ready.
  s.Answer("SignUp", Fail("socket closed"));
  s.Type("#password", "secret2");
  s.Type("#password2", "secret2");
  s.Key("#password2", "Enter");
  // The second SignUp call carries the new password.
  EXPECT_EQ(s.WaitCall("SignUp", 2), json::array({"Ann@Mail.com", "secret2"}));
  EXPECT_EQ(s.Eventually([&] { return json(s.Text("#loginError")); }, networkError), networkError);
  // Enter while not ready sends nothing.
  s.Type("#password", "short");
  // "short" has 5 characters, so the form is not ready and Enter sends nothing, as the count of
  // three calls below confirms.
  s.Key("#password", "Enter");
  // Success: the answered view leads on, here to the waiting screen.
  s.Answer("SignUp", Value({{"view", WaitingView()}}));
  s.Type("#password", "secret3");
  s.Type("#password2", "secret3");
  s.Click("#submit");
  EXPECT_EQ(s.Eventually([&] { return json(s.Query("#checkAgain").is_object()); }, true), true);
  // Three calls in all: the refusal, the failure and the success.
  EXPECT_EQ(s.Calls("SignUp").size(), 3u);
}

TEST(LoginTest, DevicesInUseAsksToReplaceTheOldest) {
  Screens s(LoginView());
  s.Click("#switchMode");  // log in
  s.Type("#email", "ann@mail.com");
  s.Type("#password", "pw");
  // Cancel leaves the form as it was.
  s.Answer("LogIn", Value({{"inUse", {"Pixel 7", "MacBook"}}}));
  s.Click("#submit");
  EXPECT_EQ(s.Eventually([&] { return json(s.Sheet()); }, "devicesFull"), "devicesFull");
  EXPECT_EQ(s.Text(".dialog h2"), "Your devices are all in use");
  EXPECT_EQ(s.Text("#dialogText"),
            "Your plan is already in use on: Pixel 7, MacBook. Use it on this computer instead? The other device will "
            "be signed out and stop connecting.");
  // The button keeps its log-in label while the sheet is open.
  EXPECT_EQ(s.Text("#submit"), "Log in");
  s.Click("#dialogCancel");
  EXPECT_EQ(s.Sheet(), "");
  EXPECT_EQ(s.Query("#password")["value"], "pw");
  // After Cancel the password is kept and the form is ready again.
  EXPECT_EQ(s.Query("#submit")["disabled"], false);
  // "Use on this computer" logs in again replacing the oldest device, even from the sign-up mode.
  s.Click("#switchMode");
  s.Type("#password", "secret1");
  s.Type("#password2", "secret1");
  // The in-use answer comes from SignUp, yet confirming calls LogIn with the sign-up password and
  // true as its third argument.
  s.Answer("SignUp", Value({{"inUse", {"Old phone"}}}));
  s.Answer("LogIn", Value({{"view", HomeView()}}));
  s.Click("#submit");
  EXPECT_EQ(s.Eventually([&] { return json(s.Sheet()); }, "devicesFull"), "devicesFull");
  s.Click("#dialogOK");
  EXPECT_EQ(s.WaitCall("LogIn", 2), json::array({"ann@mail.com", "secret1", true}));
  EXPECT_EQ(s.Eventually([&] { return json(s.Query("#connect").is_object()); }, true), true);
  // The first LogIn, from the log-in mode, carried "pw" and false.
  EXPECT_EQ(s.Calls("LogIn")[0], json::array({"ann@mail.com", "pw", false}));
}

TEST(LoginTest, WaitingScreen) {
  Screens s(WaitingView());
  EXPECT_EQ(s.Text("#waitText"),
            "Thanks for signing up, ann@example.com! We check new accounts by hand: once you are approved, you can "
            "connect. Buy a plan to start as soon as your payment is confirmed.");
  EXPECT_EQ(s.Text("h1"), "Calvimere VPN");
  // The waiting screen has no buttons in its top bar.
  EXPECT_TRUE(s.Query(".topbar button").is_null());
  struct Case {
    const char* name;
    Scripted answer;
    std::string note;  // "" when none is shown
  };
  // A rejected check shows the same text as the offline answer; approval shows no note.
  const Case cases[] = {
      {"still waiting", Value("waiting"), "Not approved yet. Please check again later."},
      {"offline", Value("offline"), networkError},
      {"rejected", Fail("broken"), networkError},
      {"approved", Value("approved"), ""},
  };
  // Each check must lead to one more View call, starting with the second.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.Answer("CheckApproval", c.answer);
    s.Click("#checkAgain");
    EXPECT_NE(s.WaitCall("View", 2 + n++), nullptr);  // asks for the view afterwards
    // A missing note is read as "", so the approved case compares equal to its empty note.
    std::string note = s.Eventually([&] { return json(s.Query("#waitNote").is_object() ? s.Text("#waitNote") : ""); },
                                    json(c.note)).get<std::string>();
    EXPECT_EQ(note, c.note);
  }
  // Without the shop: no sentence about buying and no button.
  s.EmitView(With(WaitingView(), {{"shop", false}}));
  EXPECT_TRUE(s.Query("#buyPlan").is_null());
  EXPECT_THAT(s.Text("#waitText"), ::testing::EndsWith("you can connect."));
  // Log out asks nothing and shows the login screen.
  s.SetView(LoginView());
  s.Click("#waitLogout");
  EXPECT_NE(s.WaitCall("LogOut"), nullptr);
  EXPECT_EQ(s.Eventually([&] { return json(s.Query("#email").is_object()); }, true), true);
  EXPECT_EQ(s.Sheet(), "");
}

}  // namespace
}  // namespace calvimere::frontend::testing
