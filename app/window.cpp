// The production ends of App's seams: the shell's window and the platform's desktop functions.
#include <string>
#include <utility>

#include "app/app.h"
#include "base/path.h"
#include "base/process.h"
#include "platform/platform.h"
#include "platform/update.h"

namespace calvimere::app {

namespace {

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

std::shared_ptr<WindowContext> ShellWindow(shell::Window w) { return std::make_shared<shellWindow>(std::move(w)); }

Desktop SystemDesktop() {
  return {
      .cleanupOldVersion = [] { return platform::CleanupOldVersion(); },
      .notify = [](const std::string& title, const std::string& body) { platform::Notify(title, body); },
      .isAdmin = [] { return platform::IsAdmin(); },
      .portable = [] { return platform::Portable(); },
      .startsWithComputer = [] { return platform::StartsWithComputer(); },
      .setStartWithComputer = [](bool on) { return platform::SetStartWithComputer(on); },
      .openURL = [](const std::string& address) { return platform::OpenURL(address); },
      .runningPrograms = [] { return platform::RunningPrograms(); },
      .programBaseName =
          [] {
            auto self = base::ExecutablePath();
            return self ? base::BaseName(*self) : std::string();
          },
      .updateDownloadPath = [] { return platform::UpdateDownloadPath(); },
      .replaceAndRestart = [](const std::string& file,
                              const std::vector<std::string>& args) { return platform::ReplaceAndRestart(file, args); },
  };
}

}  // namespace calvimere::app
