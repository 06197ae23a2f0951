#include "core/serverlist/serverlist_fast.h"

#include <simdjson.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "core/serverlist/serverlist_payload.h"

namespace calvimere::core::fast {

namespace {

namespace json = base::json;
namespace sj = simdjson::dom;

// Documents nested deeper are left to the plain reader, which alone decides on them (it refuses past 512 levels).
constexpr std::size_t depth = 64;

bool isNull(const sj::element& e) { return e.type() == sj::element_type::NULL_VALUE; }

// The root object of `text`, or nothing when simdjson refuses the text (`refused`) or the root is no object.
std::optional<sj::object> rootObject(sj::parser& parser, std::string_view text, bool padded, bool& refused) {
  refused = true;
  if (parser.allocate(text.size(), depth) != simdjson::SUCCESS) return std::nullopt;
  sj::element root;
  if (parser.parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  refused = false;
  sj::object members;
  if (root.get_object().get(members) != simdjson::SUCCESS) return std::nullopt;
  return members;
}

// The plain reader's kinds. Absent or null leaves `out` alone; a wrong kind answers false.
bool readInt(const std::optional<sj::element>& e, std::optional<std::int64_t>& out) {
  if (!e || isNull(*e)) return true;
  if (e->type() == sj::element_type::INT64) {
    out = std::int64_t(*e);
    return true;
  }
  if (e->type() == sj::element_type::UINT64) {
    const std::uint64_t u = std::uint64_t(*e);
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;  // 1.0 and 1e3 are no integers
}

bool readText(const std::optional<sj::element>& e, std::string_view& out) {
  if (!e || isNull(*e)) return true;
  return e->get_string().get(out) == simdjson::SUCCESS;
}

// A list of texts, as views into the parser's strings.
bool readTexts(const std::optional<sj::element>& e, std::optional<std::vector<std::string_view>>& out) {
  if (!e || isNull(*e)) return true;
  sj::array items;
  if (e->get_array().get(items) != simdjson::SUCCESS) return false;
  std::vector<std::string_view> texts;
  texts.reserve(items.size());
  for (sj::element item : items) {
    std::string_view t;
    if (item.get_string().get(t) != simdjson::SUCCESS) return false;
    texts.push_back(t);
  }
  out = std::move(texts);
  return true;
}

// The small members (account servers, remote settings) as the plain reader would have built them, so that its own
// field rules read them: non-negative integers unsigned, duplicate keys keeping their first place and last value.
json::Value plainValue(const sj::element& e) {
  switch (e.type()) {
    case sj::element_type::ARRAY: {
      json::Value v = json::Value::array();
      for (sj::element item : sj::array(e)) v.push_back(plainValue(item));
      return v;
    }
    case sj::element_type::OBJECT: {
      json::Value v = json::Value::object();
      for (sj::key_value_pair member : sj::object(e)) v[std::string(member.key)] = plainValue(member.value);
      return v;
    }
    case sj::element_type::INT64: {
      const std::int64_t i = std::int64_t(e);
      return i >= 0 ? json::Value(static_cast<std::uint64_t>(i)) : json::Value(i);
    }
    case sj::element_type::UINT64: return json::Value(std::uint64_t(e));
    case sj::element_type::DOUBLE: return json::Value(double(e));
    case sj::element_type::STRING: return json::Value(std::string(std::string_view(e)));
    case sj::element_type::BOOL: return json::Value(bool(e));
    case sj::element_type::NULL_VALUE: break;
  }
  return json::Value(nullptr);
}

}  // namespace

Reading<ServerListData> readPayload(std::string_view text, bool padded) {
  sj::parser parser;
  bool refused = false;
  const std::optional<sj::object> members = rootObject(parser, text, padded, refused);
  Reading<ServerListData> out{.decided = !refused, .value = std::nullopt};
  if (!members) return out;

  // Of duplicate keys the last one counts.
  std::optional<sj::element> version, links, api, routing, config;
  for (sj::key_value_pair m : *members) {
    if (m.key == "version") version = m.value;
    else if (m.key == "links") links = m.value;
    else if (m.key == "api") api = m.value;
    else if (m.key == "routing") routing = m.value;
    else if (m.key == "config") config = m.value;
  }
  payload::Members m;
  std::optional<std::int64_t> v;
  std::optional<std::vector<std::string_view>> linkTexts;
  if (!readInt(version, v) || !readTexts(links, linkTexts) || !v) return out;
  m.version = *v;
  if (linkTexts) m.links.assign(linkTexts->begin(), linkTexts->end());
  if (api && !isNull(*api) && !payload::readAPI(plainValue(*api), m.api)) return out;
  if (routing && !isNull(*routing)) {
    sj::object r;
    if (routing->get_object().get(r) != simdjson::SUCCESS) return out;
    std::optional<sj::element> vpnDomains, vpnIPs, directDomains;
    for (sj::key_value_pair l : r) {
      if (l.key == "vpnDomains") vpnDomains = l.value;
      else if (l.key == "vpnIPs") vpnIPs = l.value;
      else if (l.key == "directDomains") directDomains = l.value;
    }
    if (!readTexts(vpnDomains, m.vpnDomains) || !readTexts(vpnIPs, m.vpnIPs) ||
        !readTexts(directDomains, m.directDomains)) {
      return out;
    }
  }
  if (config && !isNull(*config) && !readAppConfig(plainValue(*config), m.config)) return out;
  out.value = payload::listOf(std::move(m));
  return out;
}

Reading<EnvelopeText> readEnvelope(std::string_view text) {
  auto parser = std::make_shared<sj::parser>();
  bool refused = false;
  const std::optional<sj::object> members = rootObject(*parser, text, false, refused);
  Reading<EnvelopeText> out{.decided = !refused, .value = std::nullopt};
  if (!members) return out;
  std::optional<sj::element> data, sig;
  for (sj::key_value_pair m : *members) {
    if (m.key == "data") data = m.value;
    else if (m.key == "sig") sig = m.value;
  }
  EnvelopeText parts;
  if (!readText(data, parts.data) || !readText(sig, parts.sig)) return out;
  parts.backing = std::move(parser);
  out.value = std::move(parts);
  return out;
}

}  // namespace calvimere::core::fast
