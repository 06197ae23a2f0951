// Rule-set files for tests: the published ones of testdata/rulesets, the format's worked example, and files made
// around a body given in hex.
//
//   std::string file = ruleset_testing::srs("01 00 18 ff 00");   // version 2, one rule with item type 24
#pragma once

#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace calvimere::engine::ruleset_testing {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string published(const std::string& name) {
  return readFile(std::string(CALVIMERE_SOURCE_DIR) + "/engine/testdata/rulesets/" + name);
}

// Hex digits to bytes; blanks are ignored.
inline std::string hex(std::string_view h) {
  std::string out;
  int high = -1;
  for (char c : h) {
    if (c == ' ' || c == '\n') continue;
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

inline std::string deflated(std::string_view body) {
  uLongf size = compressBound(body.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(body.data()), body.size(),
                9) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

// A file of this version around this body.
inline std::string srs(const std::string& bodyHex, int version = 2) {
  return "SRS" + std::string(1, static_cast<char>(version)) + deflated(hex(bodyHex));
}

// The worked example of the format: a domain `b.io` and a suffix `a.io`; 10.0.0.0/24 and 2001:db8::/32.
inline constexpr const char* example =
    "02 00 02 00 01 0000000000000060 01 0000000000001d2a 06 6f692e61620a ff 00"
    "   00 06 01 0000000000000002 04 0a000000 04 0a0000ff"
    "   10 20010db8000000000000000000000000 10 20010db8ffffffffffffffffffffffff ff 00";
// The same as the format's own description gives it, compressed elsewhere.
inline constexpr const char* exampleFile =
    "53 52 53 02 78 da 63 62 60 62 60 64 80 80 04 28 43 56 8b 2d 3f 53 2f 31 89 eb 3f 03 03 1b 4c 92 89 85 0b 48 82"
    "88 ff 02 0a 8c bc 3b 18 90 00 58 e0 3f 32 60 00 00 a2 64 13 89";

}  // namespace calvimere::engine::ruleset_testing
