// The helper program's command line, run against the built program.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "calvimere/build_settings.h"
#include "helper/install.h"
#include "helper/protocol.h"
#include "testing/copy.h"
#include "testing/tempdir.h"

namespace calvimere {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program under test is the path given by the CALVIMERE_HELPER_PROGRAM macro.
const std::string program = CALVIMERE_HELPER_PROGRAM;
// The exact text main writes to stderr for any command line it rejects.
const std::string usage = "usage: --helper --owner UID\n";

// status is 0 when the run succeeds, the exit status when it ends with an ExitError, and -1 for
// any other failure.
struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the program with `args` (after `prefix`, e.g. a drop to another user), its two streams kept apart.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
  // The folder carries this process's id, so test processes running at once do not share output
  // files; each call removes it before returning.
  const fs::path dir = fs::temp_directory_path() / ("calvimere-helper-main-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> words = prefix;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  // exec makes the shell replace itself with the program, so the status seen is the program's own;
  // every word is shell-quoted, and stdout and stderr go to separate files to be compared apart.
  std::string line = "exec";
  for (const auto& w : words) line.append(" ").append(base::ShellQuote(w));
  line.append(" >").append(base::ShellQuote((dir / "out").string()));
  line.append(" 2>").append(base::ShellQuote((dir / "err").string()));
  base::Command c;
  c.path = "/bin/sh";
  c.args = {"/bin/sh", "-c", line};
  base::Result<void> r = base::Run(c);
  Outcome o;
  o.status = 0;
  // A failure that is not an ExitError leaves -1, which no case expects, so it shows up as a
  // mismatch.
  if (!r) {
    const auto* exit = r.error().As<base::ExitError>();
    o.status = exit ? exit->status : -1;
  }
  o.out = readFile((dir / "out").string());
  o.err = readFile((dir / "err").string());
  fs::remove_all(dir);
  return o;
}

TEST(HelperProgramTest, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string version = std::string(build::versionText) + "\n";
  // Only "--version" alone and "--helper --owner UID" are accepted; extra words, another order,
  // other letter case, a negative, spaced, fractional or 64-bit-overflowing number, and 4294967295
  // all end with status 2 and the usage text.
  const Case cases[] = {
      {{"--version"}, 0, version, ""},
      {{"--version", "x"}, 2, "", usage},
      {{}, 2, "", usage},
      {{"--helper"}, 2, "", usage},
      {{"--helper", "--owner"}, 2, "", usage},
      {{"--helper", "--owner", "-1"}, 2, "", usage},
      {{"--helper", "--owner", "abc"}, 2, "", usage},
      {{"--helper", "--owner", " 1"}, 2, "", usage},
      {{"--helper", "--owner", "1.0"}, 2, "", usage},
      {{"--helper", "--owner", "9223372036854775808"}, 2, "", usage},
      // Outside the range of user ids: 4294967295 would leave the socket unchanged.
      {{"--helper", "--owner", "4294967295"}, 2, "", usage},
      {{"--helper", "--owner", "1000", "x"}, 2, "", usage},
      {{"--owner", "--helper", "1000"}, 2, "", usage},
      {{"--owner", "1000", "--helper"}, 2, "", usage},
      {{"--Helper", "--owner", "1000"}, 2, "", usage},
      {{"--VERSION"}, 2, "", usage},
  };
  // name joins the arguments for the failure message; for example {"--helper", "--owner", "-1"}
  // gives "--helper --owner -1 ".
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
  }
}

TEST(HelperProgramTest, RefusesToServeWithoutRoot) {
  // These owners, "+0" among them, pass parsing and the range check, so the run as uid 65534
  // reaches Serve and fails there with status 1 and the root message.
  for (const std::string owner : {"1000", "+0", "4294967294"}) {
    const Outcome o = run({"--helper", "--owner", owner}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(o.status, 1) << owner;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "helper: the helper must run as root\n");
  }
}

// Whether `ip` shows the link `name` up, down or not at all.
std::string linkState(const std::string& name) {
  // value() is only reached where ip is present, since the tunnel part is skipped without it.
  base::Command c;
  c.path = base::LookPath("ip").value();
  c.args = {"ip", "-o", "link", "show", "dev", name};
  base::Collected out = base::RunCollected(c);
  // A failing ip run means there is no such device; otherwise the flags decide, e.g.
  // "<POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP>" contains ",UP".
  if (!out.result) return "gone";
  return out.output.find(",UP") != std::string::npos ? "up" : "down";
}

// Runs the real program as the service would, on the real socket path, inside private mount and network namespaces
// with fresh /run and /var/log, and reports what it saw as one text ("skip: ..." when namespaces cannot be had).
// With `tun`, it also starts a tunnel and stops it again.
std::string serveInPrivateNamespace(const std::string& owner, const std::string& report, bool tun) {
  // In a fresh copy of this program, whose namespaces go with it.
  const int status = calvimere::testing::RunInCopy([&] {
    // The report file is how the copy passes its findings back, since RunInCopy returns only a
    // status.
    std::ofstream out(report);
    // Mounts are made private before the tmpfs mounts so these do not reach the host, and the
    // fresh /run and /var/log start with no socket and no log folder; any failure writes a skip
    // text and returns 0, so the parent reads it.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0 ||
        ::mount("tmpfs", "/var/log", "tmpfs", 0, nullptr) != 0) {
      out << "skip: no private mount namespace";
      out.close();
      return 0;
    }
    base::Command c;
    c.path = program;
    c.args = {program, "--helper", "--owner", owner};
    auto pid = base::Start(c);
    if (!pid) {
      out << "start failed: " << pid.error().text();
      out.close();
      return 0;
    }
    // Up to 300 tries, 10 ms apart, give the server time to create its socket before version
    // answers.
    helper::Options opts;  // the production socket path
    base::Result<helper::response> r = base::Error::New("never answered");
    for (int i = 0; i < 300; ++i) {
      r = helper::call("version", "", 2s, opts);
      if (r) break;
      std::this_thread::sleep_for(10ms);
    }
    // st starts zeroed, so if stat fails the report shows "socket 0:0 0" and the expected text
    // does not match.
    struct stat st {};
    ::stat(opts.socketPath.c_str(), &st);
    out << (r ? helper::writeResponse(*r) : "error: " + r.error().text());
    out << "socket " << st.st_uid << ":" << st.st_gid << " " << std::oct << (st.st_mode & 07777) << "\n";
    out << "log folder " << (fs::is_directory("/var/log/calvimere-vpn") ? "made" : "missing") << "\n";
    if (tun) {
      // The process id keeps the link name apart from other runs, e.g. "cvh4242".
      const std::string name = "cvh" + std::to_string(::getpid());
      // A tun inbound on that link with auto routing and a direct outbound as the final route, so
      // the link should appear on start and vanish on stop.
      const std::string doc = R"({"log":{"level":"info"},"inbounds":[{"type":"tun","tag":"tun-in",)"
                              R"("interface_name":")" + name + R"(","address":["172.19.0.1/30"],"auto_route":true,)"
                              R"("strict_route":true,"stack":"mixed"}],"outbounds":[{"tag":"direct","type":"direct"}],)"
                              R"("route":{"final":"direct","rule_set":[]}})";
      // The link state is read after start and after stop; the test expects "up" and then "gone".
      auto started = helper::call("start", doc, 100s, opts);
      out << "start " << (started ? helper::writeResponse(*started) : started.error().text() + "\n");
      out << "link " << linkState(name) << "\n";
      auto stopped = helper::call("stop", "", 30s, opts);
      out << "stop " << (stopped ? helper::writeResponse(*stopped) : stopped.error().text() + "\n");
      out << "link " << linkState(name) << "\n";
      out << "log " << (fs::file_size("/var/log/calvimere-vpn/vpn.log") > 0 ? "written" : "empty") << "\n";
    }
    ::kill(*pid, SIGTERM);
    (void)base::Wait(*pid);
    out.close();
    return 0;
  });
  // A failing copy becomes the returned text, so the comparison in the test shows it.
  if (status != 0) return "copy ended with status " + std::to_string(status);
  return readFile(report);
}

// The first run serves for owner 1000 and checks the version answer, a socket owned 1000:0 with
// mode 600 and the log folder; the second serves for root and also runs a tunnel.
TEST(HelperProgramTest, ServesOnTheSystemSocketAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The report folder is visible to the copy as well; the report file is removed after each run.
  const calvimere::testing::TempDir reports("helper-report");  // shared with the child
  const std::string report = reports / "report";
  const std::string answer =
      "{\"ok\":true,\"status\":\"stopped\",\"version\":\"" + std::string(build::versionText) + "\"}\n";
  std::string got = serveInPrivateNamespace("1000", report, false);
  fs::remove(report);
  // A copy that could not get its namespaces passes its own skip text as the reason.
  if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, answer + "socket 1000:0 600\nlog folder made\n");

  // This skip comes after the first run's checks, so those still count when the tunnel part cannot
  // run.
  if (::access("/dev/net/tun", F_OK) != 0 || !base::LookPath("ip")) {
    GTEST_SKIP() << "no /dev/net/tun or no ip program";
  }
  got = serveInPrivateNamespace("0", report, true);
  fs::remove(report);
  EXPECT_EQ(got, answer + "socket 0:0 600\nlog folder made\n"
                          "start {\"ok\":true,\"status\":\"started\"}\nlink up\n"
                          "stop {\"ok\":true,\"status\":\"stopped\"}\nlink gone\nlog written\n");
}

}  // namespace
}  // namespace calvimere
