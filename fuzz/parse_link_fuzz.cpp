// Parses any bytes as a share link: nothing may crash or throw, a refusal always carries its detail, and an accepted
// entry keeps the promises its users rely on (a name, a port in range, a fresh id) and yields a valid engine document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/config/config.h"
#include "core/links/servers.h"
#include "core/links/sharelink.h"

using namespace calvimere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  auto e = core::ParseLink(link, core::TierPaid, "");
  if (!e) {
    const auto* detail = e.error().As<core::InvalidLinkError>();
    if (detail == nullptr || detail->Error() != e.error().text()) std::abort();
    return 0;
  }
  if (e->Name.empty() || e->Host.empty() || e->Port < 1 || e->Port > 65535 || e->ID.size() != 36) std::abort();
  if (core::ServerEntryFromJSON(core::ServerEntryToJSON(*e)) != *e) std::abort();
  (void)base::json::Write(core::ServerEntryToJSON(*e));
  (void)core::endpointFor(*e);

  core::ConfigInput in;
  in.Servers = {core::WithCode(*e, "ABCDEFGHJKMN"), *e};
  in.Mode = std::string(core::ModeBlockedOnly);
  in.RuleSetDir = "/r";
  in.CachePath = "/c";
  in.AlwaysVPN = {e->Name};
  auto doc = core::BuildConfig(in);
  if (!doc || !base::json::Parse(*doc)) std::abort();
  return 0;
}
