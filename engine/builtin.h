// The built-in engine: reads the configuration document strictly, checks the tags and files it names, writes its own
// log, and on start opens a real TUN device with the inbound's IPv4 address and brings it up. It carries no traffic.
// `Engine` uses it when no other platform is given; the helper passes the desktop user's id as the allowed owner.
//
//   engine::BuiltinOptions builtin;
//   builtin.owner = ownerUid;
//   engine::EngineOptions opts;
//   opts.platform = std::make_shared<engine::BuiltinPlatform>(builtin);
//   engine::Engine e("/var/log/calvimere-vpn/vpn.log", opts);
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "engine/platform.h"
#include "engine/ruleset.h"

namespace calvimere::engine {

struct BuiltinOptions {
  // Owner of the folders from which rule-set files and the cache file may be used; none: root or the effective user.
  std::optional<uid_t> owner;
  // The TUN clone device.
  std::string tunPath = "/dev/net/tun";
  // How much of a rule-set file is read: its size, its body's, the nesting of its rules.
  RuleSetLimits ruleSetLimits;
};

class BuiltinPlatform final : public Platform {
 public:
  explicit BuiltinPlatform(BuiltinOptions opts = {});

  base::Context BaseContext() override;
  // "decode config: ..." for malformed JSON (with the reader's position) and for anything outside the vocabulary.
  base::Result<std::unique_ptr<Options>> Decode(const base::Context& ctx, std::string_view config) override;
  // Refuses duplicate or missing tags, values that the engine refuses (CheckValues), rule-set files that are missing,
  // not regular files or not read whole by the rule-set reader, and rule-set or cache files outside a folder of the
  // allowed owner. Opens the log output that `options->log` names; an output named by the document itself is never
  // opened.
  base::Result<std::shared_ptr<Instance>> Create(const base::Context& ctx, std::unique_ptr<Options> options) override;

 private:
  BuiltinOptions opts_;
};

}  // namespace calvimere::engine
