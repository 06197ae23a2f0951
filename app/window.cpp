// The production end of App's window seam: the shell's window.
#include <string>
#include <utility>

#include "app/app.h"

namespace calvimere::app {

namespace {

// Forwards each WindowContext call unchanged to the shell::Window it holds by value.
class shellWindow final : public WindowContext {
 public:
  explicit shellWindow(shell::Window w) : w_(std::move(w)) {}
  void Emit(std::string_view name, const base::json::Value& value) override { w_.Emit(name, value); }
  base::Result<std::string> Ask(const shell::Question& q) override { return w_.Ask(q); }
  void Minimise() override { w_.Minimise(); }
  void Show() override { w_.Show(); }
  void Unminimise() override { w_.Unminimise(); }
  void Quit() override { w_.Quit(); }

 private:
  shell::Window w_;
};

}  // namespace

// Takes the shell window by move and hands it back as a shared WindowContext, so App code sees
// only the interface.
std::shared_ptr<WindowContext> ShellWindow(shell::Window w) { return std::make_shared<shellWindow>(std::move(w)); }

}  // namespace calvimere::app
