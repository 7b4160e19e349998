/*
 * Builds errors as nodes linked to their causes, so that wrapping adds one node in front and
 * shares the rest of the chain.
 */
#include "internal/base/error.h"

namespace luram::base {

Error Error::New(std::string message) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->message = std::move(message);
  return Error(std::move(node));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::Cause() const {
  if (!node_) return Error();
  return Error(node_->cause);
}

Error WrapMsg(const Error& cause, std::string message) {
  if (!cause) return cause;
  auto node = std::make_shared<detail::ErrorNode>();
  node->message = std::move(message);
  node->cause = cause.node_;
  return Error(std::move(node));
}

bool Is(const Error& err, const Error& kind) {
  // An empty kind stands for success and matches only success.
  if (!kind.node_) return !err.node_;
  for (const detail::ErrorNode* n = err.node_.get(); n; n = n->cause.get()) {
    // Node addresses are compared, so equal texts made separately do not match.
    if (n == kind.node_.get()) return true;
  }
  return false;
}

}  // namespace luram::base
