// A stand-in for the program object behind the real screens: every bound method of the desktop program under the
// same name and argument kinds, answering what the test scripted and printing a line for each call.
//
//   auto app = std::make_shared<frontend::testapp::FakeApp>();
//   app->Command(json::parse(R"({"op":"answer","method":"Connect","error":"out_of_plan"})"));
//   options.bound = frontend::testapp::FakeBindings().Bind(app);
//
// Output lines: "call [method, args...]" for each call, "report ID VALUE" for each answer of the page's driver.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "shell/bindings.h"
#include "shell/shell.h"

namespace calvimere::frontend::testapp {

using json = base::json::Value;

// One scripted answer: a value, or a rejection with `error`; `hold` keeps the call waiting for a "release".
struct Answer {
  json value;
  std::optional<std::string> error;
  bool hold = false;
};

class FakeApp {
 public:
  // Bound, as the desktop program binds them.
  base::Result<json> View();
  base::Result<json> SignUp(std::string email, std::string password);
  base::Result<json> LogIn(std::string email, std::string password, bool replaceOldest);
  base::Result<std::string> CheckApproval();
  base::Result<json> LogOut();
  base::Result<void> Connect();
  void Disconnect();
  void Select(std::string id);
  void SetAllForeign(bool on);
  base::Result<void> RefreshServers();
  base::Result<json> Apps();
  void SetApp(std::string name, std::string choice);
  base::Result<void> SetAutoConnect(bool on);
  base::Result<json> Usage();
  base::Result<json> Pings();
  base::Result<void> SendSupport(std::string message, bool attach);
  base::Result<json> Inbox();
  void MarkAllRead();
  void Open(std::string target);
  void ShopEmail(std::string email);
  base::Result<void> StartUpdate();
  // Bound for the page's test driver only.
  void TestReport(std::string id, json value);

  // One command of the test (see testapp/main.cpp); answers false for an unknown one.
  bool Command(const json& command);
  void SetWindow(shell::Window w);
  // Asks the window to close, once it exists.
  void Quit();

 private:
  // Records the call and answers it: the next queued answer, else the method's default.
  Answer take(const std::string& method, json args);
  base::Result<void> none(const std::string& method, json args);

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<json> view_;  // what View and LogOut answer unless scripted
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, int> released_;
  shell::Window window_;
};

shell::Bindings<FakeApp> FakeBindings();

// One line on standard output, written whole.
void Print(const std::string& line);

}  // namespace calvimere::frontend::testapp
