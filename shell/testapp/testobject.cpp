/*
 * Carries out the bound test object's calls and builds the "App" binding table the page calls
 * through. Emit, Ask and Quit reach the window through the handle SetWindow stored, read under the
 * object's mutex, so the start-up hook has to store it before the page uses them. Print keeps
 * output lines whole across worker threads.
 */
#include "shell/testapp/testobject.h"

#include <unistd.h>

namespace calvimere::shell::testapp {

void Print(const std::string& line) {
  // One lock for every caller, so lines from concurrent calls never interleave; each line and its
  // newline go out in a single write.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

base::Result<Greeting> TestObject::Greet(std::string name, bool loud) {
  if (name.empty()) return base::Error::New("no name given");
  // The length counts bytes, not letters: a name of "Zoë" in UTF-8 gives 4.
  Greeting g{(loud ? "HELLO, " : "hello, ") + name, static_cast<std::int64_t>(name.size()), std::nullopt};
  if (loud) g.note = "loud";
  return g;
}

void TestObject::Emit(std::int64_t n) {
  Window w = window();
  for (std::int64_t i = 0; i < n; ++i) w.Emit("tick", i);
  // This text carries a script end tag, U+2028 and a lone 0xff byte, all of which need care on
  // their way into a page.
  w.Emit("tick-text", "</script>\u2028\xff end");
}

base::Result<std::string> TestObject::Ask() {
  return window().Ask({.title = "Shell Test",
                       .message = "Quit now?\n\nChoose Later to wait.",
                       .buttons = {"Yes", "No", "Later"},
                       .defaultButton = "Later",
                       .cancelButton = "No"});
}

void TestObject::Quit() { window().Quit(); }

void TestObject::Report(std::string key, base::json::Value value) {
  Print("report " + key + " " + base::json::Write(value));
}

void TestObject::SetWindow(Window w) {
  std::lock_guard lock(mu_);
  window_ = std::move(w);
}

// Before SetWindow this is a default Window: its Emit does nothing and its Ask answers "no
// window".
Window TestObject::window() {
  std::lock_guard lock(mu_);
  return window_;
}

Bindings<TestObject> TestBindings() {
  Bindings<TestObject> b("App");
  b.Method("Config", &TestObject::Config)
      .Method("Add", &TestObject::Add)
      .Method("Fail", &TestObject::Fail)
      .Method("Echo", &TestObject::Echo)
      .Method("Greet", &TestObject::Greet)
      .Method("Emit", &TestObject::Emit)
      .Method("Ask", &TestObject::Ask)
      .Method("Quit", &TestObject::Quit)
      .Method("Report", &TestObject::Report)
      .Record(Record("Greeting").Field<std::string>("text").Field<std::int64_t>("length").Omittable<std::string>(
          "note"));
  return b;
}

}  // namespace calvimere::shell::testapp
