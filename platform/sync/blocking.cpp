/*
 * Keeps one hook per thread, so installing it needs no lock.
 */
#include "platform/sync/blocking.h"

namespace platform {

namespace {
thread_local BlockingHook hook = nullptr;
}  // namespace

void SetBlockingHook(BlockingHook fn) { hook = fn; }

void AboutToBlock() {
  if (hook) hook();
}

}  // namespace platform
