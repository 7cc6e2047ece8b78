/*
 * Checks that a Registry collects its members in the order they were registered, and that its list
 * can be read while another thread adds to it. The tests register Recorder objects, which append
 * their name to a vector owned by the test and send one gauge. Comparing that vector with the
 * registered names gives the order of the calls.
 */
#include "exporter/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirebeck::exporter {
namespace {

// Records the order of calls and emits one gauge named after itself.
class Recorder final : public Metric {
 public:
  Recorder(std::string name, std::vector<std::string>& calls) : name_(std::move(name)), calls_(calls) {}
  void Collect(prom::MetricSink& sink) override {
    calls_.push_back(name_);
    auto d = prom::Desc::New("node_" + name_, "h", {});
    sink.Send(*prom::NewConstMetric(*d, prom::ValueType::Gauge, 1));
  }

 private:
  std::string name_;
  // Held by reference, so the vector has to outlive every Collect call on this object.
  std::vector<std::string>& calls_;
};

TEST(RegistryTest, CollectsMembersInRegistrationOrderAndDescribesNothing) {
  std::vector<std::string> calls;
  Registry reg;
  for (const char* n : {"filefd", "lnstat", "os_release", "selinux", "sysctl", "textfile"}) {
    reg.Register(std::make_shared<Recorder>(n, calls));
  }
  prom::VectorMetricSink sink;
  reg.Collect(sink);
  EXPECT_EQ(calls, (std::vector<std::string>{"filefd", "lnstat", "os_release", "selinux", "sysctl", "textfile"}));
  EXPECT_EQ(sink.metrics.size(), 6u);
  prom::VectorDescSink descs;
  reg.Describe(descs);
  EXPECT_TRUE(descs.descs.empty());
}

TEST(RegistryTest, ATakenListIsNotChangedByLaterRegistrations) {
  std::vector<std::string> calls;
  Registry reg;
  reg.Register(std::make_shared<Recorder>("a", calls));
  auto list = reg.GetMetrics();
  reg.Register(std::make_shared<Recorder>("b", calls));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(reg.GetMetrics().size(), 2u);
}

TEST(RegistryTest, ConcurrentRegisterAndGetMetricsAreSafe) {
  Registry reg;
  std::thread writer([&] {
    std::vector<std::string> calls;
    for (int i = 0; i < 200; ++i) reg.Register(std::make_shared<Recorder>("w", calls));
  });
  // How far the writer has come is unknown here, so only the upper bound can be checked. The exact
  // count holds after the join.
  for (int i = 0; i < 200; ++i) EXPECT_LE(reg.GetMetrics().size(), 200u);
  writer.join();
  EXPECT_EQ(reg.GetMetrics().size(), 200u);
}

}  // namespace
}  // namespace mirebeck::exporter
