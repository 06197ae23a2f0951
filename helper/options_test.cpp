/*
 * Checks that a default-made Options holds the production values, one field per table row.
 * Durations are compared as millisecond counts and the test hooks as "set" or "empty", so texts,
 * counts, durations and hooks all fit one table of strings.
 */
#include "helper/options.h"

#include <gtest/gtest.h>

#include <string>

namespace calvimere::helper {
namespace {


TEST(OptionsTest, ProductionValues) {
  const Options o;
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // duration_cast truncates toward zero, which is exact for these whole-millisecond defaults: 10
  // seconds gives "10000".
  auto ms = [](Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  const Case cases[] = {
      {"socketPath", o.socketPath, "/run/calvimere-vpn.sock"},
      {"logDir", o.logDir, "/var/log/calvimere-vpn"},
      {"watchdogTick", ms(o.watchdogTick), "10000"},
      {"idleLimit", ms(o.idleLimit), "60000"},
      {"acceptRetryPause", ms(o.acceptRetryPause), "100"},
      {"maxUnreadConnections", std::to_string(o.maxUnreadConnections), "64"},
      {"answerLimit", ms(o.answerLimit), "5000"},
      {"test.startThread", o.test.startThread ? "set" : "empty", "empty"},
      {"test.polled", o.test.polled ? "set" : "empty", "empty"},
      {"test.now", o.test.now ? "set" : "empty", "empty"},
      {"connectLimit", ms(o.connectLimit), "3000"},
      {"pollInterval", ms(o.pollInterval), "3000"},
      {"statusLimit", ms(o.statusLimit), "5000"},
      {"startLimit", ms(o.startLimit), "120000"},
      {"stopLimit", ms(o.stopLimit), "30000"},
      {"logLimit", ms(o.logLimit), "5000"},
      {"versionLimit", ms(o.versionLimit), "5000"},
      {"installedVersionLimit", ms(o.installedVersionLimit), "3000"},
      {"installedRetryPause", ms(o.installedRetryPause), "500"},
      {"installedWait", ms(o.installedWait), "20000"},
      {"programPath", o.programPath, "/usr/local/lib/calvimere-vpn/calvimere-vpn-helper"},
      {"unitDir", o.unitDir, "/etc/systemd/system"},
      {"selfPath", o.selfPath, ""},
  };
  // The row's name is streamed into the failure, so a wrong default names its field.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace calvimere::helper
