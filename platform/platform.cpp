/*
 * Answers the desktop questions from an Options value, reading the system only where the options
 * leave a fact unset. Getenv and environmentOf use the options' environment list when set and the
 * process's own otherwise; TempDir, ConfigDir and UpdateDir build on Getenv. chooseDataDir picks
 * the data folder from the executable path, ConfigDir and TempDir, and DataDir, UsableDataDir and
 * Portable all share that choice. makePrivateDir guards a data folder that lands in the shared
 * temporary folder.
 */
#include "platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "platform/internal.h"

extern char** environ;

namespace calvimere::platform {

namespace {

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::vector<std::string> environmentOf(const Options& o) {
  if (o.environment) return *o.environment;
  std::vector<std::string> out;
  // The loop stops at the null pointer that ends environ.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> Getenv(std::string_view name, const Options& o) {
  if (!o.environment) {
    const std::string n(name);
    if (const char* v = ::getenv(n.c_str())) return std::string(v);
    return std::nullopt;
  }
  // The first entry wins, as getenv has it.
  for (const std::string& entry : *o.environment) {
    // The size check keeps entry[name.size()] in range and needs the '=' right after the name, so
    // "HOMEX=1" does not match "HOME".
    if (entry.size() > name.size() && entry[name.size()] == '=' && startsWith(entry, name)) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::string TempDir(const Options& o) {
  std::string dir = Getenv("TMPDIR", o).value_or("");
  return dir.empty() ? "/tmp" : dir;
}

std::optional<std::string> ConfigDir(const Options& o) {
  const std::string xdg = Getenv("XDG_CONFIG_HOME", o).value_or("");
  if (!xdg.empty()) {
    // A relative XDG_CONFIG_HOME gives none rather than falling back to HOME.
    if (xdg.front() != '/') return std::nullopt;
    return xdg;
  }
  const std::string home = Getenv("HOME", o).value_or("");
  if (home.empty()) return std::nullopt;
  return base::JoinPath({home, ".config"});
}

std::string UpdateDir(const Options& o) { return base::JoinPath({TempDir(o), "calvimere-vpn-update"}); }

namespace {

struct DataDirChoice {
  std::string path;
  bool shared = false;  // in the temporary folder, which other users can write to
};

DataDirChoice chooseDataDir(const Options& o) {
  if (auto exe = o.executablePath()) {
    const std::string beside = base::JoinPath({base::DirName(*exe), "data"});
    // isDir uses stat, so a link to a folder counts while a file named "data" does not; the
    // executable path is used as reported, links unresolved.
    if (isDir(beside)) return {beside};
  }
  if (auto config = ConfigDir(o)) return {base::JoinPath({*config, "Calvimere VPN"})};
  // Only this last choice is marked shared.
  return {base::JoinPath({TempDir(o), "Calvimere VPN"}), true};
}

}  // namespace

base::Result<void> makePrivateDir(const std::string& dir, std::string_view what) {
  // MakeDirs runs first so that a missing folder is made 0700; a file at the path already fails
  // here with its mkdir error.
  if (auto r = base::MakeDirs(dir, 0700); !r) return r.error();
  struct stat st {};
  // lstat does not follow links, so a link at the path is not a folder and is refused with the
  // same "someone else" error as a folder owned by another user.
  if (::lstat(dir.c_str(), &st) != 0) return base::PathError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Error::New("the " + std::string(what) + " " + dir + " belongs to someone else");
  }
  // Any group or other bit, as in 0707 or 0770, makes it 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return base::PathError("chmod", dir, errno);
  return base::Ok();
}

std::string DataDir(const Options& o) { return chooseDataDir(o).path; }

base::Result<std::string> UsableDataDir(const Options& o) {
  DataDirChoice choice = chooseDataDir(o);
  // Folders beside the program or in the configuration folder are returned without being made or
  // checked.
  if (choice.shared) {
    if (auto r = makePrivateDir(choice.path, "data folder"); !r) return r.error();
  }
  return std::move(choice.path);
}

bool Portable(const Options& o) {
  auto exe = o.executablePath();
  if (!exe) return false;
  // A text comparison: exe "/home/u/calvimere-vpn" gives "/home/u", which begins
  // "/home/u/.config/Calvimere VPN", so the result is true.
  return startsWith(DataDir(o), base::DirName(*exe));
}

std::string deviceLabel(std::string_view os) {
  if (os == "windows") return "Windows PC";
  if (os == "darwin") return "Mac";
  if (os == "linux") return "Linux PC";
  return std::string(os);
}

std::string DeviceName(const Options& o) {
  std::string host;
  if (o.hostName) {
    host = *o.hostName;
  } else {
    // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even when cut short.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  }
  std::string label = deviceLabel("linux");
  // Also taken when o.hostName is set but empty.
  if (host.empty()) return label;
  return label + " (" + host + ")";
}

std::string OSName(const Options& o) {
  auto text = base::ReadFile(o.osReleasePath);
  if (!text) return "Linux";
  std::string_view rest = *text;
  constexpr std::string_view key = "PRETTY_NAME=";
  while (true) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Only a line that starts with the key matches, and the first such line wins; an indented "
    // PRETTY_NAME=" line is skipped.
    if (startsWith(line, key)) {
      line.remove_prefix(key.size());
      while (!line.empty() && line.front() == '"') line.remove_prefix(1);
      while (!line.empty() && line.back() == '"') line.remove_suffix(1);
      // Every leading and trailing double quote is stripped, so ""a"b"" gives a"b, while single
      // quotes stay.
      return std::string(line);
    }
    if (end == std::string_view::npos) return "Linux";
    rest.remove_prefix(end + 1);
  }
}

bool IsAdmin() { return ::geteuid() == 0; }

base::Result<void> CleanupOldVersion(const Options& o) {
  const std::string dir = UpdateDir(o);
  std::error_code ec;
  // remove_all removes a symbolic link itself, never what it points to.
  std::filesystem::remove_all(dir, ec);
  // A missing folder gives no error from remove_all; any other failure is reported as an unlinkat
  // path error with the system's error code.
  if (ec) return base::PathError("unlinkat", dir, ec.value());
  return base::Ok();
}

}  // namespace calvimere::platform
