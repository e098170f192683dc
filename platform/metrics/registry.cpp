/*
 * Keeps the registered collectors and turns them into one sorted, checked list of families per
 * scrape. Register reserves the names a collector describes, while Gather checks what the
 * collectors really produce, since the two may differ. A wrapping registerer puts each collector
 * in a decorator that appends constant labels during collection, before Gather sorts and compares
 * them. The process-wide defaults start as one registry behind two separately replaceable
 * pointers.
 */
#include "platform/metrics/registry.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/strings/ascii.h"

namespace platform::metrics {
namespace {

using strings::IsDigit;

// Counts the underscore as a letter, so both name checks below accept it in first place, where a
// digit is refused.
bool IsAlpha(char c) { return strings::IsLetter(c) || c == '_'; }

std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "COUNTER";
    case MetricType::kGauge: return "GAUGE";
    case MetricType::kSummary: return "SUMMARY";
    case MetricType::kHistogram: return "HISTOGRAM";
    case MetricType::kUntyped: return "UNTYPED";
  }
  return "UNTYPED";
}

// Gives text such as {a="1",b="2"} for error messages. Values are not escaped here, unlike in the
// exposition format.
std::string LabelsText(const Labels& labels) {
  std::string out = "{";
  for (const auto& l : labels) {
    if (out.size() > 1) out += ',';
    out += l.name + "=\"" + l.value + "\"";
  }
  return out + "}";
}

// Sorts the labels of m by name and checks them.
Error NormaliseLabels(const std::string& family, Metric& m) {
  // Sorting puts equal names side by side, so comparing neighbours finds each duplicate. It also
  // gives label sets one order, which LabelValuesLess and the equality check in Gather rely on.
  std::sort(m.labels.begin(), m.labels.end(),
            [](const Label& a, const Label& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < m.labels.size(); ++i) {
    if (!IsValidLabelName(m.labels[i].name)) {
      return Errorf("collected metric {} has invalid label name {:?}", family, m.labels[i].name);
    }
    if (i > 0 && m.labels[i].name == m.labels[i - 1].name) {
      return Errorf("collected metric {} has two or more labels with the same name: {}", family,
                    m.labels[i].name);
    }
  }
  return {};
}

// Compares label by label, names before values, and a set that is a prefix of another comes first:
// {a="1"}, then {a="1",b="2"}, then {a="1",b="3"}.
bool LabelValuesLess(const Metric& a, const Metric& b) {
  return std::lexicographical_compare(
      a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
      [](const Label& x, const Label& y) {
        return x.name != y.name ? x.name < y.name : x.value < y.value;
      });
}

class WrappingCollector final : public Collector {
 public:
  WrappingCollector(std::shared_ptr<Collector> inner, const Labels& labels)
      : inner_(std::move(inner)), labels_(labels) {}

  // Labels do not change family names, so one name registered through two wrappers still conflicts
  // in the registry, even when their labels differ.
  std::vector<std::string> Describe() const override { return inner_->Describe(); }

  Error Collect(std::vector<MetricFamily>& out) const override {
    // out may already hold families of other collectors. Only those from index first on came from
    // inner_, and only they may get the labels.
    const std::size_t first = out.size();
    if (Error err = inner_->Collect(out)) return err;
    for (std::size_t i = first; i < out.size(); ++i) {
      for (Metric& m : out[i].metrics) {
        for (const Label& add : labels_) {
          for (const Label& have : m.labels) {
            if (have.name == add.name) {
              return Errorf("collected metric {} already has label {:?} that the registerer adds",
                            out[i].name, add.name);
            }
          }
        }
        // Appended without sorting, as Gather sorts later. A name given twice within labels_
        // passes the check above and is caught there as a duplicate.
        m.labels.insert(m.labels.end(), labels_.begin(), labels_.end());
      }
    }
    return {};
  }

 private:
  const std::shared_ptr<Collector> inner_;
  const Labels labels_;
};

class WrappingRegisterer final : public Registerer {
 public:
  WrappingRegisterer(Labels labels, std::shared_ptr<Registerer> inner)
      : labels_(std::move(labels)), inner_(std::move(inner)) {}

  Error Register(std::shared_ptr<Collector> collector) override {
    // When registerers are nested, the outermost one wraps first, so its labels are added first
    // and a name shared with an inner one fails the collection.
    return inner_->Register(std::make_shared<WrappingCollector>(std::move(collector), labels_));
  }

 private:
  const Labels labels_;
  const std::shared_ptr<Registerer> inner_;
};

struct Defaults {
  std::atomic<std::shared_ptr<Registerer>> registerer;
  std::atomic<std::shared_ptr<Gatherer>> gatherer;
  Defaults() {
    // Both pointers share this registry, so what is registered by default is also gathered by
    // default. Replacing one later leaves the other on the old object.
    auto registry = std::make_shared<Registry>();
    registerer.store(registry);
    gatherer.store(registry);
  }
};

Defaults& TheDefaults() {
  // Built on first use, which C++ makes safe across threads, so initialisers of other static
  // objects may already register here.
  static Defaults defaults;
  return defaults;
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(IsAlpha(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(IsAlpha(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

void Registerer::MustRegister(std::shared_ptr<Collector> collector) {
  if (Error err = Register(std::move(collector))) {
    std::fprintf(stderr, "metrics: %s\n", err.Text().c_str());
    std::abort();
  }
}

Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return Error::New("cannot register an absent collector");
  // Describe runs before the lock is taken, so collector code does not run under mu_.
  const std::vector<std::string> names = collector->Describe();
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!IsValidMetricName(names[i])) return Errorf("{:?} is not a valid metric name", names[i]);
    // Looks at the names already taken and at the earlier names of this same collector, so one
    // that describes a name twice is refused too. names_ is changed only after the loop has passed
    // every name.
    if (names_.contains(names[i]) ||
        std::find(names.begin(), names.begin() + i, names[i]) != names.begin() + i) {
      return Errorf("duplicate metrics collector registration attempted: {}", names[i]);
    }
  }
  names_.insert(names.begin(), names.end());
  collectors_.push_back(std::move(collector));
  return {};
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Copying the pointers keeps the collectors alive and lets the slow collection run unlocked. A
    // collector registered meanwhile is seen by the next scrape.
    collectors = collectors_;
  }
  // 1. Collect everything; the first failure fails the scrape.
  std::vector<MetricFamily> collected;
  for (const auto& c : collectors) {
    if (Error err = c->Collect(collected)) return Fail(Wrap(err, "metrics Registry Gather Collect failed"));
  }
  // 2. Merge families of one name and check that they agree.
  std::map<std::string, MetricFamily, std::less<>> by_name;
  for (MetricFamily& f : collected) {
    // The first family of a name is moved in whole and sets the type and help that later ones must
    // match. The map's order also gives the sorted output.
    auto [it, inserted] = by_name.try_emplace(f.name);
    MetricFamily& into = it->second;
    if (inserted) {
      into = std::move(f);
      continue;
    }
    if (into.type != f.type) {
      return Fail(Errorf("collected metric {} has type {} but should have {}", f.name,
                         TypeName(f.type), TypeName(into.type)));
    }
    if (into.help != f.help) {
      return Fail(Errorf("collected metric {} has help {:?} but should have {:?}", f.name, f.help,
                         into.help));
    }
    for (Metric& m : f.metrics) into.metrics.push_back(std::move(m));
  }
  // 3. Sort labels and series; a series seen twice is an error.
  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    for (Metric& m : f.metrics) {
      if (Error err = NormaliseLabels(name, m)) return Fail(std::move(err));
    }
    std::sort(f.metrics.begin(), f.metrics.end(), LabelValuesLess);
    // Equal label sets are neighbours after the sort, so one pass finds them. The values play no
    // part: the same labels with values 1 and 2 still fail.
    for (std::size_t i = 1; i < f.metrics.size(); ++i) {
      if (f.metrics[i].labels == f.metrics[i - 1].labels) {
        return Fail(Errorf("collected metric {} {} was collected before with the same name and label values",
                           name, LabelsText(f.metrics[i].labels)));
      }
    }
    // A family without series is dropped, but only after its type and help were compared with the
    // others.
    if (!f.metrics.empty()) out.push_back(std::move(f));
  }
  return out;
}

std::shared_ptr<Registerer> WrapRegistererWith(Labels labels, std::shared_ptr<Registerer> inner) {
  // Checked when wrapping, so a bad name stops the process at once instead of failing each later
  // scrape.
  for (const Label& l : labels) {
    if (!IsValidLabelName(l.name)) {
      std::fprintf(stderr, "metrics: %s is not a valid label name\n", l.name.c_str());
      std::abort();
    }
  }
  return std::make_shared<WrappingRegisterer>(std::move(labels), std::move(inner));
}

// load hands the caller its own reference, so the object outlives a replacement made by another
// thread.
std::shared_ptr<Registerer> DefaultRegisterer() { return TheDefaults().registerer.load(); }
std::shared_ptr<Gatherer> DefaultGatherer() { return TheDefaults().gatherer.load(); }
void SetDefaultRegisterer(std::shared_ptr<Registerer> r) { TheDefaults().registerer.store(std::move(r)); }
void SetDefaultGatherer(std::shared_ptr<Gatherer> g) { TheDefaults().gatherer.store(std::move(g)); }

}  // namespace platform::metrics
