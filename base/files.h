// Folder creation, whole writes and whole-file reads, with failures in the program's one "op path: reason" form.
//
//   if (auto r = base::MakeDirs(dir, 0700); !r) return r.error();   // "mkdir /a/b: not a directory"
//   base::Result<std::string> text = base::ReadFile(path);           // "open /a/x: no such file or directory"
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace calvimere::base {

// mkdir -p: creates `dir` and its missing parents with `mode` (the umask applies); an existing folder, also one made
// meanwhile by someone else, is no failure; a file in the way is "mkdir PATH: not a directory".
Result<void> MakeDirs(const std::string& dir, mode_t mode = 0755);

// Writes all of `data` to `fd`, across short writes and interruptions; a failure is "write PATH: reason".
Result<void> WriteAll(int fd, std::string_view data, const std::string& path);

// Creates or truncates the file at `path` (new files get `mode`, the umask applies) and writes all of `data`.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Replaces the file at `path` whole: writes `data` to a temporary file of this write's own beside it ("PATH.tmp."
// and six random characters, made exclusively and never through a link, then given `mode`), syncs it, and renames it
// over `path`. The folder is made with parents (0755) when missing. On any failure the temporary file is removed,
// `path` is as it was, and the first failure is returned. Two writers never see each other's temporary file.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole content of the regular file at `path` (a link to one is followed). Anything else there, such as a FIFO,
// a device or a folder, is "read PATH: not a regular file" at once: reading never waits for a writer.
Result<std::string> ReadFile(const std::string& path);

}  // namespace calvimere::base
