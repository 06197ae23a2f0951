// Context: a deadline and a cancel signal shared by everything one operation does, with a wait until it is done.
// Children end when their parent ends; an earlier deadline of the parent wins.
//
//   base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
//   while (!ctx.Done()) { ... ctx.WaitFor(std::chrono::milliseconds(500)); }
//   if (auto err = ctx.Err()) return *err;   // "context canceled" or "context deadline exceeded"
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace calvimere::base {

// Marks the errors of an ended context.
inline constexpr Mark contextCanceled{"context canceled"};
inline constexpr Mark deadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends by itself.
  static Context Background();

  // A child that also ends at `deadline` (or `timeout` from now).
  [[nodiscard]] Context WithDeadline(Clock::time_point deadline) const;
  [[nodiscard]] Context WithTimeout(Clock::duration timeout) const;
  // A child that ends when Cancel is called on it (or on any copy of it).
  [[nodiscard]] Context WithCancel() const;

  // Ends this context and its children. Safe from any thread, any number of times.
  void Cancel() const;

  bool Done() const;
  // The error of an ended context ("context canceled" / "context deadline exceeded"), none while it runs.
  std::optional<Error> Err() const;
  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (zero once passed); none without a deadline.
  std::optional<Clock::duration> Remaining() const;

  // Waits until the context is done or `d` has passed; true when it is done.
  bool WaitFor(Clock::duration d) const;
  // Waits until the context is done or `t` is reached; true when it is done.
  bool WaitUntil(Clock::time_point t) const;
  // Waits until the context is done (a background context waits forever).
  void Wait() const;

 public:
  struct State;  // shared by all copies; defined in context.cpp

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace calvimere::base
