#pragma once

// MetricVec: the children of a labelled metric, one per combination of
// label values, and the family description they are collected under.
//
// Lookup is the hot path of every observation. Children live in shards
// chosen by a hash of the label values, each shard behind a reader-writer
// lock, so concurrent observations of different series rarely touch the
// same lock and observations of existing series only share it. The key is
// built in a per-thread buffer, so looking up an existing series does not
// allocate. Children are created on first use and never removed. Safe for
// concurrent use.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/metrics/collector.h"
#include "platform/metrics/registry.h"

namespace platform::metrics::internal {

// The fixed description of a family.
struct Desc {
  std::string name;
  std::string help;
  MetricType type;
  Labels const_labels;
  std::vector<std::string> label_names;
};

// Stops the process when desc is invalid: a metric defined wrongly in code.
void CheckDesc(const Desc& desc);

template <class Child>
class MetricVec : public Collector {
 public:
  // make builds a new child.
  MetricVec(Desc desc, std::function<std::unique_ptr<Child>()> make)
      : desc_(std::move(desc)), make_(std::move(make)) {
    CheckDesc(desc_);
  }

  // The child for the label values, in the order of the label names; their
  // number must match (a mismatch is a programming error and stops the
  // process).
  Child& WithLabelValues(std::initializer_list<std::string_view> values) {
    return Get(values.begin(), values.size());
  }
  Child& Get(const std::string_view* values, std::size_t n) {
    if (n != desc_.label_names.size()) {
      std::fprintf(stderr, "metrics: %s expects %zu label values, got %zu\n", desc_.name.c_str(),
                   desc_.label_names.size(), n);
      std::abort();
    }
    thread_local std::string key;
    key.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const auto len = static_cast<std::uint32_t>(values[i].size());
      key.append(reinterpret_cast<const char*>(&len), sizeof len);
      key.append(values[i]);
    }
    const std::size_t hash = std::hash<std::string_view>{}(key);
    Shard& shard = shards_[hash % kShards];
    {
      std::shared_lock lock(shard.mu);
      auto it = shard.children.find(std::string_view(key));
      if (it != shard.children.end()) return *it->second.child;
    }
    std::unique_lock lock(shard.mu);
    auto [it, inserted] = shard.children.try_emplace(key);
    if (inserted) {
      it->second.values.assign(values, values + n);
      it->second.child = make_();
    }
    return *it->second.child;
  }

  std::vector<std::string> Describe() const override { return {desc_.name}; }

  Error Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily family{.name = desc_.name, .help = desc_.help, .type = desc_.type, .metrics = {}};
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mu);
      for (const auto& [key, entry] : shard.children) {
        Metric& m = family.metrics.emplace_back();
        m.labels = desc_.const_labels;
        for (std::size_t i = 0; i < entry.values.size(); ++i) {
          m.labels.push_back({desc_.label_names[i], entry.values[i]});
        }
        entry.child->Write(m);
      }
    }
    if (!family.metrics.empty()) out.push_back(std::move(family));
    return {};
  }

  const Desc& desc() const { return desc_; }

 private:
  static constexpr std::size_t kShards = 16;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    std::vector<std::string> values;
    std::unique_ptr<Child> child;
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> children;  // guarded by mu
  };

  const Desc desc_;
  const std::function<std::unique_ptr<Child>()> make_;
  std::array<Shard, kShards> shards_;
};

}  // namespace platform::metrics::internal
