/*
 * Each Error points to one shared, immutable Node, and every factory makes a fresh Node. Node
 * identity is what Is compares, so copies of an Error stay the same error. Wrap and Marked keep
 * the cause as a copied Error that shares the cause's Node, so identity survives wrapping.
 */
#include "base/error.h"

#include <algorithm>

namespace calvimere::base {

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view before, const Error& cause, std::string_view after) {
  auto n = std::make_shared<Node>();
  n->text.reserve(before.size() + cause.text().size() + after.size());
  n->text.append(before).append(cause.text()).append(after);
  n->cause = std::make_unique<Error>(cause);
  return Error(std::move(n));
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->detail = std::move(detail);
  return Error(std::move(n));
}

// The marks vector is copied and extended, so the receiver stays unmarked and the result is a new
// identity.
Error Error::Marked(const Mark& mark) const {
  auto n = std::make_shared<Node>();
  n->text = node_->text;
  n->marks = node_->marks;
  n->marks.push_back(&mark);
  n->detail = node_->detail;
  if (node_->cause) n->cause = std::make_unique<Error>(*node_->cause);
  return Error(std::move(n));
}

const std::string& Error::text() const { return node_->text; }

const Error* Error::cause() const { return node_->cause.get(); }

const ErrorDetail* Error::detail() const { return node_->detail.get(); }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

// Marks are compared by address, so two Marks with the same name never match each other.
bool Error::Has(const Mark& mark) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    const auto& m = e->node_->marks;
    if (std::find(m.begin(), m.end(), &mark) != m.end()) return true;
  }
  return false;
}

}  // namespace calvimere::base
