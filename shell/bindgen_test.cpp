#include "shell/bindgen.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/testapp/testobject.h"

namespace calvimere::shell {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BindgenTest, WritesFunctionsDeclarationsAndModels) {
  auto files = GenerateBindings(testapp::TestBindings().description());
  ASSERT_TRUE(files.ok()) << files.error().text();
  ASSERT_EQ(files->size(), 3u);
  std::map<std::string, std::string> byName(files->begin(), files->end());
  const std::string& js = byName["App.js"];
  EXPECT_NE(js.find("export function Greet(arg1, arg2) {\n  return window['go'][\"main\"][\"App\"][\"Greet\"](arg1, "
                    "arg2);\n}\n"),
            std::string::npos)
      << js;
  const std::string& dts = byName["App.d.ts"];
  EXPECT_NE(dts.find("import type { Greeting } from './models';\n"), std::string::npos) << dts;
  EXPECT_NE(dts.find("export function Greet(arg1: string, arg2: boolean): Promise<Greeting>;\n"), std::string::npos);
  EXPECT_NE(dts.find("export function Quit(): Promise<void>;\n"), std::string::npos);
  EXPECT_EQ(byName["models.ts"],
            "// Generated from the binding table of App; do not edit.\n\n"
            "export interface Greeting {\n  text: string;\n  length: number;\n  note?: string;\n}\n");
  // The build wrote the same files for the test page.
  for (const auto& [name, text] : byName) EXPECT_EQ(slurp(std::string(CALVIMERE_SHELL_TESTAPP_BINDINGS) + "/" + name), text);
}

TEST(BindgenTest, RefusesNamesThatAreNoIdentifiers) {
  auto desc = [](std::string object, std::vector<std::string> methods, std::vector<std::string> records) {
    Description d;
    d.object = std::move(object);
    for (auto& m : methods) d.methods.push_back({std::move(m), {}, "void"});
    for (auto& r : records) d.records.push_back({std::move(r), {}});
    return d;
  };
  const std::pair<Description, std::string> cases[] = {
      {desc("App", {"a-b"}, {}), "bindings: method name \"a-b\" is no identifier"},
      {desc("App", {"A", "A"}, {}), "bindings: method \"A\" bound twice"},
      {desc("1App", {}, {}), "bindings: package and object must be script identifiers, got \"main\" and \"1App\""},
      {desc("App", {}, {"x y"}), "bindings: record name \"x y\" is no identifier"},
  };
  for (const auto& [d, text] : cases) {
    auto r = GenerateBindings(d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), text);
  }
}

TEST(BindgenTest, WriteBindingsReportsAFolderThatIsMissing) {
  auto r = WriteBindings(testapp::TestBindings().description(), "/nonexistent-folder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "open /nonexistent-folder/App.js: no such file or directory");
}

}  // namespace
}  // namespace calvimere::shell
