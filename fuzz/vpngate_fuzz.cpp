// The VPN Gate table reader and the catalog file take whatever the network and the disk hold: they must never
// crash, every row kept must be usable, and a catalog made from the rows (or read from the bytes) must write and read
// back unchanged (invalid UTF-8 is replaced once, on the first write).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/links/vpngate.h"

namespace {

// What the store reads back from its own file, it writes and reads back unchanged.
void checkStable(const calvimere::core::Catalog& c) {
  using namespace calvimere::core;
  const Catalog read = decodeCatalog(encodeCatalog(c));
  if (decodeCatalog(encodeCatalog(read)) != read) __builtin_trap();
  if (read.Countries.size() != c.Countries.size() || read.UpdatedAt != c.UpdatedAt) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace calvimere::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The program's own line limit: a row with a real-size profile is several kilobytes long.
  const std::vector<vpnGateServer> servers = parseVPNGate(text, vpnGateMaxLine);
  ConnectTimes times;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const vpnGateServer& s = servers[i];
    if (s.ca.empty() || s.cert.empty() || s.key.empty() || s.countryCode.empty()) __builtin_trap();
    if (s.remote.Network != "tcp" && s.remote.Network != "udp") __builtin_trap();
    // Some remotes answer, in an order the input decides.
    if (s.remote.Network == "tcp" && (data[i % size] & 1)) times[s.remote] = data[i % size] >> 1;
  }
  const std::vector<Country> countries = vpnGateCountries(servers, times);
  std::int64_t previous = -1;
  for (const Country& c : countries) {
    if (c.Entry.Remotes.empty() || c.Entry.Remotes.size() > 5 || c.ServerCount < 1) __builtin_trap();
    const std::int64_t rank = c.PingMs < 0 ? INT64_MAX : c.PingMs;
    if (rank < previous) __builtin_trap();
    previous = rank;
  }
  checkStable({.Countries = countries, .UpdatedAt = static_cast<std::int64_t>(size)});
  checkStable(decodeCatalog(text));
  return 0;
}
