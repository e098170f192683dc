#pragma once

// Errors as values. An Error is either empty (no error) or a node holding a
// message, an optional wrapped cause and an optional typed payload. Copies
// share the node, so an Error is cheap to pass around; nodes never change
// after construction, so Errors are safe to share between threads.
//
//   Error err = Wrap(cause, "r7_client client ListDir getToken failed");
//   err.Text();               // "r7_client client ListDir getToken failed: <cause text>"
//   Is(err, ErrCanceled);     // identity of a sentinel anywhere in the chain
//   As<ServiceError>(err);    // first payload of that type in the chain, or nullptr

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace platform {

class [[nodiscard]] Error {
 public:
  // The empty error: "no error".
  Error() noexcept = default;

  // A new error with the given message and no cause.
  static Error New(std::string message);

  // A new error carrying a typed payload, found later with As<T>.
  template <class T>
  static Error WithPayload(std::string message, T payload, Error cause = {});

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool Ok() const noexcept { return node_ == nullptr; }

  // The full text: the message, and for a wrapped error ": " and the cause's text.
  std::string Text() const;
  // This node's own message, without the cause.
  const std::string& Message() const;
  // The wrapped cause; empty when there is none.
  Error Cause() const;
  // The innermost cause of the chain (this error when it wraps nothing).
  Error Innermost() const;

  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

  // Internal access for As<T>.
  const void* PayloadIf(const std::type_info& type) const noexcept;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) noexcept : node_(std::move(node)) {}
  friend Error Wrap(Error cause, std::string message);

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string message;
  Error cause;
  std::shared_ptr<const void> payload;
  const std::type_info* payload_type = nullptr;
};

template <class T>
Error Error::WithPayload(std::string message, T payload, Error cause) {
  auto holder = std::make_shared<const T>(std::move(payload));
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::move(cause), holder, &typeid(T)}));
}

// Wraps cause with message; the text becomes "message: cause". Wrapping the
// empty error yields the empty error, so `return Wrap(DoIt(), "...")` passes
// success through.
Error Wrap(Error cause, std::string message);

// A new error from a fmt format string.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Reports whether target (usually a sentinel) is err or any cause in its chain.
bool Is(const Error& err, const Error& target);

// The first payload of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const void* p = e.PayloadIf(typeid(T))) return static_cast<const T*>(p);
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;

// Builds the failed side of a Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace platform

// An Error formats as its full text ("<nil>" for the empty error), so it can
// be an operand of fmt and of log messages.
template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const platform::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};

// Propagation helpers. Both wrap the error with the caller's fixed message.
//   TRY(DoThing(ctx), "pkg type Op DoThing failed");
//   TRY_ASSIGN(auto value, Compute(ctx), "pkg type Op Compute failed");
#define PLATFORM_CONCAT_INNER(a, b) a##b
#define PLATFORM_CONCAT(a, b) PLATFORM_CONCAT_INNER(a, b)

#define TRY(expr, message)                                                              \
  do {                                                                                  \
    if (::platform::Error platform_try_err_ = (expr); platform_try_err_) {              \
      return ::platform::Fail(::platform::Wrap(std::move(platform_try_err_), message)); \
    }                                                                                   \
  } while (0)

#define TRY_ASSIGN(decl, expr, message) \
  TRY_ASSIGN_IMPL(PLATFORM_CONCAT(platform_try_result_, __LINE__), decl, expr, message)
#define TRY_ASSIGN_IMPL(tmp, decl, expr, message)                          \
  auto tmp = (expr);                                                       \
  if (!tmp) return ::platform::Fail(::platform::Wrap(std::move(tmp).error(), message)); \
  decl = std::move(*tmp)
