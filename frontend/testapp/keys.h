// Key presses for the test program's window, made in the toolkit as the keyboard's are, so the page handles them as
// it handles the user's (Tab moves the focus, Enter presses the focused button):
//
//   PressKeys({"Tab", "shift+Tab", "Return"});   // from any thread; carried out on the main thread
#pragma once

#include <string>
#include <vector>

namespace calvimere::frontend::testapp {

// Presses and releases each key in turn (a key name of the toolkit, optionally "shift+" before it).
void PressKeys(std::vector<std::string> keys);

}  // namespace calvimere::frontend::testapp
