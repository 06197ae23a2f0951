/*
 * Listens on a kernel-chosen loopback port and serves each accepted TCP connection on its own
 * worker thread, which misbehaves as mode_ says. The destructor writes one byte to stopPipe_ that
 * is never read, so its read end stays readable. Every poll that includes it then returns: the
 * accept loop, the SSL waits and both stall modes. The destructor joins the accept thread first,
 * so workers_ stops growing, and then joins the workers.
 */
#include "testing/tls_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace calvimere::testing {

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// Waits until `fd` is ready for `events` or the stop pipe fires; false on stop.
bool waitFor(int fd, short events, int stopFd) {
  // Waits with no timeout and retries on EINTR. When both descriptors are ready, the stop pipe
  // wins.
  pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (p[1].revents != 0) return false;
    return true;
  }
}

// Runs one SSL call on a non-blocking socket until it completes; false on failure or stop.
template <class F>
bool drive(SSL* ssl, int fd, int stopFd, F op, int* result = nullptr) {
  while (true) {
    int r = op();
    if (r > 0) {
      if (result != nullptr) *result = r;
      return true;
    }
    // The socket is non-blocking, so WANT_READ or WANT_WRITE means waiting and retrying the same
    // call. Any other outcome, a closed peer included, counts as failure.
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!waitFor(fd, POLLIN, stopFd)) return false;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd, POLLOUT, stopFd)) return false;
    } else {
      return false;
    }
  }
}

}  // namespace

TLSPeer::TLSPeer(Identity identity, Mode mode) : identity_(std::move(identity)), mode_(mode) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) die("pipe2");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) die("socket");
  // The zeroed port lets the kernel choose one; getsockname then reads the port it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(listenFd_, 64) != 0) die("listen");
  socklen_t len = sizeof a;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) die("getsockname");
  port_ = ntohs(a.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TLSPeer::~TLSPeer() {
  char c = 'x';
  if (::write(stopPipe_[1], &c, 1) != 1) die("write");
  acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string TLSPeer::URL(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

void TLSPeer::acceptLoop() {
  while (waitFor(listenFd_, POLLIN, stopPipe_[0])) {
    // The socket is made non-blocking so SSL calls in drive report WANT_READ instead of blocking
    // past a stop.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // Counted at accept, before any TLS, so StallHandshake connections count too.
    connections_++;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TLSPeer::serve(int fd) {
  if (mode_ == Mode::StallHandshake) {
    pollfd p{stopPipe_[0], POLLIN, 0};
    // Waits only for stop and never reads the client hello.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  // One context per connection, freed below on every path.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL* ssl = nullptr;
  if (ctx != nullptr && SSL_CTX_use_certificate(ctx, identity_.cert.get()) == 1 &&
      SSL_CTX_use_PrivateKey(ctx, identity_.key.get()) == 1) {
    ssl = SSL_new(ctx);
  }
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && drive(ssl, fd, stopPipe_[0], [&] { return SSL_accept(ssl); })) {
    // Read until the end of the request head.
    std::string got;
    char buf[4096];
    // Only the request head is awaited; a body is not read. A failed read ends the loop, and the
    // mode's action still runs with what arrived.
    while (got.find("\r\n\r\n") == std::string::npos) {
      int n = 0;
      if (!drive(ssl, fd, stopPipe_[0], [&] { return SSL_read(ssl, buf, sizeof buf); }, &n)) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // DropAfterRequest has no branch of its own: it falls through to the cleanup that closes the
    // socket.
    if (mode_ == Mode::NotHTTP) {
      static const char junk[] = "this is not an HTTP answer\r\n\r\n";
      drive(ssl, fd, stopPipe_[0], [&] { return SSL_write(ssl, junk, sizeof junk - 1); });
    } else if (mode_ == Mode::StallAfterRequest) {
      pollfd p{stopPipe_[0], POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
  }
  // Clears this thread's OpenSSL error queue, which failed handshakes, reads or writes may have
  // left behind.
  ERR_clear_error();
  if (ssl != nullptr) SSL_free(ssl);
  if (ctx != nullptr) SSL_CTX_free(ctx);
  ::close(fd);
}

}  // namespace calvimere::testing
