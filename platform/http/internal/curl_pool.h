#pragma once

// The connection pool of the libcurl transport. A slot is one multi handle
// with one easy handle: the multi handle keeps the slot's connection alive
// between exchanges, so a slot taken from the pool reuses its connection.
// Idle slots are kept per scheme, host and port. DNS answers and TLS
// sessions live in one share handle that every easy handle uses.
//
// Connections are not shared through the share handle: libcurl does not
// support sharing its connection cache between threads.
//
// An idle slot is closed once it has been idle for the idle timeout: stale
// slots are dropped whenever a slot is taken or given back, and one sweeper
// thread for the whole process closes them when no call comes (the pool
// schedules a sweep for its oldest idle slot).
//
// Internal to platform/http. The pool must be owned by a std::shared_ptr
// (the sweeper holds it weakly). It is safe for concurrent use; a slot is
// used by one task at a time.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::http::internal {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const;
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct Slot {
  // Declared in this order so that the easy handle goes before its multi.
  MultiPtr multi;
  EasyPtr easy;
  std::string key;
  std::chrono::steady_clock::time_point idle_since;
};

class CurlPool : public std::enable_shared_from_this<CurlPool> {
 public:
  using Clock = std::chrono::steady_clock;

  CurlPool(int max_idle_per_key, Clock::duration idle_timeout);
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // The most recently used idle slot of key, or a new one. The easy handle
  // is reset to libcurl's defaults and attached to the shared caches.
  // Returns nullptr when libcurl cannot create handles.
  std::unique_ptr<Slot> Acquire(const std::string& key);
  // Takes a slot back for reuse; a slot whose exchange did not end cleanly
  // (reusable false) is closed instead.
  void Release(std::unique_ptr<Slot> slot, bool reusable);

  // Closes the slots idle for the idle timeout at now. Returns when the
  // next one will be, if any is left. Called by the sweeper.
  std::optional<Clock::time_point> Sweep(Clock::time_point now);

 private:
  struct Share;

  // Moves the slots idle too long at now into closing. Requires mu_.
  void TakeStaleLocked(Clock::time_point now, std::vector<std::unique_ptr<Slot>>& closing);
  // The time the oldest idle slot times out, if there is one. Requires mu_.
  std::optional<Clock::time_point> NextExpiryLocked() const;

  const std::size_t max_idle_per_key_;
  const Clock::duration idle_timeout_;
  std::unique_ptr<Share> share_;

  std::mutex mu_;
  // Guarded by mu_: idle slots per key, the most recently used last.
  std::map<std::string, std::vector<std::unique_ptr<Slot>>, std::less<>> idle_;
  // Guarded by mu_: a sweep is scheduled with the sweeper.
  bool sweep_scheduled_ = false;
};

}  // namespace platform::http::internal
