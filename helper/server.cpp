#include "helper/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <new>
#include <thread>

#include "base/oserror.h"
#include "base/path.h"
#include "base/tasks.h"
#include "base/text.h"
#include "engine/builtin.h"
#include "base/files.h"
#include "helper/files.h"
#include "helper/protocol.h"
#include "helper/requestreader.h"

namespace calvimere::helper {
namespace {

using Clock = std::chrono::steady_clock;

// Threads that have served a connection go back to accepting while no more than this many others are free, so a
// steady stream of exchanges does not start a thread for each one.
constexpr int idleThreads = 2;

// Descriptors and threads that connections whose requests are unread may never take: those of the desktop program's
// own exchanges at once (a start, a stop, the status poll, a log or version request), the engine's files and tasks,
// and the threads free to accept.
constexpr std::size_t keptDescriptors = 16;
constexpr std::size_t keptThreads = 12;

// One connection being served, on the stack of the thread that serves it, so that keeping it in the server's list
// never needs memory.
struct connection {
  connection(int f, pid_t p) : fd(f), peer(p), lastByte(Clock::now().time_since_epoch().count()) {}
  const int fd;
  const pid_t peer;    // the process that connected; 0 when not known
  bool unread = true;  // its request has not been read whole yet
  // When it was accepted or last sent a byte, in steady-clock ticks; written by its own thread while it reads.
  std::atomic<Clock::rep> lastByte;
  connection* prev = nullptr;
  connection* next = nullptr;
};

// The connections being served, oldest first.
class connectionList {
 public:
  void push(connection& c) {
    c.prev = tail_;
    c.next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = &c;
    tail_ = &c;
  }
  void remove(connection& c) {
    (c.prev != nullptr ? c.prev->next : head_) = c.next;
    (c.next != nullptr ? c.next->prev : tail_) = c.prev;
    c.prev = c.next = nullptr;
  }
  connection* oldest() const { return head_; }

 private:
  connection* head_ = nullptr;
  connection* tail_ = nullptr;
};

// How many of the process's descriptors are open now; 0 when that cannot be told.
std::size_t openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // less the one the listing itself holds
}

// How many threads the process runs now; 0 when that cannot be told.
std::size_t runningThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtoul(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

// What is left of a limit once `used` are taken and `kept` are kept back: no fewer than one.
std::size_t roomUnder(int resource, std::size_t used, std::size_t kept, std::size_t most) {
  rlimit lim{};
  if (::getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return most;
  const rlim_t taken = static_cast<rlim_t>(used) + kept;
  return lim.rlim_cur > taken ? std::min<rlim_t>(lim.rlim_cur - taken, most) : 1;
}

// The bound of unread connections: `most`, or fewer where the limits in force would let that many hold every
// descriptor or thread, so that the desktop program's exchanges always find one. The thread limit counts the threads
// of every process of the user; those of other processes are not known here.
std::size_t unreadBound(std::size_t most) {
  const std::size_t files = roomUnder(RLIMIT_NOFILE, openDescriptors(), keptDescriptors, most);
  const std::size_t threads = roomUnder(RLIMIT_NPROC, runningThreads(), keptThreads, most);
  return std::max<std::size_t>(1, std::min({most, files, threads}));
}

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
        answerLimit(opts.answerLimit),
        maxUnread(unreadBound(opts.maxUnreadConnections)),
        startThread(opts.test.startThread),
        clock(opts.test.now) {}

  // The watchdog's clock.
  Clock::time_point now() const { return clock ? clock() : Clock::now(); }

  engine::Engine eng;
  std::mutex startMu;
  const std::string version;
  const std::string socketPath;
  const std::int64_t owner;
  const int listenFd;
  const Duration retryPause;
  const Duration answerLimit;
  const std::size_t maxUnread;
  const std::function<bool(std::function<void()>)> startThread;
  const std::function<Clock::time_point()> clock;
  // The last accepted connection, in steady-clock ticks: a step of the wall clock must neither stop a watched tunnel
  // nor spare an unwatched one.
  std::atomic<Clock::rep> lastSeen{0};

  std::mutex mu;
  std::condition_variable changed;
  int threads = 0;  // connection threads alive
  int busy = 0;     // of those, the ones serving a connection
  connectionList conns;   // connections being served, woken when the server ends
  std::size_t unread = 0;  // of those, the ones whose request has not been read whole
  bool ending = false;  // set once those have been woken: later ones are not served
  int failure = 0;      // the errno of the first failure to accept
};

// Who connected; none when that cannot be told.
std::optional<ucred> peerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// Only the owner and root are served. The socket's mode already keeps others out; this holds even if it did not.
bool peerAllowed(const std::optional<ucred>& cred, std::int64_t owner) {
  return cred && (cred->uid == 0 || static_cast<std::int64_t>(cred->uid) == owner);
}

// Accepting may fail for a while when the process or the system runs short; connections already open go on.
bool shortOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// How many unread connections the process `peer` holds. The caller holds st.mu.
std::size_t unreadOfLocked(const serverState& st, pid_t peer) {
  std::size_t n = 0;
  for (const connection* o = st.conns.oldest(); o != nullptr; o = o->next) n += o->unread && o->peer == peer ? 1 : 0;
  return n;
}

// Closes one unread connection (or none when there is none; `stalled`, when given, is one of them): of the process
// that holds the most of them, the one that has gone longest without sending a byte. A process that opens connections
// as fast as it can thus closes its own, and a request whose bytes keep coming (a start's long document) is not taken
// for a stalled one. Its thread wakes to an end of stream and closes it; it stays open until then. The caller holds
// st.mu; the list holds no more connections than the helper has descriptors and threads.
void closeStalestLocked(serverState& st, connection* stalled) {
  std::size_t most = stalled != nullptr ? unreadOfLocked(st, stalled->peer) : 0;
  for (connection* o = st.conns.oldest(); o != nullptr; o = o->next) {
    if (!o->unread || o == stalled) continue;
    if (stalled == nullptr) {
      stalled = o;
      most = unreadOfLocked(st, o->peer);
      continue;
    }
    const std::size_t held = o->peer == stalled->peer ? most : unreadOfLocked(st, o->peer);
    if (held > most || (held == most && o->lastByte.load(std::memory_order_relaxed) <
                                            stalled->lastByte.load(std::memory_order_relaxed))) {
      stalled = o;
      most = held;
    }
  }
  if (stalled == nullptr) return;
  ::shutdown(stalled->fd, SHUT_RDWR);
  stalled->unread = false;
  --st.unread;
}

// Counts a connection against the bound on those whose requests are not read whole; beyond it one of them is closed,
// so that peers that stall, silent or half-way through a request, cannot hold every descriptor and thread of the
// helper. The caller holds st.mu.
void addLocked(serverState& st, connection& c) {
  st.conns.push(c);
  if (++st.unread > st.maxUnread) closeStalestLocked(st, &c);
}

void markReadLocked(serverState& st, connection& c) {
  if (!c.unread) return;
  c.unread = false;
  --st.unread;
}

// Reads the request and carries it out; the answer's bytes, or none when the request does not read.
std::optional<std::string> serveRequest(serverState& st, connection& c, std::span<char> chunk) {
  std::optional<std::string> answer;
  {
    // No deadline: a peer may take as long as it likes to send its request (the bound above closes it when others
    // need its place), and an operation as long as the engine needs.
    auto req = readRequest(
        [&c](std::span<char> b) {
          const ssize_t n = ::read(c.fd, b.data(), b.size());
          if (n > 0) c.lastByte.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
          return n;
        },
        chunk);
    {
      std::lock_guard lock(st.mu);
      markReadLocked(st, c);
    }
    if (req) answer = writeResponse(handle(*req, st.version, st.eng, st.startMu));
  }
  return answer;
}

void connectionThread(const std::shared_ptr<serverState>& st, bool retires);

// Starts one more connection thread; the caller holds st->mu. False when no thread, or no memory for one, can be had.
bool spawnLocked(const std::shared_ptr<serverState>& st) {
  try {
    const bool started = st->startThread ? st->startThread([st] { connectionThread(st, true); })
                                         : base::StartDetached([st] { connectionThread(st, true); });
    if (!started) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++st->threads;
  return true;
}

// Accepts a connection, makes sure another thread is free to accept the next one, serves it, and repeats while it is
// needed (always, for a thread that does not `retire`). Only an accept failure that is not a passing shortage ends
// it, and with it the server. Running out of memory drops the one connection it happens to.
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
    // Every accepted connection is a sign of life, also one that no thread can be had for.
    if (fd >= 0) st->lastSeen.store(st->now().time_since_epoch().count());
    const std::optional<ucred> cred = peerOf(fd);
    connection conn(fd, cred ? cred->pid : 0);
    {
      std::lock_guard lock(st->mu);
      if (fd < 0 || st->ending) {
        if (fd >= 0) {
          ::close(fd);
        } else if (st->failure == 0) {
          st->failure = err;
          // Wake the other threads waiting in accept.
          ::shutdown(st->listenFd, SHUT_RDWR);
        }
        --st->threads;
        st->changed.notify_all();
        return;
      }
      // This thread may be busy for a long time (a start waits for the tunnel): another must be free to accept.
      // Without a thread to be had, a stalled connection gives up its own, which then accepts the next one; without
      // one of those either, this connection is dropped, so that the next one is still accepted.
      ++st->busy;
      if (st->threads == st->busy && !spawnLocked(st)) {
        if (st->unread == 0) {
          --st->busy;
          ::close(fd);
          continue;
        }
        closeStalestLocked(*st, nullptr);
      }
      addLocked(*st, conn);
    }
    std::optional<std::string> answer;
    try {
      if (peerAllowed(cred, st->owner)) {
        if (!chunk) chunk.reset(new char[readBufferSize]);
        answer = serveRequest(*st, conn, {chunk.get(), readBufferSize});
      }
    } catch (const std::exception&) {
      // Out of memory for this request (a peer may send any amount): it is dropped, and the next is served.
      answer.reset();
    }
    {
      // Free again before answering, so that a peer that connects as soon as it has its answer finds this thread.
      std::lock_guard lock(st->mu);
      --st->busy;
    }
    // The peer may have gone, or not read its answer in time: nobody is left to tell.
    if (answer && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
      try {
        (void)writeAll(fd, *answer, Clock::now() + st->answerLimit, st->socketPath);
      } catch (const std::bad_alloc&) {
      }
    }
    std::lock_guard lock(st->mu);
    markReadLocked(*st, conn);
    st->conns.remove(conn);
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
    if (st->now() - seen > idleLimit) st->eng.Stop();
  }
  // The server is ending: wake the threads waiting in accept.
  ::shutdown(st->listenFd, SHUT_RDWR);
}

// A helper that serves the socket takes connections, or queues them while many wait; a file left behind by one that
// has ended refuses them, and so does anything that is not a socket.
bool helperListens(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool listens = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN;
  ::close(fd);
  return listens;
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
  // A fixed threshold gives every large block its own mapping, returned whole when it is freed; glibc's moving
  // threshold would otherwise climb past a request's texts and keep them in the heap of whichever thread read them.
  // (Trimming the heaps after a large request instead keeps tens of MiB when several come at once.)
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  (void)base::MakeDirs(opts.logDir, 0755);
  engine::EngineOptions engineOpts = opts.engine;
  if (!engineOpts.platform) {
    // The engine may use files of the desktop user's data folder only, so it must know who that user is.
    engine::BuiltinOptions builtin;
    builtin.owner = static_cast<uid_t>(owner);
    engineOpts.platform = std::make_shared<engine::BuiltinPlatform>(builtin);
  }

  // Replacing the socket of a helper that serves would leave that one running, its tunnel up and out of reach.
  if (helperListens(opts.socketPath)) {
    auto other = call("version", "", opts.versionLimit, opts);
    const std::string who = other && !other->Version.empty() ? "another helper (version " + other->Version + ")"
                                                             : std::string("another helper");
    return base::Error::New(who + " already serves " + opts.socketPath);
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

  std::shared_ptr<serverState> st;
  try {
    st = std::make_shared<serverState>(base::JoinPath({opts.logDir, "vpn.log"}), std::move(engineOpts),
                                       std::string(version), opts, owner, listenFd);
  } catch (const std::bad_alloc&) {
    ::close(listenFd);
    return base::Error::New("the helper has no memory to start");
  }
  st->lastSeen.store(st->now().time_since_epoch().count());
  const base::Context ctx = opts.serveContext.WithCancel();
  auto dog = base::StartThread([st, ctx, tick = opts.watchdogTick, idle = opts.idleLimit] {
    watchdog(st, ctx, tick, idle);
  });
  if (!dog) {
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
  dog->join();
  std::unique_lock lock(st->mu);
  // Wake the connections still waiting for their requests and let the rest finish their operations.
  st->ending = true;
  for (connection* c = st->conns.oldest(); c != nullptr; c = c->next) ::shutdown(c->fd, SHUT_RDWR);
  st->changed.wait(lock, [&] { return st->threads == 0; });
  lock.unlock();
  ::close(listenFd);
  if (auto ended = opts.serveContext.Err()) return *ended;
  return base::PathError("accept", opts.socketPath, st->failure);
}

}  // namespace calvimere::helper
