// A TUN network device held open by this process; the kernel removes the device when the descriptor is closed.
//
//   auto tun = engine::TunDevice::Open("/dev/net/tun", "calv0");   // empty name: the kernel picks "tunN"
//   if (!tun) return tun.error();                                   // "create tun device calv0: operation not permitted"
//   if (auto r = tun->SetIPv4("172.19.0.1/30"); !r) ...
//   if (auto r = tun->Up(); !r) ...
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace calvimere::engine {

class TunDevice {
 public:
  // Opens `devPath` (the clone device) and creates a TUN device without packet information. A device of that name
  // that exists already is refused with the kernel's error ("device or resource busy").
  static base::Result<TunDevice> Open(const std::string& devPath, const std::string& name);

  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&& other) noexcept;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  ~TunDevice();

  // The name the kernel gave the device.
  const std::string& name() const { return name_; }
  // Gives the device the address and netmask of an IPv4 prefix such as "172.19.0.1/30".
  base::Result<void> SetIPv4(std::string_view prefix);
  // Brings the device up.
  base::Result<void> Up();
  // Releases the device (also done on destruction).
  void Close();

 private:
  TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

// True when `prefix` is an IPv4 prefix ("a.b.c.d/n").
bool IsIPv4Prefix(std::string_view prefix);

}  // namespace calvimere::engine
