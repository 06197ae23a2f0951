/*
 * Checks the routing-list cleaners on hand-picked cases and on generated input, running every
 * domain and prefix case through both the fast cleaners and the plain rules so that any difference
 * fails. A random test also compares the domain cleaner with a separate label-by-label reading of
 * the name pattern, and the host check is tested on a table of addresses.
 */
#include "core/serverlist/routinglists.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "core/serverlist/routinglists_plain.h"

namespace calvimere::core {
namespace {

using Strings = std::vector<std::string>;

std::vector<std::string_view> views(const Strings& s) { return {s.begin(), s.end()}; }

// The fast cleaners and the plain rules, which must answer alike.
Strings domainsBoth(const Strings& in) {
  // Going through the optional overload exercises both the wrapper and the span overload it
  // forwards to; the plain rule gets the same entries as views.
  Strings fast = *cleanDomains(std::optional<Strings>(in));
  EXPECT_EQ(cleanDomainsPlain(views(in)), fast);
  return fast;
}
Strings cidrsBoth(const Strings& in) {
  Strings fast = *cleanCIDRs(std::optional<Strings>(in));
  EXPECT_EQ(cleanCIDRsPlain(views(in)), fast);
  return fast;
}

TEST(CleanDomainsTest, LowerCasedBareNamesOnce) {
  struct Case {
    Strings in, want;
  };
  const Case cases[] = {
      {{"*.Example.COM", ".example.com", "example.com"}, {"example.com"}},
      {{" \tsub.example.org\n", "a_b.example.org", "x-y.example.org"},
       {"sub.example.org", "a_b.example.org", "x-y.example.org"}},
      {{"**.example.com", "*example.com"}, {"example.com"}},
      {{"localhost", "example.com.", "example.c", "-a.example.com", "a-.example.com", "a..example.com"}, {}},
      {{"example.c_m", "ex ample.com", "ex\xff.com", "", "*", ".", "*."}, {}},
      {{"xn--bcher-kva.example", "a.b-"}, {"xn--bcher-kva.example", "a.b-"}},
      {{"\xc3\x9c" "ber.example"}, {}},  // lower-cased but still outside a to z
      {{"\xe2\x84\xaa" "ey.example"}, {"key.example"}},  // the Kelvin sign lower-cases to k
      {{"\xe2\x84\xaa" "ey.example", "KEY.example"}, {"key.example"}},
      {{"_.example", "a_.B_.example", "a.-b", "A-B.Example"}, {"_.example", "a_.b_.example", "a.-b", "a-b.example"}},
      {{"a.-", "a._b", "a_.b_", "*.*.example", "a.b c"}, {}},
  };
  // The first entry is printed on failure to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(domainsBoth(c.in), c.want) << c.in.front();
  // Many names, each given twice in mixed case: every one kept once, in the order of first appearance.
  Strings many, once;
  // 7919 shares no factor with 3000, so i * 7919 % 3000 runs over 0 to 2999 once each, giving 3000
  // distinct names out of order; i = 1 gives "n1919.example".
  for (int i = 0; i < 3000; ++i) once.push_back("n" + std::to_string(i * 7919 % 3000) + ".example");
  many = once;
  // The repeats come in reverse order with an upper-case "N", which lower-cases back to a name
  // already kept, so the result must be exactly the first half.
  for (int i = 2999; i >= 0; --i) many.push_back("N" + once[static_cast<std::size_t>(i)].substr(1));
  EXPECT_EQ(domainsBoth(many), once);
  EXPECT_FALSE(cleanDomains(std::nullopt));
  // An empty list gives an empty list, not an absent one.
  EXPECT_EQ(cleanDomains(Strings{}), Strings{});
}

// The name rule spelled out one label at a time: ^([a-z0-9_]([a-z0-9_-]*[a-z0-9_])?\.)+[a-z0-9-]{2,}$
bool plainDomainName(std::string_view s) {
  auto inner = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
  const std::size_t lastDot = s.rfind('.');
  // s.size() - lastDot - 1 is the length of the last label, which needs at least two characters.
  if (lastDot == std::string_view::npos || s.size() - lastDot - 1 < 2) return false;
  for (char c : s.substr(lastDot + 1)) {
    if (!inner(c) || c == '_') return false;
  }
  std::string_view labels = s.substr(0, lastDot + 1);
  // labels ends with the last dot, so each find hits a dot and remove_prefix drops the label with
  // its dot; "a.b." yields "a", then "b", then nothing.
  while (!labels.empty()) {
    const std::string_view label = labels.substr(0, labels.find('.'));
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!inner(c)) return false;
    }
    labels.remove_prefix(label.size() + 1);
  }
  return true;
}

TEST(CleanDomainsTest, RandomNamesAgreeWithTheRuleSpelledOut) {
  // Names of every length around the eight-byte steps, from the bytes the rule turns on, many given more than once.
  std::mt19937 rng(7);
  // Letters at both ends of the range, both digit ends, "-" and "_" reach each boundary the byte
  // checks turn on.
  const std::string alphabet = "abzAZ09-_";
  Strings in;
  for (int i = 0; i < 20000; ++i) {
    // About a quarter of the entries repeat an earlier one with letters randomly upper-cased, so
    // mixed-case duplicates must collapse.
    if (i > 0 && rng() % 4 == 0) {
      std::string again = in[rng() % in.size()];
      for (char& c : again) {
        if (c >= 'a' && c <= 'z' && rng() % 2 == 0) c = static_cast<char>(c - 'a' + 'A');
      }
      in.push_back(again);
      continue;
    }
    std::string name = rng() % 8 == 0 ? " " : "";
    const char* const starts[] = {"", "", "", "*.", "*", ".", "**."};
    name += starts[rng() % 7];
    // One to four labels of 0 to 9 characters give names of many lengths across the eight-byte
    // steps, including empty labels that must be refused.
    for (std::size_t labels = 1 + rng() % 4; labels > 0; --labels) {
      for (std::size_t n = rng() % 10; n > 0; --n) name += alphabet[rng() % alphabet.size()];
      if (labels > 1) name += '.';
    }
    if (rng() % 8 == 0) name += "\t";
    in.push_back(name);
  }
  Strings want;
  std::set<std::string> seen;
  for (const std::string& entry : in) {
    // The expected list applies the header's steps in order: trim, lower-case A to Z, drop one "*"
    // then one ".", check the pattern, keep the first appearance.
    std::string v(base::TrimSpace(entry));
    for (char& c : v) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!v.empty() && v.front() == '*') v.erase(0, 1);
    if (!v.empty() && v.front() == '.') v.erase(0, 1);
    if (plainDomainName(v) && seen.insert(v).second) want.push_back(v);
  }
  // Makes sure enough generated names are valid for the comparison to mean something.
  ASSERT_GT(want.size(), 1000u);
  EXPECT_EQ(domainsBoth(in), want);
}

TEST(CleanCIDRsTest, MaskedCanonicalPrefixes) {
  struct Case {
    std::string in, want;  // want "" = dropped
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.0.2.1", "192.0.2.1/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {" 2001:DB8::FFFF:1/32 ", "2001:db8::/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.4/33", ""},
      {"::1/129", ""},
      {"1.2.3.4/08", ""},
      {"1.2.3.4/+8", ""},
      {"1.2.3.4/", ""},
      {"1.2.3.4/ 8", ""},
      {"fe80::1%eth0", "fe80::1/128"},  // a zone is dropped from a single address
      {"fe80::1%eth0/64", "fe80::1/128"},  // no zone in a prefix: the whole text is the zone's address
      {"fe80::1%", ""},
      {"1.2.3.4%eth0", ""},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4/128"},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", "::ffff:255.255.255.255/128"},  // the longest address text
      {"::ffff:1.2.3.4/112", "::ffff:1.2.0.0/112"},
      {"::102:304/128", "::102:304/128"},
      {"01.2.3.4/8", ""},
      {"255.255.255.255/31", "255.255.255.254/31"},
      {"10.200.3.4/12", "10.192.0.0/12"},
      {"0.0.0.0", "0.0.0.0/32"},
      {"255.255.255.255", "255.255.255.255/32"},
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"256.1.1.1", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.4 /8", ""},
      {"1.2.3.4/100", ""},
      {"1.2.3.00/8", ""},
      {"word", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Each case is a one-entry list, so a dropped entry means an empty result.
    const Strings want = c.want.empty() ? Strings{} : Strings{c.want};
    EXPECT_EQ(cidrsBoth(Strings{c.in}), want) << c.in;
  }
  EXPECT_EQ(cidrsBoth(Strings{"10.0.0.1", "10.0.0.1"}), (Strings{"10.0.0.1/32", "10.0.0.1/32"}));  // duplicates stay
  EXPECT_FALSE(cleanCIDRs(std::nullopt));
}

TEST(HostIsIPTest, DottedQuadOrColon) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"https://192.0.2.1", true},
      {"https://192.0.2.1:8443/x", true},
      {"https://999.999.999.999", true},  // the pattern, not the address, decides
      {"https://[2001:db8::1]:8443", true},
      {"https://[::1]", true},
      {"https://api.example.com:8443/x", false},
      {"https://api.example.com", false},
      {"https://1.2.3", false},
      {"https://1.2.3.4.5", false},
      {"https://1234.1.1.1", false},
      {"192.0.2.1", true},
      {"http://192.0.2.1", false},  // only https:// is removed
      {"https://", false},
  };
  // hostIsIP has no plain counterpart, so only the expected answer is checked.
  for (const auto& c : cases) EXPECT_EQ(hostIsIP(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace calvimere::core
