#include "engine/ownedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <string>
#include <utility>

#include "base/oserror.h"
#include "base/path.h"
#include "base/text.h"

namespace calvimere::engine {
namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool hasDotDot(std::string_view p) {
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// The checked file, open for reading; no descriptor when it is missing and need not exist.
base::Result<Fd> openOwnedFile(std::string_view path, std::optional<uid_t> owner, bool mustExist) {
  if (path.empty() || path.front() != '/') return base::Error::New(base::QuoteBeginning(path) + " is not an absolute path");
  if (hasDotDot(path)) return base::Error::New(base::QuoteBeginning(path) + " has a \"..\" element");
  // The texts below name the path: it is no longer than the system takes.
  if (path.size() >= PATH_MAX) return base::Error::New(base::QuoteBeginning(path) + " is too long");
  const std::string file(path);
  const std::string dir = base::DirName(path);
  const std::string name = base::BaseName(path);

  // The folder is opened first and checked through its descriptor, so the file is looked up in exactly the folder
  // whose owner was checked, whatever symbolic links lead to it.
  // A folder that is missing, cannot be opened or belongs to another gets one answer: root can open folders that the
  // user cannot, and telling them apart would tell the user what lies in those.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  struct stat st {};
  const uid_t euid = ::geteuid();
  if (d.fd < 0 || ::fstat(d.fd, &st) != 0 || !(owner ? st.st_uid == *owner : (st.st_uid == 0 || st.st_uid == euid))) {
    const std::string want = owner ? "uid " + std::to_string(*owner)
                                   : (euid == 0 ? std::string("root") : "root or uid " + std::to_string(euid));
    return base::Error::New("folder " + dir + " is not a folder of " + want);
  }

  if (::fstatat(d.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && !mustExist) return Fd();
    return base::PathError("stat", file, errno);
  }
  if (S_ISLNK(st.st_mode)) return base::Error::New(file + " is a symbolic link");
  if (!S_ISREG(st.st_mode)) return base::Error::New(file + " is not a regular file");
  Fd f(::openat(d.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ELOOP) return base::Error::New(file + " is a symbolic link");
    return base::PathError("open", file, errno);
  }
  // The name may have been swapped between the look-up and the open.
  if (::fstat(f.fd, &st) != 0) return base::PathError("stat", file, errno);
  if (!S_ISREG(st.st_mode)) return base::Error::New(file + " is not a regular file");
  return f;
}

}  // namespace

base::Result<void> CheckOwnedFile(std::string_view path, std::optional<uid_t> owner, bool mustExist) {
  auto f = openOwnedFile(path, owner, mustExist);
  if (!f) return f.error();
  return base::Ok();
}

base::Result<std::string> ReadOwnedFile(std::string_view path, std::optional<uid_t> owner, std::size_t limit) {
  auto f = openOwnedFile(path, owner, true);
  if (!f) return f.error();
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(f->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      return base::Error::New(std::string(path) + " is larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace calvimere::engine
