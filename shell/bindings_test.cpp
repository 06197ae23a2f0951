/*
 * Tests the binding table: a sample type's methods are bound and called with JSON arguments,
 * checking each converted result and each refusal text, then the test app's description order and
 * type texts, the envelope and runtime script texts, and the MIME types chosen by file name.
 */
#include "shell/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/state.h"
#include "shell/testapp/testobject.h"

namespace calvimere::shell {
namespace {

using json = base::json::Value;

struct Sample {
  std::string Join(std::vector<std::string> parts, std::optional<std::string> sep) {
    std::string out;
    // A null separator falls back to ",", so ["a","b"] with null gives "a,b"; an empty list gives
    // "".
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep.value_or(",") : "") + parts[i];
    return out;
  }
  // A const method, so it binds through the second Method overload; an odd n rejects the call with
  // the text "odd".
  base::Result<std::int64_t> Half(std::int32_t n) const {
    if (n % 2 != 0) return base::Error::New("odd");
    return n / 2;
  }
  std::vector<std::optional<std::string>> Names(std::vector<std::int64_t> ids) {
    std::vector<std::optional<std::string>> out;
    // Ids above zero map to "n<id>" and the rest to null, so [3,0] gives ["n3",null].
    for (auto id : ids) out.push_back(id > 0 ? std::optional<std::string>("n" + std::to_string(id)) : std::nullopt);
    return out;
  }
  void Touch() { ++touched; }
  // It always throws, so Call's catch turns the call into "Sample.Throw: boom".
  std::string Throw() { throw std::runtime_error("boom"); }
  int touched = 0;
};

TEST(BindingsTest, ArgumentsAndResultsCrossAsJSON) {
  auto obj = std::make_shared<Sample>();
  BoundObject b = Bindings<Sample>("Sample")
                      .Method("Join", &Sample::Join)
                      .Method("Half", &Sample::Half)
                      .Method("Names", &Sample::Names)
                      .Method("Touch", &Sample::Touch)
                      .Method("Throw", &Sample::Throw)
                      .Bind(obj);
  struct Case {
    std::string method;
    std::string args;
    std::optional<std::string> result;  // JSON; none when the call is refused
    std::string error;
  };
  // -2147483648 is the lowest int32 and passes; 2147483648 is one past the highest, so Read
  // refuses it and the kind is named "a whole number". 1e3 is refused though whole, because JSON
  // keeps it as a float. One bad element in a list reports the whole list as "got array".
  const Case cases[] = {
      {"Join", R"([["a","b"],null])", R"("a,b")", ""},
      {"Join", R"([["a","b"],"-"])", R"("a-b")", ""},
      {"Join", R"([[], " "])", R"("")", ""},
      {"Join", R"([["a",1],null])", std::nullopt, "Sample.Join: argument 1 must be string[], got array"},
      {"Join", R"([["a"],2])", std::nullopt, "Sample.Join: argument 2 must be string | null, got number"},
      {"Join", R"([["a"]])", std::nullopt, "Sample.Join: takes 2 arguments, got 1"},
      {"Half", "[8]", "4", ""},
      {"Half", "[7]", std::nullopt, "odd"},
      {"Half", "[-2147483648]", "-1073741824", ""},
      {"Half", "[2147483648]", std::nullopt, "Sample.Half: argument 1 must be a whole number, got number"},
      {"Half", "[1e3]", std::nullopt, "Sample.Half: argument 1 must be a whole number, got a fractional number"},
      {"Half", "[true]", std::nullopt, "Sample.Half: argument 1 must be a whole number, got boolean"},
      {"Half", "[]", std::nullopt, "Sample.Half: takes 1 argument, got 0"},
      {"Names", "[[3,0]]", R"(["n3",null])", ""},
      {"Names", "[[3,0.5]]", std::nullopt, "Sample.Names: argument 1 must be number[], got array"},
      {"Touch", "[]", "null", ""},
      {"Touch", R"({"a":1})", std::nullopt, "Sample.Touch: the arguments must be a list"},
      {"Gone", "[]", std::nullopt, "Sample.Gone: no such method"},
      {"Throw", "[]", std::nullopt, "Sample.Throw: boom"},
  };
  for (const auto& c : cases) {
    auto r = b.Call(c.method, json::parse(c.args));
    if (c.result) {
      ASSERT_TRUE(r.ok()) << c.method << c.args << ": " << r.error().text();
      EXPECT_EQ(*r, json::parse(*c.result)) << c.method << c.args;
    } else {
      ASSERT_FALSE(r.ok()) << c.method << c.args;
      EXPECT_EQ(r.error().text(), c.error) << c.method << c.args;
    }
  }
  // Only the first Touch case reaches the method; the one with an object for arguments is refused
  // before the call.
  EXPECT_EQ(obj->touched, 1);
}

TEST(BindingsTest, DescriptionNamesTypesInOrder) {
  const Description d = testapp::TestBindings().description();
  EXPECT_EQ(d.package, "main");
  EXPECT_EQ(d.object, "App");
  ASSERT_GE(d.methods.size(), 5u);
  // Indices follow the order of the Method calls in TestBindings.
  EXPECT_EQ(d.methods[1].name, "Add");
  EXPECT_EQ(d.methods[1].argTypes, (std::vector<std::string>{"number", "number"}));
  EXPECT_EQ(d.methods[1].resultType, "number");
  EXPECT_EQ(d.methods[2].resultType, "void");  // Result<void>
  EXPECT_EQ(d.methods[4].resultType, "Greeting");
  // A list of optionals needs parentheses because the inner text holds a space.
  EXPECT_EQ(TypeText<std::optional<std::vector<std::string>>>(), "string[] | null");
  EXPECT_EQ(TypeText<std::vector<std::optional<std::string>>>(), "(string | null)[]");
}

TEST(BindingsTest, EnvelopeAndScriptCarryTextsSafely) {
  // Characters that could end a script tag or a script line are escaped, and an invalid byte in an
  // error text becomes U+FFFD.
  EXPECT_EQ(detail::Envelope(json("</script>\u2028")), R"({"result":"\u003c/script\u003e\u2028"})");
  EXPECT_EQ(detail::Envelope(base::Error::New("bad \xff")), R"({"error":"bad \ufffd"})");
  auto obj = std::make_shared<testapp::TestObject>(json::object());
  BoundObject b = testapp::TestBindings().Bind(obj);
  std::string script = detail::RuntimeScript(&b);
  EXPECT_THAT(script, ::testing::HasSubstr(R"({"package":"main","object":"App","methods":["Config","Add",)"));
  // Without a bound object the script still loads, with bound set to null.
  EXPECT_THAT(detail::RuntimeScript(nullptr), ::testing::HasSubstr("const bound = null;"));
}

TEST(BindingsTest, MimeTypesByExtension) {
  // Extensions match regardless of case, a dot in a folder name is no extension, and an unknown or
  // absent extension falls back to application/octet-stream.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html"}, {"app.js", "text/javascript"}, {"style.CSS", "text/css"},
      {"icon.png", "image/png"},   {"a.svg", "image/svg+xml"},    {"dir.v1/file", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(detail::MimeType(path), type) << path;
}

}  // namespace
}  // namespace calvimere::shell
