// The cleaners of the server list and the remote settings: domains, prefixes, addresses, URLs and the support
// mailbox. Each line of the input is one entry; every cleaned value must survive its own cleaning unchanged, and the
// fast cleaners must answer as the plain rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/serverlist/remoteconfig.h"
#include "core/serverlist/routinglists_plain.h"
#include "core/serverlist/serverlist.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace calvimere::core;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= in.size();) {
    const std::size_t nl = in.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? in.size() : nl;
    lines.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }

  const auto domains = cleanDomains(lines);
  check(domains && domains->size() <= lines.size() && cleanDomains(domains) == domains);
  const auto cidrs = cleanCIDRs(lines);
  check(cidrs && cidrs->size() <= lines.size() && cleanCIDRs(cidrs) == cidrs);
  // The fast cleaners answer as the plain rules.
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  check(cleanDomainsPlain(views) == *domains && cleanCIDRsPlain(views) == *cidrs);

  for (const auto& l : lines) {
    (void)hostIsIP(l);
    const std::string web = webURL(l);
    check(webURL(web) == web);
    const std::string https = httpsURL(l);
    check(https.empty() || https == web);
    const std::string ip = ipAddress(l);
    check(ipAddress(ip) == ip);
    const std::string mail = supportAddress(l);
    check(supportAddress(mail) == mail);
  }
  return 0;
}
