#pragma once

// A thread may say, just before it waits on something slow (a channel, the
// network), that it is about to block. A thread pool that runs short work on
// few threads installs a hook on its threads to hand their place to another
// thread meanwhile; elsewhere the call does nothing. Thread-local; cheap when
// no hook is installed.

namespace platform {

using BlockingHook = void (*)();

// Installs fn as this thread's hook (nullptr removes it).
void SetBlockingHook(BlockingHook fn);
// Calls this thread's hook, if any.
void AboutToBlock();

}  // namespace platform
