/*
 * Keeps a logger's configuration behind mu_ and sends records to hooks and output. The setters
 * swap one value under the lock; fireHooks, write and Exit copy what they need under it and work
 * after releasing it, so a hook table, writer or exit function may be replaced while in use.
 * Output writes take a second lock, out_mu_, so that slow output does not hold up configuration.
 * Failures of hooks, formatting and output are reported on standard error.
 */
#include "platform/log/logger.h"

#include <cstdio>
#include <cstdlib>

namespace platform::log {
namespace {

void DefaultExit(int code) {
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered output
  // could be lost without this.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

std::shared_ptr<Logger> Logger::New(Options options) {
  // The private constructor rules out make_shared; handing out a shared_ptr is what makes
  // shared_from_this in the With methods work.
  return std::shared_ptr<Logger>(new Logger(std::move(options)));
}

Logger::Logger(Options options)
    : level_(static_cast<std::uint32_t>(options.level)),
      formatter_(std::move(options.formatter)),
      out_(std::move(options.out)),
      exit_(options.exit ? std::move(options.exit) : DefaultExit),
      hooks_(std::make_shared<const HookTable>()) {}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<const Formatter> Logger::GetFormatter() const {
  std::lock_guard lock(mu_);
  return formatter_;
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::SetExitFunc(std::function<void(int)> exit) {
  std::lock_guard lock(mu_);
  exit_ = exit ? std::move(exit) : DefaultExit;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  auto table = std::make_shared<HookTable>(*hooks_);
  // Levels runs with mu_ held, so it must not call back into methods of this logger that lock mu_.
  for (Level level : hook->Levels()) {
    auto index = static_cast<std::size_t>(level);
    if (index < table->size()) (*table)[index].push_back(hook);
  }
  hooks_ = std::move(table);
}

void Logger::ReplaceHooks(const std::vector<std::shared_ptr<Hook>>& hooks) {
  auto table = std::make_shared<HookTable>();
  for (const auto& hook : hooks) {
    for (Level level : hook->Levels()) {
      auto index = static_cast<std::size_t>(level);
      if (index < table->size()) (*table)[index].push_back(hook);
    }
  }
  std::lock_guard lock(mu_);
  hooks_ = std::move(table);
}

void Logger::Exit(int code) const {
  std::function<void(int)> exit;
  {
    std::lock_guard lock(mu_);
    exit = exit_;
  }
  exit(code);
}

void Logger::fireHooks(Entry& entry) const {
  std::shared_ptr<const HookTable> table;
  {
    std::lock_guard lock(mu_);
    table = hooks_;
  }
  auto index = static_cast<std::size_t>(entry.level);
  if (index >= table->size()) return;
  for (const auto& hook : (*table)[index]) {
    if (platform::Error err = hook->Fire(entry)) {
      // Ignored: nowhere is left to report a failure of standard error.
      (void)Stderr().Write(fmt::format("Failed to fire hook: {}\n", err));
      return;
    }
  }
}

void Logger::write(Entry& entry) const {
  std::shared_ptr<Writer> out;
  {
    std::lock_guard lock(mu_);
    out = out_;
  }
  if (!out) return;
  // The line the hooks were given, when they asked for it: made once.
  auto text = entry.Line();
  if (!text) {
    (void)Stderr().Write(fmt::format("Failed to obtain reader, {}\n", text.error()));
    return;
  }
  // The line is formatted before this lock is taken, so only the write itself is serialised.
  std::lock_guard lock(out_mu_);
  if (platform::Error err = out->Write(**text)) {
    (void)Stderr().Write(fmt::format("Failed to write to log, {}\n", err));
  }
}

}  // namespace platform::log
