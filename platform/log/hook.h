#pragma once

// Hook: a destination of records, called for each record of its levels, in
// the order the hooks were added to the logger. Implementations are safe for
// concurrent use.

#include <vector>

#include "platform/errors/error.h"
#include "platform/log/level.h"

namespace platform::log {

class Entry;

class Hook {
 public:
  virtual ~Hook() = default;
  // The levels whose records this hook receives.
  virtual std::vector<Level> Levels() const = 0;
  // Handles one record. A failure stops the record from reaching the hooks
  // after this one.
  virtual Error Fire(Entry& entry) = 0;
};

}  // namespace platform::log
