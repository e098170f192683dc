#pragma once

// Formatter: renders a record as the bytes a destination writes. Stages of a
// formatter chain add fields to the record they are given (a per-call copy)
// and call the stage inside them. Implementations are safe for concurrent
// use.

#include <string>

#include "platform/errors/error.h"

namespace platform::log {

class Entry;

class Formatter {
 public:
  virtual ~Formatter() = default;
  // The text of entry; may add fields to entry on the way.
  virtual Result<std::string> Format(Entry& entry) const = 0;
};

}  // namespace platform::log
