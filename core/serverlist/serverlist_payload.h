// Inside the server list: the rules that turn a payload's members into the opened list, shared by the plain reader
// and the simdjson one, which differ only in how they find the members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/serverlist/serverlist.h"

namespace calvimere::core::payload {

// The members of a payload once read; the routing lists' items are views into the reader's document.
struct Members {
  std::int64_t version = 0;
  std::vector<std::string> links;
  std::vector<APIServer> api;
  std::optional<std::vector<std::string_view>> vpnDomains, vpnIPs, directDomains;
  AppConfig config;
};

// "api": a list of objects (or nulls) with text "url" and "pin". False when it is not.
bool readAPI(const base::json::Value& v, std::vector<APIServer>& out);

// The list, or none when no link is usable; the rest is cleaned.
std::optional<ServerListData> listOf(Members m);

// A payload read with simdjson where it takes the text, else with the plain reader. `padded`: the text is followed by
// simdjson::SIMDJSON_PADDING readable bytes.
std::optional<ServerListData> read(std::string_view text, bool padded);

}  // namespace calvimere::core::payload
