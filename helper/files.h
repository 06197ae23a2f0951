// Small file operations the helper needs, with errors in the program's one "op path: reason" form.
//
//   helper::writeFile(dir + "/install-helper.sh", script, 0600);
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace calvimere::helper {

// Replaces the file at `path` with `data`, mode `mode` also when an older file had another one; a link at `path` is
// not followed.
base::Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace calvimere::helper
