#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/oserror.h"
#include "base/path.h"

namespace calvimere::base {
namespace {

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int e = errno;
    if (e == EEXIST && isDir(dir)) return Ok();
    return PathError("mkdir", dir, e);
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in the file's place would otherwise hold the open (and each read) until someone writes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  // Closed on every way out, also when memory for the text runs out.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    if (n == 0) return PathError("write", path, EIO);  // never taken for files, but no endless loop either
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  if (auto written = WriteAll(fd, data, path); !written) {
    ::close(fd);
    return written.error();
  }
  if (::close(fd) != 0) return PathError("close", path, errno);
  return Ok();
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (auto r = MakeDirs(DirName(path)); !r) return r;
  // Made exclusively (O_EXCL never follows a link), so another writer can neither cut it nor rename it half-written.
  std::string tmp = path + ".tmp.XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", path + ".tmp.XXXXXX", errno);

  std::optional<Error> failure;
  if (::fchmod(fd, mode) != 0) failure = PathError("chmod", tmp, errno);
  if (!failure) {
    if (auto written = WriteAll(fd, data, tmp); !written) failure = written.error();
  }
  if (!failure && ::fsync(fd) != 0) failure = PathError("sync", tmp, errno);
  // Closed whatever happened; no retry on EINTR (the descriptor is gone on Linux).
  if (::close(fd) != 0 && !failure) failure = PathError("close", tmp, errno);
  if (!failure && ::rename(tmp.c_str(), path.c_str()) != 0) failure = PathError("rename", tmp + " " + path, errno);
  // No later write takes the name, so a failed one leaves nothing behind.
  if (failure) {
    ::unlink(tmp.c_str());
    return *failure;
  }
  return Ok();
}

}  // namespace calvimere::base
