// Writes the seeds of real size that are too large to keep in the source tree: a server list of the size the service
// sends (bench/full_list.h's), as a payload and as a signed envelope, and a VPN Gate table of about 1 MiB made of
// the rows of the kept seed "table_real" with their host, address and country varied.
//
//   real_size_seeds OUT-DIR KEPT-SEEDS-DIR    (writes OUT-DIR/<target>/<seed>)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "bench/full_list.h"
#include "testing/envelope.h"

namespace {

namespace fs = std::filesystem;
using namespace calvimere;

bool write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The kept table's rows again and again until the table is `target` bytes long, each with a host name, an address
// (also in its profile's "remote" line) and a country of its own.
std::string vpnGateTable(const std::string& kept, std::size_t target) {
  std::vector<std::string> head, rows;
  std::istringstream in(kept);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line == "*") continue;
    (line[0] == '*' || line[0] == '#' ? head : rows).push_back(line);
  }
  if (rows.empty()) return {};
  static constexpr std::string_view countries[][2] = {
      {"JP", "Japan"}, {"KR", "Korea Republic of"}, {"US", "United States"}, {"TH", "Thailand"},
      {"VN", "Viet Nam"}, {"RU", "Russian Federation"}, {"DE", "Germany"}, {"FR", "France"},
      {"GB", "United Kingdom"}, {"CA", "Canada"}, {"IN", "India"}, {"ID", "Indonesia"}};
  std::string table;
  for (const std::string& h : head) table += h + "\r\n";
  for (std::size_t i = 0; table.size() < target; ++i) {
    std::vector<std::string> f = split(rows[i % rows.size()], ',');
    if (f.size() < 15) return {};
    const std::string address = "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    auto profile = base::DecodeBase64(f.back());
    if (!profile) return {};
    const std::size_t remote = profile->find("remote " + f[1] + " ");
    if (remote != std::string::npos) profile->replace(remote + 7, f[1].size(), address);
    const auto& country = countries[i % std::size(countries)];
    f[0] = "public-vpn-" + std::to_string(1000 + i);
    f[1] = address;
    f[5] = country[1];
    f[6] = country[0];
    f.back() = base::EncodeBase64(*profile);
    std::string row;
    for (const std::string& field : f) row += (row.empty() ? "" : ",") + field;
    table += row + "\r\n";
  }
  return table + "*\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: real_size_seeds OUT-DIR KEPT-SEEDS-DIR\n", stderr);
    return 2;
  }
  const fs::path out = argv[1], kept = argv[2];
  // The server-list target's first byte chooses: odd, the rest is a payload; even, an envelope.
  const std::string payload = bench::fullPayload();
  const testing::EnvelopeMaker maker = testing::EnvelopeMaker::Fixed();
  std::ifstream keptTable(kept / "vpngate_fuzz" / "table_real", std::ios::binary);
  const std::string table = vpnGateTable(std::string(std::istreambuf_iterator<char>(keptTable), {}), 1 << 20);
  if (table.empty()) {
    std::fputs("real_size_seeds: the kept table_real seed is missing or has no usable row\n", stderr);
    return 1;
  }
  const bool ok = write(out / "open_server_list_fuzz" / "payload_full_size", "\x01" + payload) &&
                  write(out / "open_server_list_fuzz" / "envelope_full_size",
                        std::string(1, '\0') + bench::envelopeOf(maker, payload)) &&
                  write(out / "vpngate_fuzz" / "table_full_size", table);
  if (!ok) std::fputs("real_size_seeds: cannot write the seeds\n", stderr);
  return ok ? 0 : 1;
}
