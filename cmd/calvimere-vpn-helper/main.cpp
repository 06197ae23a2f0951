// calvimere-vpn-helper: the privileged helper program. Started by the service manager as root with
// "--helper --owner UID", it runs the helper server for that user; "--version" prints the version text.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "calvimere/build_settings.h"
#include "helper/options.h"
#include "helper/server.h"

namespace {

using namespace calvimere;

int usage() {
  std::fputs("usage: --helper --owner UID\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--helper" && args[1] == "--owner") {
    const std::optional<std::int64_t> owner = base::ParseInt(args[2]);
    // An id outside the range of user ids would leave the socket with root or write a unit that fails forever.
    if (!owner || !helper::checkOwner(*owner)) return usage();
    if (auto r = helper::Serve(build::versionText, *owner); !r) {
      std::fprintf(stderr, "helper: %s\n", r.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    const std::string line = std::string(build::versionText) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
  }
  return usage();
}
