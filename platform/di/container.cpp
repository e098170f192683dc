#include "platform/di/container.h"

#include <cxxabi.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace platform::di {
namespace internal {
namespace {

// The payload that marks the container's own errors.
enum class Kind {
  kNoConstructor,  // a requested type, or an input of one, has no constructor
  kDuplicate,      // a second constructor for one type
  kCycle,          // a constructor whose inputs lead back to its own type
};

std::string Demangle(const std::type_info& type) {
  int status = 0;
  char* out = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && out != nullptr ? out : type.name();
  std::free(out);
  return name;
}

bool HasKind(const Error& err, Kind kind) {
  const Kind* k = As<Kind>(err);
  return k != nullptr && *k == kind;
}

}  // namespace

struct Entry {
  const std::type_info* type;
  std::string name;
  std::vector<const std::type_info*> inputs;
  BuildFn build;
  std::shared_ptr<void> instance;  // empty until built
};

// The container's data. One request or registration at a time holds it
// (busy); the mutex only guards the flag, so a constructor may block for long
// without keeping others from giving up on their contexts.
struct State {
  std::mutex mu;
  std::condition_variable_any released;
  bool busy = false;  // guarded by mu

  // Touched only by whoever holds the container.
  std::unordered_map<std::type_index, std::unique_ptr<Entry>> entries;
  std::vector<Entry*> built;  // in order of construction

  Entry* Find(const std::type_info& type) {
    auto it = entries.find(type);
    return it == entries.end() ? nullptr : it->second.get();
  }
  std::string NameOf(const std::type_info& type) {
    Entry* e = Find(type);
    return e != nullptr ? e->name : Demangle(type);
  }
};

namespace {

// Holds the container for one request or registration; released on every
// way out, so a constructor that throws leaves the container usable.
class Hold {
 public:
  explicit Hold(State& s) : s_(s) {}
  ~Hold() {
    if (!held_) return;
    std::lock_guard lock(s_.mu);
    s_.busy = false;
    s_.released.notify_all();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // Waits until the container is free or ctx ends; ctx's error then.
  Error Acquire(const Context& ctx) {
    std::unique_lock lock(s_.mu);
    if (!s_.released.wait(lock, ctx.StopToken(), [&] { return !s_.busy; })) {
      return Wrap(ctx.Err(), "di: waiting for the container");
    }
    s_.busy = true;
    held_ = true;
    return {};
  }

 private:
  State& s_;
  bool held_ = false;
};

}  // namespace

// Serves one request: builds what is missing, depth first, and remembers the
// chain of components under construction at the first failure.
class Builder {
 public:
  Builder(State& s, const Context& ctx) : s_(s), ctx_(ctx) {}

  const Context& ctx() const { return ctx_; }

  Result<std::shared_ptr<void>> Resolve(const std::type_info& type) {
    Entry* e = s_.Find(type);
    if (e == nullptr) {
      Error err = Error::WithPayload("no constructor for " + Demangle(type), Kind::kNoConstructor);
      Remember(nullptr);
      return Fail(std::move(err));
    }
    if (e->instance != nullptr) return e->instance;
    // 1. Inputs first, in the constructor's order (inside build).
    // 2. Then the constructor; a failure keeps nothing.
    building_.push_back(e);
    auto made = e->build(this);
    building_.pop_back();
    if (!made) {
      Remember(e);
      return made;
    }
    e->instance = std::move(*made);
    s_.built.push_back(e);
    return e->instance;
  }

  // err in the words of the container: "di: building A <- B: <err>" when
  // components were being built, else "di: <err>".
  Error Explain(Error err) const {
    if (chain_.empty()) return Wrap(std::move(err), "di");
    std::string message = "di: building ";
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      if (i > 0) message += " <- ";
      message += chain_[i];
    }
    return Wrap(std::move(err), std::move(message));
  }

 private:
  // Keeps the names of the components being built (and failed, when given)
  // at the innermost failure; the outer frames that pass it on keep it.
  void Remember(const Entry* failed) {
    if (remembered_) return;
    remembered_ = true;
    for (const Entry* e : building_) chain_.push_back(e->name);
    if (failed != nullptr) chain_.push_back(failed->name);
  }

  State& s_;
  const Context& ctx_;
  std::vector<Entry*> building_;
  bool remembered_ = false;
  std::vector<std::string> chain_;
};

Result<std::shared_ptr<void>> Resolve(Builder& builder, const std::type_info& type) {
  return builder.Resolve(type);
}

const Context& ContextOf(const Builder& builder) { return builder.ctx(); }

}  // namespace internal

namespace {

// The path from `from` to `target` through the registered constructors'
// inputs, target last; empty when there is none. The registered graph has
// no cycle (each registration is checked), so the walk ends.
std::vector<const std::type_info*> PathTo(internal::State& s, const std::type_info& from,
                                          const std::type_info& target) {
  if (from == target) return {&from};
  internal::Entry* e = s.Find(from);
  if (e == nullptr) return {};
  for (const std::type_info* input : e->inputs) {
    auto rest = PathTo(s, *input, target);
    if (!rest.empty()) {
      rest.insert(rest.begin(), &from);
      return rest;
    }
  }
  return {};
}

}  // namespace

Container::Container() : state_(std::make_unique<internal::State>()) {}

Container::~Container() {
  // Newest first: each component goes before the inputs it was built from.
  for (auto it = state_->built.rbegin(); it != state_->built.rend(); ++it) {
    (*it)->instance.reset();
  }
}

Error Container::provide(internal::Spec spec) {
  internal::State& s = *state_;
  internal::Hold hold(s);
  if (Error err = hold.Acquire(Background()); err) return err;

  const std::type_info& type = *spec.type;
  std::string name = spec.name.empty() ? internal::Demangle(type) : std::move(spec.name);
  if (internal::Entry* old = s.Find(type); old != nullptr) {
    return Error::WithPayload(
        "di: cannot provide " + name + ": a constructor for " + old->name + " is already provided",
        internal::Kind::kDuplicate);
  }
  for (const std::type_info* input : spec.inputs) {
    auto path = PathTo(s, *input, type);
    if (path.empty()) continue;
    std::string cycle = name;
    for (const std::type_info* step : path)
      cycle += " -> " + (*step == type ? name : s.NameOf(*step));
    return Error::WithPayload("di: cannot provide " + name + ": cycle " + cycle,
                              internal::Kind::kCycle);
  }
  auto entry = std::make_unique<internal::Entry>(internal::Entry{
      &type, std::move(name), std::move(spec.inputs), std::move(spec.build), nullptr});
  s.entries.emplace(type, std::move(entry));
  return {};
}

std::vector<std::string> Container::Built() {
  internal::Hold hold(*state_);
  if (Error err = hold.Acquire(Background()); err) return {};
  std::vector<std::string> names;
  names.reserve(state_->built.size());
  for (const internal::Entry* e : state_->built) names.push_back(e->name);
  return names;
}

Result<std::shared_ptr<void>> Container::get(const Context& ctx, const std::type_info& type) {
  internal::Hold hold(*state_);
  if (Error err = hold.Acquire(ctx); err) return Fail(std::move(err));
  internal::Builder builder(*state_, ctx);
  auto r = builder.Resolve(type);
  if (!r) return Fail(builder.Explain(std::move(r).error()));
  return r;
}

bool IsNoConstructor(const Error& err) {
  return internal::HasKind(err, internal::Kind::kNoConstructor);
}
bool IsDuplicate(const Error& err) { return internal::HasKind(err, internal::Kind::kDuplicate); }
bool IsCycle(const Error& err) { return internal::HasKind(err, internal::Kind::kCycle); }

void MustProvide(const Error& refusal) {
  if (!refusal) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line += refusal.Text();
  line += '\n';
  // Straight to the descriptor, then out without running destructors: the
  // process is only half assembled and nothing in it is worth tidying.
  std::fflush(nullptr);
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace platform::di
