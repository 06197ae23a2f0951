// The built program as a child process: its helper modes, the error file of a start that cannot go on, and the
// single-instance hand-over under the display of the test run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/entry.h"

namespace calvimere::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;  // exit status, -1 when ended by a signal
  std::string out, err;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/calvimere-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);  // reachable by the unprivileged user of the helper-mode cases
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs `program` with `argv` (argv[0] included) and an environment of only `env`; `prefix` runs before it (such
  // as setpriv). The child gets its own process group, which is killed afterwards with anything left in it.
  Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::vector<std::string>& prefix = {}, const std::string& program = CALVIMERE_APP_PROGRAM) {
    const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
    std::vector<std::string> args = prefix;
    std::string path = program;
    if (!prefix.empty()) {
      // The prefix program runs ours by its path.
      path = prefix[0];
      args.push_back(program);
      args.insert(args.end(), argv.begin() + 1, argv.end());
    } else {
      args = argv;
    }
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> a, e;
      for (auto& s : args) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envs) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(path.c_str(), a.data(), e.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::kill(-pid, SIGKILL);
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = readAll(outPath);
    o.err = readAll(errPath);
    return o;
  }

  // The environment of a user whose files all lie in the test folder.
  std::map<std::string, std::string> userEnv() {
    return {{"HOME", dir + "/home"}, {"TMPDIR", dir}, {"PATH", "/usr/bin:/bin"}};
  }

  // The environment of that user for a window on `display`, with a private runtime folder and no session bus.
  std::map<std::string, std::string> windowEnv(const char* display) {
    auto env = userEnv();
    env["DISPLAY"] = display;
    env["XDG_CONFIG_HOME"] = dir + "/home/.config";
    env["XDG_RUNTIME_DIR"] = dir + "/run";
    env["NO_AT_BRIDGE"] = "1";
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    if (const char* xauth = std::getenv("XAUTHORITY")) env["XAUTHORITY"] = xauth;
    fs::create_directories(dir + "/home");
    fs::create_directories(dir + "/run");
    fs::permissions(dir + "/run", fs::perms::owner_all);
    return env;
  }

  // Helper modes that get as far as the helper server or the installation must not touch the machine: they run as
  // the unprivileged user, for whom the socket folder and the install paths are not writable.
  std::vector<std::string> unprivileged() {
    if (::geteuid() != 0) return {};
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }

  std::string dir;
};

TEST_F(ProgramTest, HelperModes) {
  const std::string program = CALVIMERE_APP_PROGRAM;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool asNobody;
    int status;
    std::string errStart;  // the start of standard error
  };
  const std::string usage = "usage: --helper --owner UID\n";
  const std::string hint = "run it with sudo from your own account: sudo ./bin/calvimere-vpn --install-helper\n";
  const std::vector<Case> cases = {
      {{"--helper"}, {}, false, 2, usage},
      {{"--helper", "--owner"}, {}, false, 2, usage},
      {{"--helper", "--user", "1000"}, {}, false, 2, usage},
      {{"--helper", "--owner", "-1"}, {}, false, 2, usage},
      {{"--helper", "--owner", "-7", "more"}, {}, false, 2, usage},
      // A value that is no number serves with owner 0, and an extra argument is ignored: the server is reached,
      // and fails on the socket folder for this user.
      {{"--helper", "--owner", "abc"}, {}, true, 1, "helper: "},
      {{"--helper", "--owner", "1000", "extra"}, {}, true, 1, "helper: "},
      {{"--install-helper"}, {}, false, 2, hint},
      {{"--install-helper"}, {{"SUDO_UID", "me"}}, false, 2, hint},
      {{"--install-helper", "--owner", "5"}, {{"SUDO_UID", ""}}, false, 2, hint},
      {{"--install-helper"}, {{"SUDO_UID", "1000"}}, true, 1, "install: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"./bin/calvimere-vpn"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = userEnv();
    env.insert(c.env.begin(), c.env.end());
    const Outcome o = run(argv, env, c.asNobody ? unprivileged() : std::vector<std::string>{}, program);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, c.status) << name << "\n" << o.err;
    EXPECT_THAT(o.err, StartsWith(c.errStart)) << name;
    if (c.status == 2) {
      EXPECT_EQ(o.err, c.errStart) << name;
    }
    EXPECT_EQ(o.out, "") << name;
    // The helper modes never write the error file.
    EXPECT_FALSE(fs::exists(dir + "/calvimere-vpn-error.txt")) << name;
  }
}

TEST_F(ProgramTest, InstallHelperSetsUpTheServiceAndSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  for (const char* path : {"/usr/local/lib", "/etc/systemd/system", "/var/log"}) {
    if (!fs::is_directory(path)) GTEST_SKIP() << path << " is missing here";
  }
  if (run({"unshare", "-m", "true"}, userEnv(), {}, "/usr/bin/unshare").status != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  // The install paths are folders of the test inside a private mount namespace, and systemctl only records.
  for (const char* sub : {"lib", "units", "log", "bin"}) fs::create_directories(dir + "/" + sub);
  std::ofstream(dir + "/bin/systemctl") << "#!/bin/sh\necho \"$*\" >> '" << dir << "/systemctl.log'\n";
  fs::permissions(dir + "/bin/systemctl", fs::perms::owner_all);
  const std::string script = R"(
    set -e
    mount --bind "$1/lib" /usr/local/lib
    mount --bind "$1/units" /etc/systemd/system
    mount --bind "$1/log" /var/log
    PATH="$1/bin:$PATH" exec "$0" --install-helper
  )";
  auto env = userEnv();
  env["SUDO_UID"] = "1000";
  const Outcome o =
      run({"unshare", "-m", "/bin/sh", "-c", script, CALVIMERE_APP_PROGRAM, dir}, env, {}, "/usr/bin/unshare");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "The Calvimere VPN helper is set up. Open Calvimere VPN and click Connect.\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::exists(dir + "/lib/calvimere-vpn/calvimere-vpn-helper"));
  EXPECT_THAT(readAll(dir + "/units/calvimere-vpn-helper.service"), HasSubstr("--owner 1000"));
  EXPECT_THAT(readAll(dir + "/systemctl.log"), HasSubstr("restart calvimere-vpn-helper"));
  EXPECT_FALSE(fs::exists(dir + "/calvimere-vpn-error.txt"));
}

TEST_F(ProgramTest, ACoreThatCannotBeMadeLeavesTheErrorFile) {
  // The configuration folder lies under a plain file, so the data folder cannot be made.
  std::ofstream(dir + "/file") << "x";
  struct Case {
    std::string tz;
    std::string zone;  // pattern of the offset
  };
  for (const Case& c : {Case{"UTC0", "Z"}, Case{"XST-8", "\\+08:00"}, Case{"YST+5:30", "-05:30"}}) {
    auto env = userEnv();
    env["XDG_CONFIG_HOME"] = dir + "/file/config";
    env["TZ"] = c.tz;
    const Outcome o = run({"calvimere-vpn", "--autostart"}, env);
    EXPECT_EQ(o.status, 1) << c.tz;
    const std::string text = readAll(dir + "/calvimere-vpn-error.txt");
    EXPECT_THAT(text, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}" + c.zone + " mkdir " + dir +
                                   "/file: not a directory"))
        << c.tz;
    EXPECT_EQ(o.err, text.substr(text.find(' ') + 1) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/calvimere-vpn-error.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }

  // A link planted under the file's name is not followed; the exit status stays 1.
  fs::remove(dir + "/calvimere-vpn-error.txt");
  fs::create_symlink(dir + "/elsewhere", dir + "/calvimere-vpn-error.txt");
  auto env = userEnv();
  env["XDG_CONFIG_HOME"] = dir + "/file/config";
  EXPECT_EQ(run({"calvimere-vpn"}, env).status, 1);
  EXPECT_FALSE(fs::exists(dir + "/elsewhere"));
}

TEST_F(ProgramTest, AnErrorFilePlantedByAnotherIsLeftAloneAndTheMessageStillShown) {
  const std::string file = dir + "/calvimere-vpn-error.txt";
  std::ofstream(dir + "/file") << "x";
  auto env = userEnv();
  env["XDG_CONFIG_HOME"] = dir + "/file/config";
  const std::string message = "mkdir " + dir + "/file: not a directory\n";
  struct Case {
    std::string name;
    std::function<int()> plant;  // makes what lies under the file's name; a descriptor to close afterwards, or -1
    std::string keeps = "theirs";  // what a regular file there still holds afterwards
  };
  const Case cases[] = {
      {"a FIFO nobody reads", [&] { return ::mkfifo(file.c_str(), 0666) == 0 ? -1 : -2; }},
      {"a FIFO its planter reads",
       [&] { return ::mkfifo(file.c_str(), 0666) == 0 ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK) : -2; }},
      {"another user's file open to all",
       [&] {
         std::ofstream(file) << "theirs";
         if (::geteuid() != 0) return -3;
         return ::chown(file.c_str(), 65534, 65534) == 0 && ::chmod(file.c_str(), 0666) == 0 ? -1 : -2;
       }},
      {"a hard link to another file of the user's",
       [&] {
         std::ofstream(dir + "/notes.txt") << "mine";
         return ::link((dir + "/notes.txt").c_str(), file.c_str()) == 0 ? -1 : -2;
       },
       "mine"},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    const int fd = c.plant();
    if (fd == -3) continue;  // only root can plant another user's file
    ASSERT_NE(fd, -2) << c.name;
    // A start that waits on the file is ended after 30 seconds (status 124).
    const Outcome o = run({"calvimere-vpn"}, env, {"/usr/bin/timeout", "30"});
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.err, message) << c.name;
    if (fd >= 0) {
      char buf[64];
      EXPECT_LE(::read(fd, buf, sizeof buf), 0) << c.name << ": the message went into the planted FIFO";
      ::close(fd);
    }
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(readAll(file), c.keeps) << c.name;
    } else {
      EXPECT_TRUE(fs::is_fifo(file)) << c.name;
    }
  }
}

TEST_F(ProgramTest, ADataFolderInTheTemporaryFolderThatIsNotTheUsersOwnStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make another user's folder";
  // No configuration folder: the data folder falls back to the temporary folder, where another user made it first.
  const std::string data = dir + "/Calvimere VPN";
  fs::create_directories(data);
  std::ofstream(data + "/settings.json") << R"({"token":"theirs"})";
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((data + "/settings.json").c_str(), 65534, 65534), 0);
  auto env = userEnv();
  env.erase("HOME");
  const Outcome o = run({"calvimere-vpn"}, env);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "the data folder " + data + " belongs to someone else\n");
  EXPECT_THAT(readAll(dir + "/calvimere-vpn-error.txt"), HasSubstr(" the data folder " + data + " belongs"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
  EXPECT_EQ(readAll(data + "/settings.json"), R"({"token":"theirs"})");
}

TEST_F(ProgramTest, ASecondStartHandsOverAndEndsWithStatusOne) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
  if (run({"unshare", "-rn", "true"}, userEnv(), {}, "/usr/bin/unshare").status != 0) {
    GTEST_SKIP() << "no user and network namespaces here";
  }
  // Both copies run in one private network namespace: no request leaves the loopback, and the single-instance lock
  // (an abstract socket) is theirs alone. The second copy starts once the first holds the lock.
  const std::string script = R"(
    "$0" & first=$!
    i=0
    while ! grep -q '@zjjudutbd-yrs-0n6f0w0g' /proc/net/unix; do
      i=$((i+1)); if [ $i -gt 600 ]; then echo "no lock"; exit 3; fi; sleep 0.1
    done
    "$0" --second; echo "second=$?"
    if kill -0 $first 2>/dev/null; then echo "first running"; fi
    kill $first
  )";
  const auto env = windowEnv(display);
  const Outcome o =
      run({"unshare", "-rn", "/bin/sh", "-c", script, CALVIMERE_APP_PROGRAM}, env, {}, "/usr/bin/unshare");
  EXPECT_THAT(o.out, HasSubstr("second=1\n")) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("first running\n")) << o.out << o.err;
  // The first copy made its data folder; the second never got that far.
  EXPECT_TRUE(fs::is_directory(dir + "/home/.config/Calvimere VPN"));
  EXPECT_FALSE(fs::exists(dir + "/calvimere-vpn-error.txt"));
}

TEST_F(ProgramTest, TheWindowCarriesItsIconAtTheSizesDesktopsShow) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
  if (run({"unshare", "-rn", "true"}, userEnv(), {}, "/usr/bin/unshare").status != 0) {
    GTEST_SKIP() << "no user and network namespaces here";
  }
  // In a private network namespace, so that no request leaves the loopback; its own window only, as other tests'
  // windows of the same name come and go on the shared display.
  const std::string script = R"(
    "$0" & p=$!
    # A search fails outright when another window goes away while it walks the tree: ask again.
    for i in $(seq 600); do
      id=$(xdotool search --all --onlyvisible --pid "$p" --name '^Calvimere VPN$' 2>/dev/null | head -1)
      [ -n "$id" ] && break
      sleep 0.1
    done
    xprop -len 4000000 -id "$id" -notype 32c _NET_WM_ICON
    kill $p
  )";
  const auto env = windowEnv(display);
  const Outcome o =
      run({"unshare", "-rn", "/bin/sh", "-c", script, CALVIMERE_APP_PROGRAM}, env, {}, "/usr/bin/unshare");
  // "_NET_WM_ICON = W, H, W*H pixels, W, H, ...": the size of each icon in turn.
  std::vector<std::string> sizes;
  const std::size_t eq = o.out.find(" = ");
  ASSERT_NE(eq, std::string::npos) << o.out.substr(0, 200) << o.err;
  std::istringstream in(o.out.substr(eq + 3));
  std::vector<unsigned long> values;
  for (std::string v; std::getline(in, v, ',');) values.push_back(std::stoul(v));
  for (std::size_t i = 0; i + 1 < values.size(); i += 2 + values[i] * values[i + 1]) {
    sizes.push_back(std::to_string(values[i]) + "x" + std::to_string(values[i + 1]));
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"256x256", "128x128", "64x64", "48x48", "32x32", "16x16"}));
}

TEST(VersionNumberTest, LeadingWholeNumberOfTheBuildText) {
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"1002670", 1002670},
      {"+12", 12},
      {"-3", -3},
      {"42abc", 42},  // begins with a number
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {" 7", 0},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},  // does not fit
  };
  for (const auto& c : cases) EXPECT_EQ(versionNumberFromText(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace calvimere::app
