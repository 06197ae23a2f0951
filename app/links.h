// The addresses behind the links of the screens: the support and source-code mails, the service's web pages and the
// checkout, each with its texts escaped for where they stand.
//
//   LinkFacts f{.version = "1.0.0-100", .platform = "linux", .email = "me@example.com", .config = cfg};
//   std::string mail = linkAddress("mail", f);   // "mailto:help@x?subject=Calvimere%20VPN%201.0.0-100%20..."
//   std::string shop = shopAddress(cfg, " a@b.example ");   // "https://x/checkout?email=a%40b.example"
#pragma once

#include <string>
#include <string_view>

#include "core/serverlist/remoteconfig.h"

namespace calvimere::app {

// Percent-encoding of a path segment: letters, digits and - . _ ~ $ & + : = @ stay; every other byte as %XX.
std::string escapePathSegment(std::string_view s);
// application/x-www-form-urlencoded: letters, digits and - . _ ~ stay, a blank becomes +, every other byte %XX.
std::string escapeQuery(std::string_view s);

struct LinkFacts {
  std::string version;   // the program's version text
  std::string platform;  // "linux"
  std::string email;     // the stored account's e-mail, empty when none
  core::AppConfig config;  // the remote settings with the defaults filled in
};

// The address that a target of the screens opens ("mail", "source", "shop", "devices", "privacy", "website"); empty
// for any other target and for "shop" while the shop is off.
std::string linkAddress(std::string_view target, const LinkFacts& f);
// The checkout address, with "?email=" and the escaped e-mail when the trimmed e-mail is not empty; empty while the
// shop is off.
std::string shopAddress(const core::AppConfig& config, std::string_view email);

}  // namespace calvimere::app
