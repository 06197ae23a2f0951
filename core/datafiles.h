// Small file helpers of the core's data folder: creating a folder with its parents and reading a whole file.
//
//   if (auto r = makeDirs(dir); !r) return r.error();     // "mkdir /a/b: not a directory"
//   base::Result<std::string> text = readWholeFile(path);  // "open /a/x: no such file or directory"
#pragma once

#include <string>

#include "base/result.h"

namespace calvimere::core {

// mkdir -p with permissions 0755 (the umask applies); an existing folder is no error.
base::Result<void> makeDirs(const std::string& dir);

// The file's bytes; operating-system errors in the "op path: reason" form.
base::Result<std::string> readWholeFile(const std::string& path);

}  // namespace calvimere::core
