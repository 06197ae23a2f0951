// The single-instance lock: an abstract Unix socket named after the identifier and the user id, so each user runs
// one copy. A second start connects to it and hands over its arguments and working folder; both sides check that
// the peer belongs to the same user.
//
//   auto got = shell::AcquireInstanceLock("zjjudutbd-yrs-0n6f0w0g", self, [](const SecondStart& s) { ... });
//   if (!got) return got.error();
//   if (got->handedOver) exit(1);        // another copy runs and has our arguments
//   // got->lock keeps the lock until it is destroyed
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/shell.h"

namespace calvimere::shell {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

struct LockOutcome {
  std::unique_ptr<InstanceLock> lock;  // set when this copy holds the lock
  bool handedOver = false;             // another copy holds it and received `self`
};

// `onSecondStart` runs on a thread of its own for each later start.
base::Result<LockOutcome> AcquireInstanceLock(std::string_view id, const SecondStart& self,
                                              std::function<void(const SecondStart&)> onSecondStart);

// This process's arguments after the program name and its working folder.
SecondStart CurrentStart();

}  // namespace calvimere::shell
