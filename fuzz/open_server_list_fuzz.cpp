// Envelopes and decrypted payloads of the server list. The first byte chooses: even, the rest is an envelope text;
// odd, the rest is a payload that a fixed test key seals and signs, so the payload reader is reached.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "core/envelope.h"
#include "core/serverlist.h"
#include "testing/envelope.h"

namespace {

using namespace calvimere;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkList(const core::ServerListData& list) {
  check(!list.Links.empty());
  for (const auto& a : list.API) {
    check(a.URL.rfind("https://", 0) == 0 && a.URL.back() != '/');
  }
  // Cleaned lists are fixed points of their cleaning.
  check(core::cleanDomains(list.Routing.VPNDomains) == list.Routing.VPNDomains);
  check(core::cleanDomains(list.Routing.DirectDomains) == list.Routing.DirectDomains);
  check(core::cleanCIDRs(list.Routing.VPNIPs) == list.Routing.VPNIPs);
  check(core::cleanAppConfig(list.Config) == list.Config);
}

// The envelope reader must agree with the plain typed reader on every text.
void checkEnvelopeReader(std::string_view text) {
  const auto got = core::readEnvelope(text);
  std::optional<core::EnvelopeParts> want;
  if (auto doc = base::json::Parse(text); doc && doc->is_object()) {
    core::EnvelopeParts p;
    base::json::Fields f(*doc);
    f.Text("data", p.data).Text("sig", p.sig);
    if (f.ok()) want = std::move(p);
  }
  check(got.has_value() == want.has_value());
  if (got) check(got->data == want->data && got->sig == want->sig);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const testing::EnvelopeMaker maker = testing::EnvelopeMaker::Fixed();
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<core::ServerListData> list;
  if (data[0] % 2 == 0) {
    checkEnvelopeReader(rest);
    list = core::OpenServerList(rest, maker.PublicKey(), maker.Key());
  } else {
    list = core::OpenServerList(maker.Envelope(rest), maker.PublicKey(), maker.Key());
    check(list == core::readServerListPayload(rest));
  }
  if (list) checkList(*list);
  return 0;
}
