#include "helper/server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "base/oserror.h"
#include "base/path.h"
#include "base/tasks.h"
#include "base/text.h"
#include "engine/builtin.h"
#include "base/files.h"
#include "helper/files.h"
#include "helper/requestreader.h"

namespace calvimere::helper {
namespace {

using Clock = std::chrono::steady_clock;

// Threads that have served a connection go back to accepting while no more than this many others are free, so a
// steady stream of exchanges does not start a thread for each one.
constexpr int idleThreads = 2;

// A request larger than this gives its memory back to the system once it is done.
constexpr std::size_t trimAfterBytes = 4 << 20;

// What the connection threads and the watchdog share. Each connection thread holds it by a shared pointer, since the
// caller of Serve does not wait for them in production.
struct serverState {
  serverState(std::string logFile, engine::EngineOptions engineOpts, std::string versionText, const Options& opts,
              std::int64_t ownerID, int fd)
      : eng(std::move(logFile), std::move(engineOpts)),
        version(std::move(versionText)),
        socketPath(opts.socketPath),
        owner(ownerID),
        listenFd(fd),
        retryPause(opts.acceptRetryPause),
        maxWaiting(opts.maxWaitingConnections),
        startThread(opts.startThread) {}

  engine::Engine eng;
  std::mutex startMu;
  const std::string version;
  const std::string socketPath;
  const std::int64_t owner;
  const int listenFd;
  const Duration retryPause;
  const std::size_t maxWaiting;
  const std::function<bool(std::function<void()>)> startThread;
  // The last accepted connection, in steady-clock ticks: a step of the wall clock must neither stop a watched tunnel
  // nor spare an unwatched one.
  std::atomic<Clock::rep> lastSeen{0};

  std::mutex mu;
  std::condition_variable changed;
  int threads = 0;  // connection threads alive
  int busy = 0;     // of those, the ones serving a connection
  std::set<int> conns;  // connections being served, woken when the server ends
  std::list<int> waiting;  // of those, the ones that have sent nothing yet, oldest first
  bool ending = false;  // set once those have been woken: later ones are not served
  std::optional<base::Error> failure;  // the first failure to accept
};

// Only the owner and root are served. The socket's mode already keeps others out; this holds even if it did not.
bool peerAllowed(int fd, std::int64_t owner) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || static_cast<std::int64_t>(cred.uid) == owner;
}

// Accepting may fail for a while when the process or the system runs short; connections already open go on.
bool shortOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Waits until the peer has sent something or closed. While it waits, the connection counts against the bound on
// silent connections, which closes the oldest of them.
void awaitFirstBytes(serverState& st, int fd) {
  {
    std::lock_guard lock(st.mu);
    st.waiting.push_back(fd);
    if (st.waiting.size() > st.maxWaiting) {
      // Its thread wakes to an end of stream and closes it; it is open until then, since that thread takes it out
      // of the list before closing.
      ::shutdown(st.waiting.front(), SHUT_RDWR);
      st.waiting.pop_front();
    }
  }
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(st.mu);
  st.waiting.remove(fd);
}

// Reads the request and carries it out; the answer's bytes, or none when the request does not read.
std::optional<std::string> serveRequest(serverState& st, int fd, std::span<char> chunk) {
  std::size_t got = 0;
  std::optional<std::string> answer;
  {
    // No deadline: a peer may take as long as it likes to send its request, and an operation as long as the engine
    // needs.
    auto req = readRequest(
        [fd, &got](std::span<char> b) {
          const ssize_t n = ::read(fd, b.data(), b.size());
          if (n > 0) got += static_cast<std::size_t>(n);
          return n;
        },
        chunk);
    if (req) answer = writeResponse(handle(*req, st.version, st.eng, st.startMu));
  }
  // The allocator keeps freed memory for later; after a large request that would stay with the process for good.
  if (got > trimAfterBytes) ::malloc_trim(0);
  return answer;
}

void connectionThread(const std::shared_ptr<serverState>& st, bool retires);

// Starts one more connection thread; the caller holds st->mu. False when no thread can be had.
bool spawnLocked(const std::shared_ptr<serverState>& st) {
  if (st->startThread) {
    if (!st->startThread([st] { connectionThread(st, true); })) return false;
  } else if (!base::StartDetached([st] { connectionThread(st, true); })) {
    return false;
  }
  ++st->threads;
  return true;
}

// Accepts a connection, makes sure another thread is free to accept the next one, serves it, and repeats while it is
// needed (always, for a thread that does not `retire`). Only an accept failure that is not a passing shortage ends
// it, and with it the server.
void connectionThread(const std::shared_ptr<serverState>& st, bool retires) {
  // Allocated when first needed and without being filled, so only the bytes that arrive take memory.
  std::unique_ptr<char[]> chunk;
  for (;;) {
    const int fd = ::accept4(st->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    const int err = errno;
    if (fd < 0 && (err == EINTR || err == ECONNABORTED)) continue;
    if (fd < 0 && shortOfResources(err)) {
      std::this_thread::sleep_for(st->retryPause);
      continue;
    }
    {
      std::lock_guard lock(st->mu);
      if (fd < 0 || st->ending) {
        if (fd >= 0) {
          ::close(fd);
        } else if (!st->failure) {
          st->failure = base::PathError("accept", st->socketPath, err);
          // Wake the other threads waiting in accept.
          ::shutdown(st->listenFd, SHUT_RDWR);
        }
        --st->threads;
        st->changed.notify_all();
        return;
      }
      // This thread may be busy for a long time (a start waits for the tunnel): another must be free to accept.
      // Without a thread to be had, the connection is dropped, so that the next one is still accepted.
      ++st->busy;
      if (st->threads == st->busy && !spawnLocked(st)) {
        --st->busy;
        ::close(fd);
        continue;
      }
      st->conns.insert(fd);
    }
    std::optional<std::string> answer;
    if (peerAllowed(fd, st->owner)) {
      st->lastSeen.store(Clock::now().time_since_epoch().count());
      awaitFirstBytes(*st, fd);
      // Out of memory for this request (a peer may send any amount): it is dropped, and the next is served.
      try {
        if (!chunk) chunk.reset(new char[readBufferSize]);
        answer = serveRequest(*st, fd, {chunk.get(), readBufferSize});
      } catch (const std::exception&) {
        answer.reset();
      }
    }
    {
      // Free again before answering, so that a peer that connects as soon as it has its answer finds this thread.
      std::lock_guard lock(st->mu);
      --st->busy;
    }
    // The peer may have gone: nobody is left to tell.
    if (answer) (void)writeAll(fd, *answer, std::nullopt, st->socketPath);
    std::lock_guard lock(st->mu);
    st->conns.erase(fd);
    ::close(fd);
    if (retires && st->threads - st->busy > idleThreads) {
      --st->threads;
      st->changed.notify_all();
      return;
    }
  }
}

void watchdog(const std::shared_ptr<serverState>& st, const base::Context& ctx, Duration tick, Duration idleLimit) {
  while (!ctx.WaitFor(tick)) {
    if (st->eng.status() != engine::statusStarted) continue;
    const Clock::time_point seen{Clock::duration(st->lastSeen.load())};
    if (Clock::now() - seen > idleLimit) st->eng.Stop();
  }
  // The server is ending: wake the threads waiting in accept.
  ::shutdown(st->listenFd, SHUT_RDWR);
}

base::Result<int> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return base::PathError("listen", path, EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::PathError("listen", path, errno);
  // The socket file is born owner-only, so nobody else can connect before its owner and mode are set.
  const mode_t oldMask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int bindErr = errno;
  ::umask(oldMask);
  if (bound != 0) {
    ::close(fd);
    return base::PathError("listen", path, bindErr);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return base::PathError("listen", path, err);
  }
  return fd;
}

}  // namespace

response handle(const request& req, std::string_view version, engine::Engine& eng, std::mutex& startMu) {
  response r;
  if (req.Op == "status") {
    r.OK = true;
    r.Status = eng.status();
  } else if (req.Op == "start") {
    base::Result<void> started = [&] {
      std::lock_guard lock(startMu);
      return eng.Start(req.Config);
    }();
    r.OK = started.ok();
    if (!started) r.Error = started.error().text();
    r.Status = eng.status();
  } else if (req.Op == "stop") {
    eng.Stop();
    r.OK = true;
    r.Status = eng.status();
  } else if (req.Op == "version") {
    r.OK = true;
    r.Version = std::string(version);
    r.Status = eng.status();
  } else if (req.Op == "log") {
    r.OK = true;
    r.Log = eng.Log(logTailBytes);
  } else {
    r.Error = "unknown request " + base::Quote(req.Op);
  }
  return r;
}

base::Result<void> Serve(std::string_view version, std::int64_t owner, const Options& opts) {
  if (::geteuid() != 0) return base::Error::New("the helper must run as root");
  if (auto r = checkOwner(owner); !r) return r.error();
  // A peer that goes away must not end the helper.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection holds a descriptor, and the service manager's soft limit is far below the hard one.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }

  (void)base::MakeDirs(opts.logDir, 0755);
  engine::EngineOptions engineOpts = opts.engine;
  if (!engineOpts.platform) {
    // The engine may use files of the desktop user's data folder only, so it must know who that user is.
    engine::BuiltinOptions builtin;
    builtin.owner = static_cast<uid_t>(owner);
    engineOpts.platform = std::make_shared<engine::BuiltinPlatform>(builtin);
  }

  ::unlink(opts.socketPath.c_str());
  auto listened = listenUnix(opts.socketPath);
  if (!listened) return listened.error();
  const int listenFd = *listened;
  if (::chown(opts.socketPath.c_str(), static_cast<uid_t>(owner), 0) != 0) {
    const int err = errno;
    ::close(listenFd);
    return base::PathError("chown", opts.socketPath, err);
  }
  if (::chmod(opts.socketPath.c_str(), 0600) != 0) {
    const int err = errno;
    ::close(listenFd);
    return base::PathError("chmod", opts.socketPath, err);
  }

  auto st = std::make_shared<serverState>(base::JoinPath({opts.logDir, "vpn.log"}), std::move(engineOpts),
                                          std::string(version), opts, owner, listenFd);
  st->lastSeen.store(Clock::now().time_since_epoch().count());
  const base::Context ctx = opts.serveContext.WithCancel();
  std::thread dog;
  try {
    dog = std::thread(watchdog, st, ctx, opts.watchdogTick, opts.idleLimit);
  } catch (const std::system_error&) {
    ::close(listenFd);
    return base::Error::New("the helper could not start its watchdog");
  }

  // This thread accepts too, so the server needs no thread of its own to start; it serves until accepting fails
  // (the watchdog ends accepting when the server is told to end: tests).
  {
    std::lock_guard lock(st->mu);
    ++st->threads;
  }
  connectionThread(st, false);

  ctx.Cancel();
  dog.join();
  std::unique_lock lock(st->mu);
  // Wake the connections still waiting for their requests and let the rest finish their operations.
  st->ending = true;
  for (const int fd : st->conns) ::shutdown(fd, SHUT_RDWR);
  st->changed.wait(lock, [&] { return st->threads == 0; });
  lock.unlock();
  ::close(listenFd);
  if (auto ended = opts.serveContext.Err()) return *ended;
  return *st->failure;
}

}  // namespace calvimere::helper
