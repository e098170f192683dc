#pragma once

// WriterHook: a destination that writes each record's line (formatted once
// by its logger's formatter and shared by all destinations) to a Writer in
// one call. Safe for concurrent
// use when the writer is.

#include <memory>
#include <vector>

#include "platform/log/hook.h"
#include "platform/log/writer.h"

namespace platform::log {

class WriterHook final : public Hook {
 public:
  // writer must not be null.
  WriterHook(std::shared_ptr<Writer> writer, std::vector<Level> levels)
      : writer_(std::move(writer)), levels_(std::move(levels)) {}

  std::vector<Level> Levels() const override { return levels_; }
  // Fails with the formatter's or the writer's error.
  platform::Error Fire(Entry& entry) override;

 private:
  const std::shared_ptr<Writer> writer_;
  const std::vector<Level> levels_;
};

}  // namespace platform::log
