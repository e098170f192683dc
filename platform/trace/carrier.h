#pragma once

// TextMapCarrier: the headers of a request or message as seen by the
// propagators, which read and write a few named text entries. Adapt an HTTP
// header map or a message header table to it; the adapter decides how keys
// compare (HTTP headers: without regard to case). Keys given by the
// propagators are lower case.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::trace {

class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The value stored under key; the empty text when there is none. With
  // several values under one key, the first.
  virtual std::string Get(std::string_view key) const = 0;
  // Stores value under key, replacing what was there.
  virtual void Set(std::string_view key, std::string_view value) = 0;
  // The keys present.
  virtual std::vector<std::string> Keys() const = 0;
};

// A carrier over a std::map with exact key matches. Not thread-safe.
class MapCarrier final : public TextMapCarrier {
 public:
  MapCarrier() = default;
  explicit MapCarrier(std::map<std::string, std::string, std::less<>> entries)
      : entries_(std::move(entries)) {}
  MapCarrier(std::initializer_list<std::pair<const std::string, std::string>> entries)
      : entries_(entries) {}

  std::string Get(std::string_view key) const override {
    auto it = entries_.find(key);
    return it == entries_.end() ? std::string() : it->second;
  }
  void Set(std::string_view key, std::string_view value) override {
    entries_.insert_or_assign(std::string(key), std::string(value));
  }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& [key, value] : entries_) keys.push_back(key);
    return keys;
  }

  const std::map<std::string, std::string, std::less<>>& Entries() const { return entries_; }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace platform::trace
