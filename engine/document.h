// The built-in engine's strict reading of a configuration document: exactly the types and keys that the configuration
// builder writes, each with its kind of value. It keeps what creation checks and what a start needs.
//
//   auto doc = engine::DecodeDocument(text);   // "decode config: outbounds[2]: unknown outbound type \"x\""
//   if (!doc) return doc.error();
//   if (auto r = engine::CheckTags(*doc); !r) return r.error();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/platform.h"
#include "engine/taglist.h"
#include "engine/values.h"

namespace calvimere::engine {

struct TunInbound {
  std::string tag;
  TagList addresses;          // prefixes as written, e.g. "172.19.0.1/30"
  std::string interfaceName;  // empty: the kernel picks one
};

struct RuleSetFile {
  std::string tag;
  std::string path;  // the rule set's initial file
};

struct Document {
  std::optional<LogOptions> log;  // `output` stays empty: an output that the document names is never opened
  std::string logOutput;          // that output, kept only to say that it is ignored
  std::vector<TunInbound> inbounds;
  // Tags by kind in document order, duplicates included (CheckTags refuses them). Endpoints count as outbounds and as
  // inbounds.
  TagList outboundTags;
  TagList inboundTags;
  TagList dnsServerTags;
  TagList ruleSetTags;
  TagReferences references;
  std::vector<RuleSetFile> ruleSetFiles;
  std::optional<std::string> cachePath;  // set when the cache file is enabled with a path
  // For creation to judge (CheckValues): the first value in the document that it refuses, if any; the others are
  // never looked at again.
  std::vector<CheckedValue> values;
};

// Malformed JSON gives the JSON reader's error with its position; a key, a type or a value outside the vocabulary is
// an error naming it and where it stands. Of several faults the JSON text's comes first; within one object a type,
// then a key (unknown or repeated), then a value, then what its end finds; among equals the first in the document.
base::Result<Document> DecodeDocument(std::string_view text);

// Every tag unique within its kind, and every tag the document names present.
base::Result<void> CheckTags(const Document& doc);

}  // namespace calvimere::engine
