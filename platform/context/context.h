#pragma once

// Context carries cancellation, an optional deadline and request-scoped values
// across API boundaries. Contexts form a tree: cancelling a context cancels
// all of its descendants. A Context is a cheap handle (shared node) and is
// safe for concurrent use.
//
// Blocking code waits on "the thing or the context, whichever first": use
// StopToken() with std::condition_variable_any, WaitFor(), or OnCancel() to
// interrupt an I/O operation.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/errors/error.h"

namespace platform {

// Err() of a context that was cancelled: "context canceled".
extern const Error ErrCanceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

using Clock = std::chrono::steady_clock;

class Context {
 public:
  struct Impl;

  // The background context: never cancelled, no deadline, no values.
  Context();

  // True once the context is cancelled or its deadline passed.
  bool Done() const;
  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  // The error given to the cancel function of WithCancelCause, else Err().
  Error Cause() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // A token that is stopped when the context is done. For the background
  // context the token can never stop.
  std::stop_token StopToken() const;
  // Blocks until the context is done or `timeout` passes; true when done.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done.
  void Wait() const;

  // The value stored under key by WithValue in this context or an ancestor.
  std::shared_ptr<const void> Value(const void* key) const;

  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

Context Background();

// A child that is cancelled when cancel is called or the parent is done.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel; the cancel function records a cause that Cause() returns.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that is cancelled at the deadline (ErrDeadlineExceeded), by cancel,
// or with the parent.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A child that carries value under key; cancellation comes from the parent.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

// Typed value helpers. The key is the address of a static ContextKey.
template <class T>
struct ContextKey {};

template <class T>
Context WithTypedValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

template <class T>
const T* TypedValue(const Context& ctx, const ContextKey<T>& key) {
  return static_cast<const T*>(ctx.Value(&key).get());
}

// Runs fn once when ctx is done (at once when it already is) for as long as
// the returned guard lives. Destroying the guard unregisters fn and waits if
// it is running.
class CancelGuard {
 public:
  CancelGuard(const Context& ctx, std::function<void()> fn);
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace platform
