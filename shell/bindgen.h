// The bindings generator: from a binding table's description it writes the page's bindings, one function per bound
// method answering a promise (`<Object>.js`), their declarations (`<Object>.d.ts`) and the record models
// (`models.ts`). The build runs it through calvimere_bindings() in shell/CMakeLists.txt.
//
//   for (const auto& [name, text] : *shell::GenerateBindings(desc)) ...   // "App.js", "App.d.ts", "models.ts"
//   auto done = shell::WriteBindings(desc, outDir);                        // rewrites only files that changed
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/bindings.h"

namespace calvimere::shell {

// The files' names and texts; refuses names that are not script identifiers.
base::Result<std::vector<std::pair<std::string, std::string>>> GenerateBindings(const Description& d);
base::Result<void> WriteBindings(const Description& d, const std::string& dir);

// Defined by the program that links the generator main (shell/bindgen/main.cpp): the table to write out.
Description BindingDescription();

}  // namespace calvimere::shell
