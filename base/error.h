// Error values: a text, an optional cause and a kind, returned beside results instead of thrown.
//
// Callers test a chain three ways: for a mark anywhere along the causes (`err.Has(dialFailed)`), for one object by
// identity (`err.Is(errCouldNotReach)`) and for a detail type with fields (`err.As<AccountError>()`).
//
//   base::Error e = base::Error::Wrap("the VPN helper did not answer: ", cause);   // "%w": text in place, cause kept
//   if (e.Is(cause)) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace calvimere::base {

// A mark is recognised by its address: declare one `inline constexpr Mark` per kind of failure.
struct Mark {
  std::string_view name;
};

// Typed payload of an error (for example the fields of an account refusal). Found with `Error::As<T>()`.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // An error with this text and no cause.
  static Error New(std::string text);
  // "%w": `before`, the cause's text and `after`, with the cause kept in the chain.
  static Error Wrap(std::string_view before, const Error& cause, std::string_view after = {});
  // An error carrying a typed detail (its text is `text`).
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail);

  // The same error with `mark` added (the text is unchanged; identity is that of a new object).
  [[nodiscard]] Error Marked(const Mark& mark) const;

  const std::string& text() const;
  // The wrapped error, or nullptr.
  const Error* cause() const;

  // True when this error or any cause is `target` itself (same object, not same text).
  bool Is(const Error& target) const;
  // True when this error or any cause carries `mark`.
  bool Has(const Mark& mark) const;
  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const auto* d = dynamic_cast<const T*>(e->detail())) return d;
    }
    return nullptr;
  }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const ErrorDetail* detail() const;

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  std::vector<const Mark*> marks;
  std::shared_ptr<const ErrorDetail> detail;
  std::unique_ptr<Error> cause;
};

}  // namespace calvimere::base
