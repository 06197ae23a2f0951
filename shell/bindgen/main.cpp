// Writes the page's bindings of the binding table linked into this program into the folder given as its argument.
#include <cstdio>

#include "shell/bindgen.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
    return 2;
  }
  auto done = calvimere::shell::WriteBindings(calvimere::shell::BindingDescription(), argv[1]);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().text().c_str());
    return 1;
  }
  return 0;
}
