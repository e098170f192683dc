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
// Internal to platform/http. The pool is safe for concurrent use; a slot is
// used by one task at a time.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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

class CurlPool {
 public:
  CurlPool(int max_idle_per_key, std::chrono::seconds idle_timeout);
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // The most recently used idle slot of key, or a new one. The easy handle
  // is reset to libcurl's defaults and attached to the shared caches.
  // Returns nullptr when libcurl cannot create handles.
  std::unique_ptr<Slot> Acquire(const std::string& key);
  // Takes a slot back for reuse; a slot the exchange could not detach
  // cleanly is closed instead.
  void Release(std::unique_ptr<Slot> slot, bool reusable);

 private:
  struct Share;

  const std::size_t max_idle_per_key_;
  const std::chrono::seconds idle_timeout_;
  std::unique_ptr<Share> share_;

  std::mutex mu_;
  // Guarded by mu_: idle slots per key, the most recently used last.
  std::map<std::string, std::vector<std::unique_ptr<Slot>>, std::less<>> idle_;
};

}  // namespace platform::http::internal
