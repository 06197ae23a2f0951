/*
 * Creates a TUN device through the clone device and configures it with ioctls. Open asks for an
 * exclusive device without packet information and keeps the descriptor and the name the kernel
 * reports. SetIPv4 and Up then address the device by that name, each ioctl going through control
 * on a short-lived datagram socket. parseIPv4 turns "a.b.c.d/n" into an address and a netmask in
 * network byte order. A TunDevice is the only holder of its descriptor: a move hands it over and
 * leaves -1 behind, and Close and the destructor close it at most once.
 */
#include "engine/tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/netaddr.h"
#include "base/oserror.h"

namespace calvimere::engine {
namespace {

struct IPv4Prefix {
  in_addr addr{};
  in_addr mask{};
};

std::optional<IPv4Prefix> parseIPv4(std::string_view prefix) {
  const auto p = base::parsePrefix(prefix);
  if (!p || p->addr.v6) return std::nullopt;
  IPv4Prefix out;
  std::memcpy(&out.addr, p->addr.bytes.data(), sizeof out.addr);
  // Shifted in 64 bits, so that a length of 0 needs no case of its own.
  const auto mask = static_cast<std::uint32_t>(~std::uint64_t{0} << (32 - p->length));
  out.mask.s_addr = htonl(mask);
  return out;
}

ifreq request(const std::string& name) {
  ifreq ifr{};
  // Copies at most one byte less than the buffer, so the zeroed last byte stays as the terminator
  // and a longer name is cut short. An empty name leaves ifr_name empty.
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
  return ifr;
}

void putAddr(ifreq& ifr, in_addr a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = a;
  static_assert(sizeof sin <= sizeof ifr.ifr_addr);
  std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
}

// One ioctl on a throw-away control socket.
base::Result<void> control(unsigned long op, std::string_view opName, ifreq& ifr) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::SyscallError("socket", errno);
  const int rc = ::ioctl(s, op, &ifr);
  // Saved before close, which can change errno.
  const int err = errno;
  ::close(s);
  if (rc != 0) return base::PathError(std::string("ioctl ") + std::string(opName), ifr.ifr_name, err);
  return base::Ok();
}

}  // namespace

bool IsIPv4Prefix(std::string_view prefix) { return parseIPv4(prefix).has_value(); }

base::Result<TunDevice> TunDevice::Open(const std::string& devPath, const std::string& name) {
  const int fd = ::open(devPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", devPath, errno);
  ifreq ifr = request(name);
  // Exclusive: a device of that name that exists already (another user's persistent one) is refused, never taken over.
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    ::close(fd);
    // For an empty name the error shows "tun%d" instead of an empty string.
    return base::PathError("create tun device", name.empty() ? std::string("tun%d") : name, err);
  }
  // Bounded by the buffer because the kernel writes the name it chose into ifr_name.
  return TunDevice(fd, std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, sizeof ifr.ifr_name)));
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

TunDevice::~TunDevice() { Close(); }

void TunDevice::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Reset so that a second Close, or the destructor after Close, does nothing.
  fd_ = -1;
}

base::Result<void> TunDevice::SetIPv4(std::string_view prefix) {
  const auto p = parseIPv4(prefix);
  if (!p) return base::Error::New("not an IPv4 prefix: " + std::string(prefix));
  ifreq ifr = request(name_);
  putAddr(ifr, p->addr);
  if (auto r = control(SIOCSIFADDR, "SIOCSIFADDR", ifr); !r) return r;
  // Rebuilt so that the netmask request starts from zeros and carries only the name and the mask.
  ifr = request(name_);
  putAddr(ifr, p->mask);
  return control(SIOCSIFNETMASK, "SIOCSIFNETMASK", ifr);
}

base::Result<void> TunDevice::Up() {
  ifreq ifr = request(name_);
  // Reads the current flags first, so that adding up and running keeps every other flag as it was.
  if (auto r = control(SIOCGIFFLAGS, "SIOCGIFFLAGS", ifr); !r) return r;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  return control(SIOCSIFFLAGS, "SIOCSIFFLAGS", ifr);
}

}  // namespace calvimere::engine
