/*
 * Writes a whole file in one call: it opens without following a final link, forces the mode,
 * writes all bytes and closes, and each failing step is reported as a path error naming that step.
 */
#include "helper/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"

namespace calvimere::helper {

base::Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::PathError("open", path, errno);
  // An older file keeps its mode through O_CREAT; set it again.
  if (::fchmod(fd, mode) != 0) {
    // errno is saved before close, because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return base::PathError("chmod", path, err);
  }
  if (auto written = base::WriteAll(fd, data, path); !written) {
    ::close(fd);
    return written.error();
  }
  if (::close(fd) != 0) return base::PathError("close", path, errno);
  return base::Ok();
}

}  // namespace calvimere::helper
