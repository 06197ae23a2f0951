// The two percent-encodings of the links, and the addresses that Open and ShopEmail hand to the desktop.
#include "app/links.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/choices_fixture_test.h"

namespace calvimere::app::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each input goes through both encodings, and the cases mark where they part: "$&+:=@" stays whole
// in a path segment but becomes %24%26%2B%3A%3D%40 in a query, and a blank is %20 in a segment but
// + in a query.
TEST(LinksTest, Escaping) {
  struct escapeCase {
    std::string in, segment, query;
  };
  const std::vector<escapeCase> cases = {
      {"", "", ""},
      {"azAZ09-._~", "azAZ09-._~", "azAZ09-._~"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"a b", "a%20b", "a+b"},
      {"(x)", "%28x%29", "%28x%29"},
      {"/?#%[]!'*,;", "%2F%3F%23%25%5B%5D%21%27%2A%2C%3B", "%2F%3F%23%25%5B%5D%21%27%2A%2C%3B"},
      {"\xC3\xA9\t\n", "%C3%A9%09%0A", "%C3%A9%09%0A"},
      {std::string("\0\xFF", 2), "%00%FF", "%00%FF"},
  };
  for (const escapeCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapePathSegment(c.in), c.segment);
    EXPECT_EQ(escapeQuery(c.in), c.query);
  }
}

// Each case builds a fresh world with its own config and stored account. It then checks the one
// address Open handed to the desktop, or that nothing was handed over when linkAddress gives an
// empty string.
TEST(OpenTest, AddressesPerTarget) {
  struct openCase {
    std::string target;
    std::string email;  // of the stored account; empty: none stored
    std::optional<bool> shop;
    std::string want;  // empty: nothing opened
  };
  // The product text "Calvimere VPN 1.0.0-100 (linux)" passes through the subject escaping. Blanks
  // become %20 and parentheses become %28 and %29, while "-", "." and, in the e-mail cases, "@"
  // stay.
  const std::string subject = "Calvimere%20VPN%201.0.0-100%20%28linux%29";
  // An unset Shop opens the checkout just as true does. "devices" ignores Shop. Targets are
  // matched exactly, so "Mail" and "" open nothing.
  const std::vector<openCase> cases = {
      {"mail", "", std::nullopt, "mailto:help@calvimere.example?subject=" + subject},
      {"mail", "me@example.com", std::nullopt,
       "mailto:help@calvimere.example?subject=" + subject + "%20%28me@example.com%29"},
      // An e-mail's own "&" and "=" would start further headers of the mail.
      {"mail", "a&cc=x@evil.example", std::nullopt,
       "mailto:help@calvimere.example?subject=" + subject + "%20%28a%26cc%3Dx@evil.example%29"},
      {"source", "me@example.com", std::nullopt,
       "mailto:help@calvimere.example?subject=Source%20code%20request:%20Calvimere%20VPN%201.0.0-100%20%28linux%29"},
      {"shop", "", std::nullopt, "https://shop.calvimere.example/buy"},
      {"shop", "me+1@example.com", true, "https://shop.calvimere.example/buy?email=me%2B1%40example.com"},
      {"shop", "me@example.com", false, ""},
      {"devices", "a b@example.com", false, "https://calvimere.example/devices?email=a+b%40example.com"},
      {"devices", "", std::nullopt, "https://calvimere.example/devices"},
      {"privacy", "me@example.com", std::nullopt, "https://calvimere.example/privacy"},
      {"website", "me@example.com", std::nullopt, "https://calvimere.example/"},
      {"Mail", "", std::nullopt, ""},
      {"", "", std::nullopt, ""},
  };
  for (const openCase& c : cases) {
    SCOPED_TRACE(c.target + " " + c.email);
    choicesWorld w;
    w.world.InstallList(3);
    w.setConfig([&](core::AppConfig& cfg) {
      pages(cfg);
      cfg.Shop = c.shop;
    });
    // With no account stored the e-mail is empty, so neither the " (...)" subject suffix nor
    // "?email=" is added.
    if (!c.email.empty()) {
      w.store([&](core::State& st) { st.Account = core::AccountInfo{.Email = c.email,
                                                                     .Status = "ACTIVE",
                                                                     .UsedBytes = 0,
                                                                     .LimitBytes = 0,
                                                                     .ExpiresAt = 0,
                                                                     .Devices = 0,
                                                                     .MaxDevices = 0,
                                                                     .Code = "",
                                                                     .Token = ""}; });
    }
    w.app->Open(c.target);
    if (c.want.empty()) {
      EXPECT_THAT(w.opened(), IsEmpty());
    } else {
      EXPECT_THAT(w.opened(), ElementsAre(c.want));
    }
  }
}

TEST(OpenTest, ShopEmail) {
  struct shopCase {
    std::string email;
    std::optional<bool> shop;
    std::string want;
  };
  const std::vector<shopCase> cases = {
      {" \t ", std::nullopt, "https://shop.calvimere.example/buy"},
      {"  Me@Example.com\n", true, "https://shop.calvimere.example/buy?email=Me%40Example.com"},
      {"a&b=c d~e", std::nullopt, "https://shop.calvimere.example/buy?email=a%26b%3Dc+d~e"},
      {"me@example.com", false, ""},
  };
  for (const shopCase& c : cases) {
    SCOPED_TRACE(c.email);
    choicesWorld w;
    w.world.InstallList(3);
    w.setConfig([&](core::AppConfig& cfg) {
      pages(cfg);
      cfg.Shop = c.shop;
    });
    w.app->ShopEmail(c.email);
    if (c.want.empty()) {
      EXPECT_THAT(w.opened(), IsEmpty());
    } else {
      EXPECT_THAT(w.opened(), ElementsAre(c.want));
    }
  }
}

}  // namespace
}  // namespace calvimere::app::test
