/*
 * Finds the file a self-update replaces and where the download goes, then puts the download in
 * place before the restart loop starts the new version. When program() equals
 * Options::systemProgram, the download sits in a private update folder and a root script run
 * through pkexec installs it; that script also refreshes the helper service's copy when its unit
 * file exists. Any other copy is downloaded beside itself and renamed over. The replacement
 * happens at once, and only the start waits for this process to end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "calvimere/build_settings.h"
#include "platform/internal.h"
#include "platform/update.h"

namespace calvimere::platform {

base::Result<std::string> program(const Options& o) {
  // Inside an AppImage, the image file is replaced, not the running program in its mount folder.
  if (std::string image = AppImage(o); !image.empty()) return image;
  auto exe = o.executablePath();
  if (!exe) return exe.error();
  char buf[PATH_MAX];
  // When the path cannot be resolved, for example because it does not exist, the path as given is
  // kept.
  if (::realpath(exe->c_str(), buf) == nullptr) return *exe;
  return std::string(buf);
}

base::Result<std::string> UpdateDownloadPath(const Options& o) {
  auto prog = program(o);
  if (!prog) return prog.error();
  if (*prog == o.systemProgram) {
    const std::string dir = UpdateDir(o);
    // Root installs what this folder holds.
    if (auto r = makePrivateDir(dir, "update folder"); !r) return r.error();
    return base::JoinPath({dir, "calvimere-vpn"});
  }
  // Beside the program, so that the later rename stays within one folder.
  return base::JoinPath({base::DirName(*prog), ".calvimere-vpn.update"});
}

std::string installScript(const std::string& downloaded, const Options& o) {
  const std::string program = base::ShellQuote(o.systemProgram);
  const std::string staged = base::ShellQuote(o.systemProgram + ".new");
  const std::string helper = base::ShellQuote(o.helperProgram);
  const std::string helperStaged = base::ShellQuote(o.helperProgram + ".new");
  std::string s;
  // set -e ends the script at the first failing step, so a failed install leaves the old program
  // in place.
  s += "set -e\n";
  s += "install -m 755 " + base::ShellQuote(downloaded) + " " + staged + "\n";
  // The new file is installed as a .new copy first and then moved over the program, so the path
  // switches from the old file to the complete new one in a single move.
  s += "mv -f " + staged + " " + program + "\n";
  s += "if [ -f " + base::ShellQuote(o.helperUnit) + " ]; then\n";
  // Stopping can fail when the service is not running, and || true keeps set -e from ending the
  // script there.
  s += "  systemctl stop calvimere-vpn-helper || true\n";
  // The helper gets a copy of the newly installed program, not of the download.
  s += "  install -m 755 " + program + " " + helperStaged + "\n";
  s += "  mv -f " + helperStaged + " " + helper + "\n";
  s += "  systemctl start calvimere-vpn-helper\n";
  s += "fi";
  return s;
}

base::Result<void> installAsRoot(const std::string& downloaded, const Options& o) {
  auto pkexec = base::LookPath("pkexec");
  if (!pkexec) {
    return base::Error::New("updating needs pkexec (polkit). Download the new .deb from " +
                            std::string(build::downloadSite) + " instead");
  }
  base::Collected out = base::RunCollected(
      {.path = *pkexec, .args = {"pkexec", "/bin/sh", "-c", installScript(downloaded, o)}, .env = o.environment});
  if (out.result) return base::Ok();
  const base::Error& err = out.result.error();
  // pkexec's exit statuses 126 and 127 are reported as the need for the password.
  if (const auto* exit = err.As<base::ExitError>(); exit != nullptr && (exit->status == 126 || exit->status == 127)) {
    return base::Error::New("the update needs your password to install. Click Update and enter it");
  }
  // pkexec that could not even start wrote nothing: its start failure tells why.
  if (err.As<base::ExitError>() == nullptr) return base::Error::Wrap("could not install the update: ", err);
  // Any other exit status reports what the script printed, trimmed.
  return base::Error::New("could not install the update: " + std::string(base::TrimSpace(out.output)));
}

base::Result<void> ReplaceAndRestart(const std::string& downloaded, const std::vector<std::string>& args,
                                     const Options& o) {
  auto prog = program(o);
  if (!prog) return prog.error();
  // The download is made executable before either route, so a missing download fails here before
  // anything is replaced.
  if (::chmod(downloaded.c_str(), 0755) != 0) return base::PathError("chmod", downloaded, errno);
  if (*prog == o.systemProgram) {
    // The download is removed only after a successful install; a failed install keeps it.
    if (auto r = installAsRoot(downloaded, o); !r) return r;
    (void)::unlink(downloaded.c_str());
  } else if (::rename(downloaded.c_str(), prog->c_str()) != 0) {
    return base::Error::Wrap("could not replace the app: ", base::PathError("rename", downloaded + " " + *prog, errno));
  }
  // The new version starts from the replaced file, which is the AppImage file when running from
  // one.
  return startWhenGone(*prog, args, o);
}

}  // namespace calvimere::platform
