/*
 * Creates a folder chain by recursing to each parent before calling mkdir, and reads a whole file
 * with a retrying read loop. Each failure comes back as a path error that carries the errno saved
 * at the failing call.
 */
#include "core/datafiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"
#include "base/path.h"

namespace calvimere::core {

base::Result<void> makeDirs(const std::string& dir) {
  struct stat st {};
  // An existing path ends the recursion: a folder succeeds, and anything else fails with ENOTDIR
  // without being touched.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = base::DirName(dir);
  // The recursion stops where DirName gives back its own input; without this test that path would
  // recurse forever.
  if (parent != dir) {
    if (auto r = makeDirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // errno is saved before the second stat can overwrite it.
    const int e = errno;
    // Made meanwhile by someone else: fine when it is a folder now.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::PathError("mkdir", dir, e);
  }
  return base::Ok();
}

base::Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; any other error closes the descriptor before returning.
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace calvimere::core
