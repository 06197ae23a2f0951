// A TLS listener on 127.0.0.1 that misbehaves in one fixed way, for the failures an HTTP server library cannot
// script: a handshake that never ends, a connection dropped after the request, an answer that is not HTTP, or no
// answer at all.
//
//   testing::TLSPeer peer(testing::SelfSigned(key), testing::TLSPeer::Mode::DropAfterRequest);
//   client.Get(peer.URL() + "/api/me");   // the connection closes once the request has arrived
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/certs.h"

namespace calvimere::testing {

class TLSPeer {
 public:
  enum class Mode {
    StallHandshake,     // accept the TCP connection, never answer the TLS hello
    DropAfterRequest,   // complete the handshake, read the request, close
    NotHTTP,            // complete the handshake, read the request, answer bytes that are not HTTP, close
    StallAfterRequest,  // complete the handshake, read the request, never answer
  };

  TLSPeer(Identity identity, Mode mode);
  ~TLSPeer();
  TLSPeer(const TLSPeer&) = delete;
  TLSPeer& operator=(const TLSPeer&) = delete;

  int Port() const { return port_; }
  std::string URL(std::string_view host = "127.0.0.1") const;
  // TCP connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  Identity identity_;
  Mode mode_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace calvimere::testing
