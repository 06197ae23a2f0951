// Operating-system errors in the one text form the program uses: "op path: reason" with a lower-case reason,
// e.g. "mkdir /x: not a directory", "chown /run/calvimere-vpn.sock: operation not permitted".
//
//   if (::mkdir(p.c_str(), 0755) != 0) return base::PathError("mkdir", p, errno);
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace calvimere::base {

// Marks an error that is a passed deadline on an I/O operation ("i/o timeout").
inline constexpr Mark timedOut{"i/o timeout"};

// The detail of every operating-system error.
struct SystemError : ErrorDetail {
  explicit SystemError(int e) : errnum(e) {}
  int errnum;
};

// Lower-case reason for an errno value: ENOENT "no such file or directory", EACCES "permission denied", EPERM
// "operation not permitted", EADDRINUSE "address already in use", ECONNREFUSED "connection refused", ...
std::string ErrnoText(int errnum);

// "op path: reason", carrying SystemError.
Error PathError(std::string_view op, std::string_view path, int errnum);
// "op: reason", carrying SystemError.
Error SyscallError(std::string_view op, int errnum);
// "op path: i/o timeout" (op and path may be empty), marked timedOut.
Error TimeoutError(std::string_view op, std::string_view path = {});

// True when some error along the chain is a SystemError with this errno.
bool HasErrno(const Error& e, int errnum);

}  // namespace calvimere::base
