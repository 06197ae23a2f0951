#include "core/envelope.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/json_repair.h"

namespace calvimere::core {

namespace {

// A value string this long, of printable ASCII without escapes, is lifted out before parsing.
constexpr std::size_t liftFrom = 256;

// Whether all of `s` is printable ASCII (0x20 to 0x7e). Blocks of 64 bytes without a branch inside, which the
// compiler turns into vector code.
bool printable(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  for (; i + 64 <= s.size(); i += 64) {
    unsigned bad = 0;
    for (std::size_t j = 0; j < 64; ++j) bad |= static_cast<unsigned char>(p[i + j] - 0x20) > 0x5e ? 1u : 0u;
    if (bad != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(p[i] - 0x20) > 0x5e) return false;
  }
  return true;
}

}  // namespace

// The general decoder copies each character of a string twice (about 30 MB/s), which made reading a 1 MiB envelope
// cost forty times its cryptography. So long value strings that need no decoding (printable ASCII, no escape) are
// replaced by markers, "\u0000" and an index, and the shortened text goes to base::json::Parse, which still judges
// the whole document: a valid string token stands in for a valid string token, and keys are never replaced. A text
// already holding "\u0000" is parsed as it is, so every value that begins with U+0000 is a marker.
std::optional<EnvelopeText> readEnvelopeText(std::string_view text) {
  std::vector<std::string_view> lifted;
  std::string shortened;
  const bool lift = text.find("\\u0000") == std::string_view::npos && text.size() >= liftFrom;
  if (lift) {
    shortened.reserve(256);
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '"') continue;
      // A string token from i to its closing quote. Without a backslash before it, the first quote closes it.
      const std::size_t start = i + 1;
      bool plain = true;
      std::size_t j = text.find('"', start);
      if (j == std::string_view::npos) break;  // unterminated: the decoder reports it
      if (text.substr(start, j - start).find('\\') == std::string_view::npos) {
        plain = printable(text.substr(start, j - start));
      } else {
        j = start;
      }
      for (; j < text.size() && text[j] != '"'; ++j) {
        const auto c = static_cast<unsigned char>(text[j]);
        if (c == '\\') {
          plain = false;
          ++j;  // the escaped character cannot end the token
        } else if (c < 0x20 || c > 0x7e) {
          plain = false;
        }
      }
      if (j >= text.size()) break;  // unterminated: the decoder reports it
      std::size_t after = j + 1;
      while (after < text.size() && base::json::IsSpace(text[after])) ++after;
      const bool isKey = after < text.size() && text[after] == ':';
      if (plain && !isKey && j - start >= liftFrom) {
        shortened.append(text.substr(copied, i - copied));
        shortened += "\"\\u0000";
        shortened += std::to_string(lifted.size());
        shortened += '"';
        lifted.push_back(text.substr(start, j - start));
        copied = j + 1;
      }
      i = j;
    }
    shortened.append(text.substr(copied));
  }

  auto doc = base::json::Parse(lift ? std::string_view(shortened) : text);
  if (!doc || !doc->is_object()) return std::nullopt;
  EnvelopeText parts;
  base::json::Fields f(*doc);
  f.Text("data", parts.decoded.data).Text("sig", parts.decoded.sig);
  if (!f.ok()) return std::nullopt;
  const auto inText = [&](std::string& member, std::optional<std::string_view>& view) {
    if (!lift || member.empty() || member[0] != '\0') return;
    std::size_t k = 0;
    std::from_chars(member.data() + 1, member.data() + member.size(), k);
    view = lifted[k];
    member.clear();
  };
  inText(parts.decoded.data, parts.dataInText);
  inText(parts.decoded.sig, parts.sigInText);
  return parts;
}

std::optional<EnvelopeParts> readEnvelope(std::string_view text) {
  auto t = readEnvelopeText(text);
  if (!t) return std::nullopt;
  return EnvelopeParts{std::string(t->data()), std::string(t->sig())};
}

}  // namespace calvimere::core
