// `onExit`: runs a function on every way out of a scope, for the flags that a command sets and must clear.
//
//   const onExit done([this] { clearFlag(); emit(); });
#pragma once

#include <utility>

namespace calvimere::app {

template <class F>
class onExit {
 public:
  explicit onExit(F f) : f_(std::move(f)) {}
  ~onExit() { f_(); }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  F f_;
};

}  // namespace calvimere::app
