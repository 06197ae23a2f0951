/*
 * Gives the fixed rule-set names and the default AppConfig, each built once as a function-local
 * static; the other helpers return a copy, an empty value or false.
 */
#include "core/remoteconfig.h"

namespace calvimere::core {

AppConfig AppConfig::WithDefaults() const { return *this; }

const std::vector<std::string>& ruleSetNames() {
  // Built on first call; the reference stays valid for the program's life.
  static const std::vector<std::string> names = {"geosite-gfw", "geoip-telegram", "geoip-google",
                                                 "geosite-geolocation-cn", "geoip-cn"};
  return names;
}

const AppConfig& defaultAppConfig() {
  static const AppConfig cfg;
  return cfg;
}

AppConfig cleanAppConfig(const AppConfig&) { return {}; }
bool readAppConfig(const base::json::Value&, AppConfig&) { return false; }
std::string webURL(std::string_view) { return {}; }
std::string httpsURL(std::string_view) { return {}; }
std::string ipAddress(std::string_view) { return {}; }
std::string supportAddress(std::string_view) { return {}; }

}  // namespace calvimere::core
