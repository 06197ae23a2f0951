// Envelopes and decrypted payloads of the server list. The first byte chooses: even, the rest is an envelope text,
// opened as it stands and again with its data signed by the fixed test key, so that every step after the signature
// is reached too (data too short for a tag, a wrong tag, the payload); odd, the rest is a payload that the fixed key
// seals and signs, so the payload reader is reached.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "core/serverlist/envelope.h"
#include "core/serverlist/serverlist.h"
#include "core/serverlist/serverlist_plain.h"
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
  const auto got = core::readEnvelopeText(text);
  const auto want = core::readEnvelopeTextPlain(text);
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
    const auto parts = core::readEnvelopeText(rest);
    const auto sealed = parts ? base::DecodeBase64(parts->data) : std::nullopt;
    if (sealed) {
      const auto resigned = core::OpenServerList(
          testing::EnvelopeMaker::Compose(parts->data, base::EncodeBase64(maker.Sign(*sealed))), maker.PublicKey(),
          maker.Key());
      // The signature only decides whether the data is opened: what opened with its own opens the same with this one.
      if (list) check(resigned == list);
      if (resigned) checkList(*resigned);
    }
  } else {
    list = core::OpenServerList(maker.Envelope(rest), maker.PublicKey(), maker.Key());
    check(list == core::readServerListPayload(rest));
    // The simdjson reading answers as the plain reader on every payload.
    check(list == core::readServerListPayloadPlain(rest));
  }
  if (list) checkList(*list);
  return 0;
}
