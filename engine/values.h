// The values that the engine itself judges when it creates an instance: client fingerprint names, keys, ids and
// addresses in the encodings it reads them in. The document reader notes each such value with what it belongs to;
// creation refuses the first one the engine would refuse, naming its owner and the value.
//
//   doc.values.push_back({"outbound " + base::Quote(tag), ValueKind::vlessUUID, uuid});
//   if (auto r = engine::CheckValues(doc.values); !r) return r.error();  // outbound "Paid: Tokyo": invalid UUID "x"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace calvimere::engine {

enum class ValueKind {
  utlsFingerprint,   // a client fingerprint name; empty stands for chrome
  certificatePin,    // SHA-256 of a certificate's public key, standard padded base64
  realityPublicKey,  // 32 bytes, unpadded base64url
  realityShortID,    // up to 8 bytes in hex
  vlessUUID,
  dnsAddress,        // an IP address
  obfsPassword,      // must not be empty
};

struct CheckedValue {
  std::string owner;  // what the value belongs to, as the error names it: outbound "Paid: Tokyo"
  ValueKind kind;
  std::string value;
};

// What is wrong with the value, or none when the engine takes it.
std::optional<std::string> ValueFault(ValueKind kind, std::string_view value);

// "OWNER: FAULT" for the first value at fault.
base::Result<void> CheckValues(const std::vector<CheckedValue>& values);

// A Hysteria 2 port range: "START:END" or "START:" (to 65535), decimal ports with START not above END.
bool ValidPortRange(std::string_view s);

}  // namespace calvimere::engine
