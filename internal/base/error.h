// Errors as values: an empty Error is success, a non-empty one carries a
// message, an optional cause and optional typed details.
//
// Thread-safety: an Error is immutable once made; copies share their nodes and
// may be read from any task.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace luram::base {

class Error;

namespace detail {
struct ErrorNode {
  std::string message;  // the whole text, cause included
  std::shared_ptr<const ErrorNode> cause;
  std::shared_ptr<const void> detail;  // typed details, see Make and As
  const std::type_info* detail_type = nullptr;
};
}  // namespace detail

class Error {
 public:
  // Success.
  Error() = default;

  // An error with this text and no cause. Two errors made by separate calls are
  // distinct kinds even with equal texts: keep a sentinel in one variable and
  // compare with Is.
  static Error New(std::string message);

  // True when this is an error (not success).
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, causes included; "" for success.
  const std::string& Message() const;

  // The wrapped cause, or success.
  Error Cause() const;

  // Identity: the same error value (not only the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  friend Error WrapMsg(const Error& cause, std::string message);
  template <typename T>
  friend Error Make(T detail);
  template <typename T>
  friend Error MakeWrapped(T detail, const Error& cause);
  template <typename T>
  friend const T* As(const Error& err);
  friend bool Is(const Error& err, const Error& kind);

  explicit Error(std::shared_ptr<const detail::ErrorNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::ErrorNode> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The unexpected side of a Result: `return base::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A new error with this text and no cause.
inline Error Errorf(std::string message) { return Error::New(std::move(message)); }
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// An error whose whole text is `message` and whose cause is `cause` (Go's
// "...: %w" where the cause does not stand at the end). Success stays success.
Error WrapMsg(const Error& cause, std::string message);

// "<context>: <cause>". Success stays success, so `return Wrap(DoIt(), "x")`
// is safe.
inline Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return cause;
  return WrapMsg(cause, fmt::format("{}: {}", context, cause.Message()));
}
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  if (!cause) return cause;
  return WrapMsg(cause, fmt::format("{}: {}", fmt::format(f, std::forward<Args>(args)...), cause.Message()));
}

// True when `kind` is err itself or anywhere in its chain of causes.
bool Is(const Error& err, const Error& kind);

// An error carrying a typed detail. T needs `std::string Message() const`,
// which gives the error's text.
template <typename T>
Error Make(T detail) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->message = detail.Message();
  node->detail_type = &typeid(T);
  node->detail = std::make_shared<const T>(std::move(detail));
  return Error(std::move(node));
}

// Make with a cause: Is and As also look through to cause, as they would
// through a Wrap.
template <typename T>
Error MakeWrapped(T detail, const Error& cause) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->message = detail.Message();
  node->detail_type = &typeid(T);
  node->detail = std::make_shared<const T>(std::move(detail));
  node->cause = cause.node_;
  return Error(std::move(node));
}

// The first detail of type T in err's chain, or nullptr. The pointer lives as
// long as any copy of err.
template <typename T>
const T* As(const Error& err) {
  for (const detail::ErrorNode* n = err.node_.get(); n; n = n->cause.get()) {
    if (n->detail_type && *n->detail_type == typeid(T)) {
      return static_cast<const T*>(n->detail.get());
    }
  }
  return nullptr;
}

}  // namespace luram::base

template <>
struct fmt::formatter<luram::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const luram::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
