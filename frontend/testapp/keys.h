// Key presses for the test program's window, made in the toolkit as the keyboard's are, so the page handles them as
// it handles the user's (Tab moves the focus, Enter presses the focused button):
//
//   PressKeys({"Tab", "shift+Tab", "Return"});   // from any thread; carried out on the main thread
//   PointerAt(120, 300, true);                   // a click there
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace calvimere::frontend::testapp {

// Presses and releases each key in turn (a key name of the toolkit, optionally "shift+" before it).
void PressKeys(std::vector<std::string> keys);

// Moves the pointer to `x`, `y` of the window and, when `click`, presses and releases its first button there: events
// of the seat's pointer made in the toolkit, so tests that share the display do not share one pointer.
void PointerAt(int x, int y, bool click);

// Writes what the web view shows to the PNG file `file`, drawn by the view itself, so windows of other tests that
// cover it on the shared display do not show; then calls `done` with whether it was written.
void Snapshot(std::string file, std::function<void(bool)> done);

// Calls `done` with whether a tooltip window of the program is shown.
void TooltipShown(std::function<void(bool)> done);

}  // namespace calvimere::frontend::testapp
