/*
 * Installs the helper program as a root-owned systemd service. helperSource picks the file to
 * copy. installScript turns that file and the Options paths into one shell script that embeds
 * unitText, whose ExecStart line carries the owner id. install writes the script to a private work
 * folder, runs it through pkexec and turns pkexec's result into a message for the user.
 * InstallAsRoot, when the process is already root, hands the script to /bin/sh -c.
 */
#include "helper/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/files.h"
#include "helper/files.h"

namespace calvimere::helper {
namespace {

base::Result<std::string> runningProgram(const Options& opts) {
  // A non-empty selfPath takes the place of the process's own executable path.
  if (!opts.selfPath.empty()) return opts.selfPath;
  return base::ExecutablePath();
}

std::string unitPath(const Options& opts) {
  return base::JoinPath({opts.unitDir, std::string(serviceName) + ".service"});
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<std::string> helperSource(const Options& opts) {
  auto exe = runningProgram(opts);
  if (!exe) return exe.error();
  std::string path = *exe;
  // realpath resolves links, so a program started through a link finds the helper beside the
  // link's target; if realpath fails, the unresolved path is kept.
  if (std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free); real) {
    path = real.get();
  }
  std::string beside = base::JoinPath({base::DirName(path), helperProgramName});
  // Only a regular file, or a link to one, is taken; otherwise the running program itself is the
  // source.
  if (fileExists(beside)) return beside;
  return path;
}

std::string launcher(const Options& opts) {
  if (const char* app = std::getenv("APPIMAGE"); app != nullptr && *app != '\0') return app;
  auto exe = runningProgram(opts);
  return exe ? *exe : std::string();
}

std::string unitText(std::int64_t owner, const Options& opts) {
  return "[Unit]\n"
         "Description=Calvimere VPN helper (runs the VPN for the Calvimere VPN app)\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         opts.programPath + " --helper --owner " + std::to_string(owner) +
         "\n"
         "Restart=always\n"
         "RestartSec=2\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string installScript(std::string_view source, std::int64_t owner, const Options& opts) {
  const std::string program = base::ShellQuote(opts.programPath);
  const std::string fresh = base::ShellQuote(opts.programPath + ".new");
  const std::string unit = base::ShellQuote(unitPath(opts));
  const std::string service(serviceName);
  std::string s;
  // set -e stops the script at the first failing command, so that command's status becomes the
  // script's exit status.
  s += "set -e\n";
  s += "mkdir -p " + base::ShellQuote(base::DirName(opts.programPath)) + " " + base::ShellQuote(opts.logDir) + "\n";
  // The copy goes to a .new name first, and mv -f replaces the installed program in one step after
  // the service has been stopped.
  s += "cp " + base::ShellQuote(source) + " " + fresh + "\n";
  s += "chown root:root " + fresh + "\n";
  s += "chmod 755 " + fresh + "\n";
  // Stopping fails when the service is not installed yet, and || true keeps set -e from ending the
  // script there.
  s += "systemctl stop " + service + " 2>/dev/null || true\n";
  s += "mv -f " + fresh + " " + program + "\n";
  // The quoted 'UNIT' heredoc delimiter keeps the shell from expanding anything in the unit text.
  s += "cat > " + unit + " <<'UNIT'\n" + unitText(owner, opts) + "UNIT\n";
  s += "chmod 644 " + unit + "\n";
  s += "systemctl daemon-reload\n";
  s += "systemctl enable " + service + "\n";
  s += "systemctl restart " + service + "\n";
  return s;
}

base::Result<void> install(const std::string& workDir, const Options& opts) {
  auto source = helperSource(opts);
  if (!source) return source.error();
  auto pkexec = base::LookPath("pkexec");
  if (!pkexec) {
    return base::Error::New(
        "Calvimere VPN needs pkexec (polkit) to set up the VPN once. Install the \"policykit-1\" or \"polkit\" "
        "package, or run: sudo " +
        launcher(opts) + " --install-helper");
  }
  if (auto r = base::MakeDirs(workDir, 0700); !r) return r.error();
  const std::string script = base::JoinPath({workDir, installScriptName});
  // The script is written with mode 0600 inside the 0700 work folder before pkexec runs it.
  if (auto r = writeFile(script, installScript(*source, ::getuid(), opts), 0600); !r) return r.error();
  // Removes the script when install returns, on every path after this point.
  struct remover {
    const std::string& path;
    ~remover() { ::unlink(path.c_str()); }
  } removeScript{script};

  base::Command cmd;
  cmd.path = *pkexec;
  cmd.args = {*pkexec, "/bin/sh", script};
  base::Collected run = base::RunCollected(cmd);
  if (run.result) return base::Ok();
  // An exit of 126 or 127 from pkexec is reported as the password step not being completed, not as
  // a failure of the script.
  if (const auto* exit = run.result.error().As<base::ExitError>(); exit && (exit->status == 126 || exit->status == 127)) {
    return base::Error::New(
        "Calvimere VPN needs your password once to set up the VPN. Click Connect and enter it to continue.");
  }
  std::string detail(base::TrimSpace(run.output));
  // Without any output (pkexec did not start, or died silently) the run's own failure says what happened.
  if (detail.empty()) detail = run.result.error().text();
  return base::Error::New("could not set up the VPN helper: " + detail);
}

base::Result<void> InstallAsRoot(std::int64_t owner, const Options& opts) {
  // The effective uid must be 0, and the owner is checked next, before any work is done.
  if (::geteuid() != 0) return base::Error::New("run it with sudo");
  if (auto r = checkOwner(owner); !r) return r.error();
  auto source = helperSource(opts);
  if (!source) return source.error();
  base::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"/bin/sh", "-c", installScript(*source, owner, opts)};
  cmd.inheritStdio = true;
  return base::Run(cmd);
}

}  // namespace calvimere::helper
