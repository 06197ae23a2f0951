// The two percent-encodings of the links, byte by byte.
#include "app/links.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace calvimere::app {
namespace {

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

}  // namespace
}  // namespace calvimere::app
