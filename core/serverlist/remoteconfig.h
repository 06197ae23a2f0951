// The service's remote settings (`AppConfig`): web pages, support mailbox, DNS servers, test address, rule-set and
// mirror addresses and two switches. They travel inside the signed server list, are cleaned once when a list opens
// and are completed with the built-in defaults each time they are used.
//
//   AppConfig cfg = cleanAppConfig(received);       // malformed values dropped one by one
//   AppConfig use = cfg.WithDefaults();              // every empty text takes its built-in default
//   if (use.ShopOn()) openLink(use.Checkout);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace calvimere::core {

struct AppConfig {
  std::string Website;       // "website"
  std::string Privacy;       // "privacy"
  std::string Devices;       // "devices"
  std::string Checkout;      // "checkout"
  std::string SupportEmail;  // "supportEmail"
  std::string DNSRemote;     // "dnsRemote"
  std::string DNSLocal;      // "dnsLocal"
  std::string TestURL;       // "testURL"
  std::string VPNGateAPI;    // "vpnGateAPI"
  std::optional<std::map<std::string, std::string>> RuleSets;  // "ruleSets": rule-set name -> address
  std::optional<std::vector<std::string>> Mirrors;             // "mirrors": extra server-list sources
  std::optional<bool> Shop;                                    // "shop": absent counts as on
  std::optional<bool> VPNGate;                                 // "vpnGate": absent counts as on

  bool ShopOn() const { return Shop.value_or(true); }
  bool VPNGateOn() const { return VPNGate.value_or(true); }
  // A copy with every empty text field and every missing rule-set address taken from the built-in defaults; rule sets
  // outside the five built-in names are dropped; mirrors and switches are carried over.
  AppConfig WithDefaults() const;

  bool operator==(const AppConfig&) const = default;
};

// The five rule-set names that the configuration knows, in the order the defaults list them.
const std::vector<std::string>& ruleSetNames();

// The built-in remote settings (build settings).
const AppConfig& defaultAppConfig();

// A new record holding only well-formed values; a refused value becomes empty.
AppConfig cleanAppConfig(const AppConfig& in);

// Reads the "config" object of a server list with the typed rules: false when a member has the wrong JSON type (the
// whole list is then refused). Unknown members are ignored; null leaves a field empty.
bool readAppConfig(const base::json::Value& object, AppConfig& out);

// The trimmed text when it is an http or https address with a host and no user information; else "".
std::string webURL(std::string_view s);
// webURL's result when it begins with exactly "https://"; else "".
std::string httpsURL(std::string_view s);
// The canonical text of one IPv4 or IPv6 address (no zone, not IPv4-mapped); else "".
std::string ipAddress(std::string_view s);
// The address part of exactly one bare or angle-bracketed mailbox without a display name and without '?', '&', '/';
// else "".
std::string supportAddress(std::string_view s);

}  // namespace calvimere::core
