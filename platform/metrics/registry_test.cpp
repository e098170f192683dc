/*
 * Drives the registry with real counters and with stub collectors whose output is fixed. The tests
 * cover refusal at registration, the order of gathered output, the failures that only show during
 * a gather, and the labels added by a wrapping registerer. Stubs that describe no names are needed
 * for the gather failures, because Register would otherwise refuse the overlap first.
 */
#include "platform/metrics/registry.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/metrics/counter.h"
#include "platform/metrics/process_collector.h"

namespace platform::metrics {
namespace {

// A collector that gives fixed families, or fails.
class FixedCollector final : public Collector {
 public:
  FixedCollector(std::vector<MetricFamily> families, Error err = {})
      : families_(std::move(families)), err_(std::move(err)) {}
  std::vector<std::string> Describe() const override {
    std::vector<std::string> names;
    for (const auto& f : families_) names.push_back(f.name);
    return names;
  }
  Error Collect(std::vector<MetricFamily>& out) const override {
    // Fails before adding anything to out. On success the families are copied, so one stub can be
    // gathered repeatedly.
    if (err_) return err_;
    out.insert(out.end(), families_.begin(), families_.end());
    return {};
  }

 private:
  std::vector<MetricFamily> families_;
  Error err_;
};

// The default help text lets two families of one name agree unless a test passes another on
// purpose.
MetricFamily Gauge(std::string name, Labels labels, double v, std::string help = "G.") {
  return {.name = std::move(name), .help = std::move(help), .type = MetricType::kGauge,
          .metrics = {Metric{.labels = std::move(labels), .value = v}}};
}

TEST(Registry, RefusesASecondCollectorOfTheSameFamily) {
  Registry r;
  EXPECT_FALSE(r.Register(NewCounterVec({.name = "a_total", .help = "A."}, {})));
  // A separate object with the same options: the conflict is on the family name, not on the
  // collector's identity.
  Error err = r.Register(NewCounterVec({.name = "a_total", .help = "A."}, {}));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("duplicate metrics collector registration attempted"), std::string::npos);
}

// Everything goes in out of order: zeta before alpha_total, label b before a, and series b before
// a. The expected positions therefore hold only if families, labels and series are each sorted.
TEST(Registry, GathersSortedFamiliesSeriesAndLabels) {
  auto r = std::make_shared<Registry>();
  ASSERT_FALSE(r->Register(std::make_shared<FixedCollector>(std::vector<MetricFamily>{
      Gauge("zeta", {{"b", "2"}, {"a", "1"}}, 1)})));
  auto vec = NewCounterVec({.name = "alpha_total", .help = "A."}, {"x"});
  ASSERT_FALSE(r->Register(vec));
  vec->WithLabelValues({"b"}).Inc();
  vec->WithLabelValues({"a"}).Inc();
  auto families = r->Gather();
  ASSERT_TRUE(families.has_value()) << families.error().Text();
  ASSERT_EQ(families->size(), 2u);
  EXPECT_EQ((*families)[0].name, "alpha_total");
  EXPECT_EQ((*families)[0].metrics[0].labels, (Labels{{"x", "a"}}));
  EXPECT_EQ((*families)[0].metrics[1].labels, (Labels{{"x", "b"}}));
  EXPECT_EQ((*families)[1].metrics[0].labels, (Labels{{"a", "1"}, {"b", "2"}}));
}

TEST(Registry, GatherFailures) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Collector>> collectors;
    // A part of the expected error text, which shows that the gather failed for the intended
    // reason.
    const char* want;
  };
  auto fixed = [](std::vector<MetricFamily> f) { return std::make_shared<FixedCollector>(std::move(f)); };
  // Collectors whose families overlap register under different declared
  // names, as a collector that produces more than it describes can.
  auto sneaky = [](MetricFamily f) {
    class Sneaky final : public Collector {
     public:
      explicit Sneaky(MetricFamily f) : f_(std::move(f)) {}
      // With no names described there is nothing for Register to refuse, so a second family "g"
      // gets as far as Gather.
      std::vector<std::string> Describe() const override { return {}; }
      Error Collect(std::vector<MetricFamily>& out) const override {
        out.push_back(f_);
        return {};
      }

     private:
      MetricFamily f_;
    };
    return std::make_shared<Sneaky>(std::move(f));
  };
  // The same-series case uses values 1 and 2 to show that labels alone decide. The help case uses
  // different labels, so the help text is the only disagreement. The last case needs just one
  // collector, since one metric carries label a twice.
  const Case cases[] = {
      {"collector fails",
       {std::make_shared<FixedCollector>(std::vector<MetricFamily>{}, Error::New("no /proc"))},
       "no /proc"},
      {"same series twice", {fixed({Gauge("g", {{"a", "1"}}, 1)}), sneaky(Gauge("g", {{"a", "1"}}, 2))},
       "was collected before with the same name and label values"},
      {"help differs", {fixed({Gauge("g", {}, 1)}), sneaky(Gauge("g", {{"a", "1"}}, 2, "Other."))},
       "has help"},
      {"duplicate label", {fixed({Gauge("g", {{"a", "1"}, {"a", "2"}}, 1)})}, "same name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    // Each registration has to succeed, or the failure would not come from Gather.
    for (const auto& col : c.collectors) ASSERT_FALSE(r.Register(col));
    auto got = r.Gather();
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
}

TEST(WrapRegistererWith, EverySeriesCarriesTheConstantLabels) {
  auto r = std::make_shared<Registry>();
  auto wrapped = WrapRegistererWith({{"service", "r7-office"}}, r);
  auto vec = NewCounterVec({.name = "a_total", .help = "A."}, {"x"});
  wrapped->MustRegister(vec);
  wrapped->MustRegister(NewProcessCollector());
  wrapped->MustRegister(NewRuntimeCollector());
  // Creates the series x="1", which the clash at the end of this test also depends on, as labels
  // are compared metric by metric.
  vec->WithLabelValues({"1"}).Inc();
  auto families = r->Gather();
  ASSERT_TRUE(families.has_value());
  std::set<std::string> names;
  for (const auto& f : *families) {
    names.insert(f.name);
    for (const auto& m : f.metrics) {
      bool has = false;
      for (const auto& l : m.labels) has |= l.name == "service" && l.value == "r7-office";
      EXPECT_TRUE(has) << f.name;
    }
  }
  // The process and runtime figures come from the live /proc, so this list needs a Linux system on
  // which those files are readable.
  for (const char* want : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_resident_memory_bytes", "process_start_time_seconds",
                           "cxx_threads", "cxx_heap_alloc_bytes"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }
  // The wrapper refuses a metric that already has the label.
  auto clash = std::make_shared<Registry>();
  // MustRegister succeeds because label names are compared only during collection. The temporary
  // wrapper dies with this statement, but the registry keeps the wrapped collector. The clash is
  // on the name x, even though both values are "1".
  WrapRegistererWith({{"x", "1"}}, clash)->MustRegister(vec);
  EXPECT_FALSE(clash->Gather().has_value());
}

}  // namespace
}  // namespace platform::metrics
