// The proxy engine as `Engine` drives it: a base context, decoding a document into options, the options' log section,
// creating an instance, starting and closing it. The built-in engine (engine/builtin.h) implements it; another engine
// is slotted in through `EngineOptions::platform` without touching `Engine`.
//
//   std::shared_ptr<engine::Platform> p = std::make_shared<engine::BuiltinPlatform>();
//   base::Context ctx = p->BaseContext();
//   auto opts = p->Decode(ctx, text);                         // options, or the decoder's error
//   (*opts)->log.emplace().disableColor = true;
//   auto inst = p->Create(ctx.WithCancel(), std::move(*opts));
//   if (auto r = (*inst)->Start(); !r) ...;  (*inst)->Close();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace calvimere::engine {

// The log section of the options, the one part that `Engine` adjusts between decoding and creation.
struct LogOptions {
  bool disabled = false;
  std::string level;          // as the document writes it; empty: the engine's default
  std::string output;         // file the engine writes its log lines to; empty: standard error
  bool timestamp = false;
  bool disableColor = false;
};

// Decoded options. Each engine derives its own type holding the rest of the document; `Engine` touches only `log`.
class Options {
 public:
  virtual ~Options() = default;
  std::optional<LogOptions> log;  // none when the document has no log section
};

// One engine instance, made by Platform::Create.
class Instance {
 public:
  virtual ~Instance() = default;
  // Blocks until the tunnel is up or has failed.
  virtual base::Result<void> Start() = 0;
  // Blocks until the instance has released the tunnel. Safe before Start, after it, and from another thread while
  // Start still runs (a start that ends after Close fails and holds nothing).
  virtual void Close() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // The base context of one start, under which decoding runs and from which the instance's context is made. The
  // engine's type registries and its reporter of deprecated options belong to the platform. Built afresh per start.
  virtual base::Context BaseContext() = 0;
  // Decodes the document with the engine's own reader; malformed text or a type the engine does not know is an error.
  virtual base::Result<std::unique_ptr<Options>> Decode(const base::Context& ctx, std::string_view config) = 0;
  // Creates an instance that lives under `ctx` (cancelled once the instance is given up); fails for options that
  // the engine refuses.
  virtual base::Result<std::shared_ptr<Instance>> Create(const base::Context& ctx,
                                                         std::unique_ptr<Options> options) = 0;
};

}  // namespace calvimere::engine
