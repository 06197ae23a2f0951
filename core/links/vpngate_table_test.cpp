/*
 * Table-driven tests for parseVPNGate, directive and block, built from the fixture helpers
 * rowSpec, rowText and tableText so each case changes one field of an otherwise valid row. Each
 * parsed server is flattened by summary into one string, so a case compares the whole list of
 * servers in order, and an empty want means every row was rejected. Separate cases pin the
 * line-length cap, including that a too-long line stops the reading rather than being skipped.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/links/vpngate.h"
#include "core/links/vpngate_fixture_test.h"

namespace calvimere::core {
namespace {

using test::profileSpec;
using test::rowSpec;
using test::rowText;
using test::tableText;

// One server as "code|name|score|host:port/network|cipher|auth|ca|cert|key".
std::string summary(const vpnGateServer& s) {
  // Joins every field read from a row, so a mismatch in any of them shows in the failing string.
  return s.countryCode + "|" + s.countryName + "|" + std::to_string(s.score) + "|" + s.remote.Host + ":" +
         std::to_string(s.remote.Port) + "/" + s.remote.Network + "|" + s.cipher + "|" + s.auth + "|" + s.ca + "|" +
         s.cert + "|" + s.key;
}

std::vector<std::string> summaries(const std::vector<vpnGateServer>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(summary(s));
  return out;
}

// Starts from the fixture's default row and lets a case alter only its profile.
rowSpec withProfile(const std::function<void(profileSpec&)>& change) {
  rowSpec r;
  change(r.profile);
  return r;
}

TEST(ParseVPNGateTest, RowsAndProfiles) {
  const std::string plain = "JP|Japan|1000|198.51.100.1:443/tcp|AES-128-CBC|SHA1|CA-1|CERT-1|KEY-1";
  rowSpec moreFields;
  moreFields.message = "hello, world, again";
  rowSpec korea;
  korea.code = "KR";
  korea.name = "Korea Republic of";
  korea.score = "-7";
  // Makes the profile length not divisible by three so its base64 ends in '='; a 10-byte profile,
  // for example, leaves remainder 1 and two '=' signs, which the loop below strips to make the
  // field unpadded.
  std::string padMe = test::profileText({});
  if (padMe.size() % 3 == 0) padMe += "\n";
  std::string unpadded = "a,b,1,c,d,Japan,JP,e,f,g,h,i,j,k," + base::EncodeBase64(padMe);
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // Thirteen columns plus the profile make fourteen fields, one below the minimum.
  const std::string fourteen = "a,b,1,c,d,Japan,JP,e,f,g,h,i,j," + base::EncodeBase64(test::profileText({}));

  struct Case {
    const char* name;
    std::string table;
    std::vector<std::string> want;
  } cases[] = {
      {"header and end lines are skipped, CRLF dropped", tableText({rowText({})}), {plain}},
      {"bare LF lines and no end line", rowText({}) + "\n" + rowText(korea),
       {plain, "KR|Korea Republic of|-7|198.51.100.1:443/tcp|AES-128-CBC|SHA1|CA-1|CERT-1|KEY-1"}},
      {"fourteen fields", tableText({fourteen}), {}},
      {"more than fifteen fields take the last one", tableText({rowText(moreFields)}), {plain}},
      {"surrounding white space of the line is trimmed", tableText({" \t" + rowText({}) + "  "}), {plain}},
      {"comment marks count only before trimming", tableText({" #" + rowText({})}), {plain}},
      {"profile not base64", tableText({"a,b,1,c,d,Japan,JP,e,f,g,h,i,j,k,not*base64"}), {}},
      {"profile base64 without its padding", tableText({unpadded}), {}},
      {"no proto line is tcp", tableText({rowText(withProfile([](auto& p) { p.proto.clear(); }))}), {plain}},
      {"udp6 is udp", tableText({rowText(withProfile([](auto& p) { p.proto = "udp6"; }))}),
       {"JP|Japan|1000|198.51.100.1:443/udp|AES-128-CBC|SHA1|CA-1|CERT-1|KEY-1"}},
      {"tcp-client is tcp", tableText({rowText(withProfile([](auto& p) { p.proto = "tcp-client"; }))}), {plain}},
      {"cipher and auth read", tableText({rowText(withProfile([](auto& p) {
         p.cipher = "AES-256-GCM";
         p.auth = "SHA256";
       }))}),
       {"JP|Japan|1000|198.51.100.1:443/tcp|AES-256-GCM|SHA256|CA-1|CERT-1|KEY-1"}},
      {"key without closing tag", tableText({rowText(withProfile([](auto& p) { p.closeKey = false; }))}), {}},
      {"empty ca block", tableText({rowText(withProfile([](auto& p) { p.ca = " "; }))}), {}},
      {"port not a number", tableText({rowText(withProfile([](auto& p) { p.remote = "198.51.100.1 https"; }))}), {}},
      {"remote without port", tableText({rowText(withProfile([](auto& p) { p.remote = "198.51.100.1"; }))}), {}},
      {"no remote line", tableText({rowText(withProfile([](auto& p) { p.remote.clear(); }))}), {}},
      {"signed port is read, range not tested",
       tableText({rowText(withProfile([](auto& p) { p.remote = "h.example +70000 tcp"; }))}),
       {"JP|Japan|1000|h.example:70000/tcp|AES-128-CBC|SHA1|CA-1|CERT-1|KEY-1"}},
      {"empty country code", tableText({rowText({.code = ""})}), {}},
      {"score not a number is 0", tableText({rowText({.score = "12.5"})}),
       {"JP|Japan|0|198.51.100.1:443/tcp|AES-128-CBC|SHA1|CA-1|CERT-1|KEY-1"}},
      {"bad rows between good ones", tableText({rowText(korea), "garbage", "", rowText({})}),
       {"KR|Korea Republic of|-7|198.51.100.1:443/tcp|AES-128-CBC|SHA1|CA-1|CERT-1|KEY-1", plain}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summaries(parseVPNGate(c.table)), c.want) << c.name;
  }
}

TEST(ParseVPNGateTest, LongLineEndsTheReading) {
  rowSpec first;
  first.code = "US";
  const std::string head = rowText(first) + "\n";
  // A row padded in its free-text column to `length` bytes before its line feed.
  auto padded = [](std::size_t length) {
    std::string r = rowText({});
    const std::size_t at = r.rfind(',');
    r.insert(at, std::string(length - r.size(), 'x'));
    return r;
  };
  const std::string last = rowText({.code = "KR", .message = "a longer message"});

  // The cap counts the line feed: a line one byte shorter than the cap is still read.
  EXPECT_EQ(parseVPNGate(head + padded(vpnGateMaxLine - 1) + "\n" + last).size(), 3U);
  // At exactly the cap the padded line ends the reading, so the valid row after it is lost too and
  // only the US head row remains.
  const auto cut = parseVPNGate(head + padded(vpnGateMaxLine) + "\n" + last);
  ASSERT_EQ(cut.size(), 1U);
  EXPECT_EQ(cut[0].countryCode, "US");
  // The same rule for a smaller reader, and for a last line without line feed.
  EXPECT_EQ(parseVPNGate(head + last, last.size() + 1).size(), 2U);
  EXPECT_EQ(parseVPNGate(head + last, last.size()).size(), 1U);
}

// The profile mixes near-miss lines: a longer name, a bare name, a CRLF ending and two remote
// lines, of which only the first counts.
TEST(DirectiveTest, FirstExactLine) {
  const std::string profile =
      "remote-random\n  remote   a.example\t1194 udp  \nremote b.example 443\nremote\nproto\nauth-user-pass\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"remote", {"a.example", "1194", "udp"}},  // trimmed, any white-space run, only the first line
      {"proto", {}},                             // the name alone has no blank after it
      {"auth", {}},                              // a longer name never matches
      {"cipher", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(directive(profile, c.name), c.want) << c.name;
  // A single line with no LF at all is still matched.
  EXPECT_EQ(directive("dev tun", "dev"), std::vector<std::string>{"tun"});
}

// Covers tag order, missing tags, an empty block and a block of another name coming first.
TEST(BlockTest, FirstOpeningThenClosing) {
  struct Case {
    std::string profile;
    const char* want;
  } cases[] = {
      {"<ca>\n  A\nB \r\n</ca>", "A\nB"},
      {"</ca><ca>x</ca><ca>y</ca>", "x"},  // a closing tag before the opening one does not count
      {"<ca>x", ""},
      {"ca>x</ca>", ""},
      {"<ca></ca>", ""},
      {"<cert>c</cert><ca>a</ca>", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(block(c.profile, "ca"), c.want) << c.profile;
}

}  // namespace
}  // namespace calvimere::core
