/*
 * Implements the built-in engine platform. Decode parses the configuration text into a document
 * held in BuiltinOptionsDoc. Create checks that document (tags, values, each rule-set file read in
 * full, the cache file's owner), opens the engine log and returns a BuiltinInstance holding the
 * document's TUN inbounds. Under one mutex, Start opens and brings up one device per inbound and
 * Close drops the devices and the log.
 */
#include "engine/builtin.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/text.h"
#include "engine/document.h"
#include "engine/enginelog.h"
#include "engine/ownedfile.h"
#include "engine/ruleset.h"
#include "engine/tun.h"

namespace calvimere::engine {
namespace {

// Carries the decoded document with the base Options so that Create can recover it through
// dynamic_cast.
class BuiltinOptionsDoc final : public Options {
 public:
  Document doc;
};

class BuiltinInstance final : public Instance {
 public:
  BuiltinInstance(base::Context ctx, std::vector<TunInbound> inbounds, std::unique_ptr<EngineLog> log,
                  std::string tunPath)
      : ctx_(std::move(ctx)), inbounds_(std::move(inbounds)), log_(std::move(log)), tunPath_(std::move(tunPath)) {}

  // Start is refused after Close or when already started, and a cancelled context stops it before
  // any device opens.
  base::Result<void> Start() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Error::New("the engine instance is closed");
    if (started_) return base::Error::New("the engine instance is already started");
    if (auto err = ctx_.Err()) return *err;
    for (const TunInbound& in : inbounds_) {
      if (auto r = open(in); !r) {
        const base::Error err = base::Error::Wrap("start inbound " + base::QuoteBeginning(in.tag) + ": ", r.error());
        log_->Write(LogLevel::error, err.text());
        // Dropping the devices opened so far leaves none up after a failed start; started_ stays
        // false, so Start may be called again.
        devices_.clear();
        return err;
      }
    }
    started_ = true;
    log_->Write(LogLevel::info, "engine started");
    return base::Ok();
  }

  // Only the first call acts. A later Start returns at closed_ before touching the log reset here.
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    devices_.clear();
    if (started_) log_->Write(LogLevel::info, "engine stopped");
    log_.reset();
  }

 private:
  base::Result<void> open(const TunInbound& in) {
    auto dev = TunDevice::Open(tunPath_, in.interfaceName);
    if (!dev) return dev.error();
    std::string address;
    for (const std::string_view a : in.addresses) {
      if (IsIPv4Prefix(a)) {
        address = a;
        break;
      }
    }
    if (!address.empty()) {
      if (auto r = dev->SetIPv4(address); !r) return r;
    }
    if (auto r = dev->Up(); !r) return r;
    log_->Write(LogLevel::info, "inbound " + base::QuoteBeginning(in.tag) + ": device " + dev->name() + " up" +
                                    (address.empty() ? std::string() : " with " + address));
    // A device is kept only once it is up; on an earlier error the local dev goes out of scope
    // instead.
    devices_.push_back(std::move(*dev));
    return base::Ok();
  }

  std::mutex mu_;
  const base::Context ctx_;
  const std::vector<TunInbound> inbounds_;
  std::unique_ptr<EngineLog> log_;
  const std::string tunPath_;
  std::vector<TunDevice> devices_;
  bool started_ = false;
  bool closed_ = false;
};

// Read whole as the engine reads it, so that a file the engine would refuse fails the start here too.
base::Result<void> checkRuleSetFile(const std::string& path, const BuiltinOptions& opts) {
  // The size limit and owner check apply before any parsing, so an oversized or wrongly owned file
  // fails without being read whole.
  auto bytes = ReadOwnedFile(path, opts.owner, opts.ruleSetLimits.fileBytes);
  if (!bytes) return bytes.error();
  if (auto set = ReadRuleSet(*bytes, opts.ruleSetLimits); !set) return base::Error::Wrap(path + ": ", set.error());
  return base::Ok();
}

}  // namespace

BuiltinPlatform::BuiltinPlatform(BuiltinOptions opts) : opts_(std::move(opts)) {}

// The built-in engine resolves its types from fixed tables and has no deprecated options to report, so its base
// context is a plain background context.
base::Context BuiltinPlatform::BaseContext() { return base::Context::Background(); }

base::Result<std::unique_ptr<Options>> BuiltinPlatform::Decode(const base::Context& ctx, std::string_view config) {
  if (auto err = ctx.Err()) return *err;
  auto doc = DecodeDocument(config);
  if (!doc) return doc.error();
  auto out = std::make_unique<BuiltinOptionsDoc>();
  out->log = std::move(doc->log);
  out->doc = std::move(*doc);
  return std::unique_ptr<Options>(std::move(out));
}

base::Result<std::shared_ptr<Instance>> BuiltinPlatform::Create(const base::Context& ctx,
                                                                std::unique_ptr<Options> options) {
  if (auto err = ctx.Err()) return *err;
  // Null for options that another platform's Decode made, which Create refuses.
  auto* opts = dynamic_cast<BuiltinOptionsDoc*>(options.get());
  if (opts == nullptr) return base::Error::New("options not decoded by the built-in engine");
  const Document& doc = opts->doc;
  if (auto r = CheckTags(doc); !r) return r.error();
  if (auto r = CheckValues(doc.values); !r) return r.error();
  for (const RuleSetFile& f : doc.ruleSetFiles) {
    if (auto r = checkRuleSetFile(f.path, opts_); !r) {
      return base::Error::Wrap("rule-set " + base::QuoteBeginning(f.tag) + ": ", r.error());
    }
  }
  if (doc.cachePath) {
    if (auto r = CheckOwnedFile(*doc.cachePath, opts_.owner, false); !r) {
      return base::Error::Wrap("cache file: ", r.error());
    }
  }
  // A document without log options opens the log with default LogOptions.
  auto log = EngineLog::Open(opts->log.value_or(LogOptions{}));
  if (!log) return log.error();
  if (!doc.logOutput.empty()) {
    (*log)->Write(LogLevel::warn, "log output " + base::QuoteBeginning(doc.logOutput) + " from the configuration is not used");
  }
  // The instance gets its own copy of the inbounds, so it does not depend on options, which is
  // freed when Create returns.
  return std::shared_ptr<Instance>(
      std::make_shared<BuiltinInstance>(ctx, doc.inbounds, std::move(*log), opts_.tunPath));
}

}  // namespace calvimere::engine
