#pragma once

// Select: wait for the first of several channel receives, the end of a
// context, or (optionally) a deadline, whichever comes first.
//
//   std::optional<Chunk> chunk;
//   std::optional<Error> failure;
//   auto which = Select(ctx, Recv(data, chunk), Recv(errors, failure));
//   if (!which) return which.error();   // ctx ended: ctx.Err()
//   switch (*which) {
//     case 0: ...  // chunk holds the value, or is empty: data closed and drained
//     case 1: ...  // failure holds the value, or is empty: errors closed and drained
//   }
//
// Rules:
// - A case is ready when its channel holds a value (for a rendezvous channel:
//   a sender is waiting) or is closed and drained. Select takes exactly one
//   value, from the ready case that comes first in argument order, stores it
//   in that case's slot and returns the case's index (counted from 0). A
//   closed and drained channel is ready at once, again and again: leave it
//   out of later selects (pass a null channel, whose case is never ready).
// - Select fails with ctx.Err() when the context is done, checked before
//   every look at the channels, so a cancelled context wins over values
//   that are ready. SelectUntil also fails with ErrSelectTimeout once its
//   deadline has passed and no case became ready.
// - Slots of cases not chosen are left as they were. The channels and slots
//   must outlive the call.
// - With no ready case and a live context, the calling thread sleeps; a send
//   or a close on any of the channels wakes it. No polling.
//
// Safe for concurrent use: any number of selects and plain receives may wait
// on the same channels; each value goes to exactly one of them.

#include <cstddef>
#include <optional>
#include <tuple>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/sync/channel.h"
#include "platform/sync/internal/waiter.h"

namespace platform {

// SelectUntil's deadline passed first: "select timed out".
extern const Error ErrSelectTimeout;

// One receive of a select; build it with Recv.
template <class T>
struct RecvCase {
  Channel<T>* channel;  // nullptr: never ready
  std::optional<T>* slot;
};

// The receive from channel into slot. A null channel makes a case that is
// never ready.
template <class T>
RecvCase<T> Recv(Channel<T>* channel, std::optional<T>& slot) {
  return {channel, &slot};
}
template <class T>
RecvCase<T> Recv(Channel<T>& channel, std::optional<T>& slot) {
  return {&channel, &slot};
}

namespace sync_internal {

template <class T>
bool Poll(RecvCase<T>& c) {
  return c.channel != nullptr && c.channel->PollReceive(*c.slot);
}

template <class T>
void Watch(RecvCase<T>& c, Waiter* w) {
  if (c.channel) c.channel->AddWaiter(w);
}

template <class T>
void Unwatch(RecvCase<T>& c, Waiter* w) {
  if (c.channel) c.channel->RemoveWaiter(w);
}

}  // namespace sync_internal

// Waits as described above. deadline: none when empty.
template <class... Ts>
Result<std::size_t> SelectUntil(const Context& ctx, std::optional<Clock::time_point> deadline,
                                RecvCase<Ts>... cases) {
  static_assert(sizeof...(Ts) > 0, "Select needs at least one case");
  const std::stop_token token = ctx.StopToken();
  sync_internal::Waiter waiter;
  (sync_internal::Watch(cases, &waiter), ...);
  // Unregisters from every channel on every way out.
  struct Unwatcher {
    std::tuple<RecvCase<Ts>&...> cases;
    sync_internal::Waiter* waiter;
    ~Unwatcher() {
      std::apply([this](auto&... c) { (sync_internal::Unwatch(c, waiter), ...); }, cases);
    }
  } unwatcher{std::tie(cases...), &waiter};

  while (true) {
    waiter.Reset();
    if (token.stop_requested()) return Fail(ctx.Err());
    std::size_t index = 0;
    std::size_t chosen = sizeof...(Ts);
    // Short-circuits at the first ready case, so only one value is taken.
    ((sync_internal::Poll(cases) ? (chosen = index, true) : (++index, false)) || ...);
    if (chosen < sizeof...(Ts)) return chosen;
    if (deadline && Clock::now() >= *deadline) return Fail(ErrSelectTimeout);
    waiter.Wait(token, deadline);
  }
}

// SelectUntil without a deadline.
template <class... Ts>
Result<std::size_t> Select(const Context& ctx, RecvCase<Ts>... cases) {
  return SelectUntil(ctx, std::nullopt, cases...);
}

}  // namespace platform
