/*
 * Judges the values the document reader collected, one ValueKind at a time. ValueFault returns the
 * fault text or none, CheckValues stops at the first fault and puts the owner in front of it, and
 * ValidPortRange checks "START:END" port ranges. Unpadded base64url keys are turned into standard
 * padded base64 so that one decoder serves both encodings.
 */
#include "engine/values.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "engine/docreader.h"

namespace calvimere::engine {
namespace {

// Unpadded base64url through the one base64 reader: the alphabet swapped and the padding put back. Characters of the
// standard alphabet and padding are not base64url and stay refused.
std::optional<std::string> decodeRawURLBase64(std::string_view text) {
  std::string standard;
  standard.reserve(text.size() + 3);
  std::size_t chars = 0;  // without the line breaks that the reader skips
  for (const char c : text) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    // Example: "ab-_" becomes "ab+/".
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
    if (c != '\r' && c != '\n') ++chars;
  }
  // A 32-byte key is 43 characters; 43 % 4 is 3, so one '=' is added. A length that is a multiple
  // of four gets none.
  standard.append((4 - chars % 4) % 4, '=');
  return base::DecodeBase64(standard);
}

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Dashes at 8, 13, 18 and 23 give the 8-4-4-4-12 grouping; hex digits of either case pass.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !base::ascii::IsHexDigit(s[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ValueFault(ValueKind kind, std::string_view value) {
  switch (kind) {
    case ValueKind::utlsFingerprint:
      // Compared exactly, so capitals or a trailing blank are refused; the empty name is accepted.
      if (OneOf(value, {"", "chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random",
                        "randomized", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq",
                        "chrome_pq_psk"})) {
        return std::nullopt;
      }
      return "unknown uTLS fingerprint " + base::Quote(value);
    case ValueKind::certificatePin: {
      const auto digest = base::DecodeBase64(value);
      // The pin must decode from standard base64 to exactly 32 bytes.
      if (digest && digest->size() == 32) return std::nullopt;
      return "invalid certificate public key SHA-256 " + base::Quote(value);
    }
    case ValueKind::realityPublicKey: {
      const auto key = decodeRawURLBase64(value);
      if (key && key->size() == 32) return std::nullopt;
      return "invalid REALITY public key " + base::Quote(value);
    }
    case ValueKind::realityShortID:
      // Whole bytes only: an odd number of digits is no short id.
      if (value.size() <= 16 && value.size() % 2 == 0 &&
          std::all_of(value.begin(), value.end(), base::ascii::IsHexDigit)) {
        return std::nullopt;
      }
      return "invalid REALITY short id " + base::Quote(value);
    case ValueKind::vlessUUID:
      if (isUUID(value)) return std::nullopt;
      return "invalid UUID " + base::Quote(value);
    case ValueKind::dnsAddress:
      if (base::parseIP(value)) return std::nullopt;
      return "invalid DNS server address " + base::Quote(value);
    case ValueKind::obfsPassword:
      if (!value.empty()) return std::nullopt;
      return "empty obfuscation password";
  }
  // Reached only for a kind value outside the enumerators.
  return "unknown value kind";
}

base::Result<void> CheckValues(const std::vector<CheckedValue>& values) {
  for (const CheckedValue& v : values) {
    // Checked in the order recorded, so the earliest fault is the one reported.
    if (auto fault = ValueFault(v.kind, v.value)) return base::Error::New(v.owner + ": " + *fault);
  }
  return base::Ok();
}

bool ValidPortRange(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  // Examples: "20000:" takes 65535 as its end and passes, "30000:20000" fails lo <= hi, and text
  // without a colon is refused at once. Because lo must not exceed hi, checking hi against 65535
  // also bounds lo.
  const auto lo = DigitsOnly(s.substr(0, colon));
  const std::string_view end = s.substr(colon + 1);
  const auto hi = end.empty() ? std::optional<std::int64_t>(65535) : DigitsOnly(end);
  return lo && hi && *lo <= *hi && *hi <= 65535;
}

}  // namespace calvimere::engine
