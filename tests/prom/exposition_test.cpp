/*
 * Drives ServeMetrics from registries filled with prepared metrics and compares status, headers
 * and body with what a scraper should receive. Requests vary in their Accept value and
 * Accept-Encoding fields, and gzip bodies are unpacked before they are compared. The last two
 * tests also pass an ExpositionCache and take uncached answers as the reference, so a cached
 * answer has to match byte for byte, both across threads and while the metrics change.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "prom/exposition.h"
#include "prom_fixture.h"
#include "support/gunzip.h"

namespace mirebeck::prom {
namespace {

using testing::FixedCollector;
using testing::Gauge;
using testing::MustDesc;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr const char* kProtoAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// Registration succeeds even for metrics that clash, because FixedCollector describes nothing. A
// clash surfaces only when the registry gathers, which is how the 500 test gets its failure.
std::shared_ptr<MetricsRegistry> registryWith(std::vector<MetricPtr> metrics) {
  auto reg = std::make_shared<MetricsRegistry>();
  EXPECT_TRUE(reg->Register(std::make_shared<FixedCollector>(std::move(metrics))).ok());
  return reg;
}

TEST(ExpositionTest, EmptyRegistryAnswersEmptyBody) {
  MetricsRegistry reg;
  Exposition e = ServeMetrics(reg, "", {});
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.headers, (Headers{{"Content-Type", kText}}));
  EXPECT_EQ(e.body, "");
}

TEST(ExpositionTest, NegotiatedAnswers) {
  // The dot in the name makes the escaping scheme visible: underscores give my_metric{...}, while
  // allow-utf-8 keeps the dot and moves the quoted name inside the braces.
  auto reg = registryWith({Gauge(MustDesc("my.metric", "h", {"l"}), 1, {"v"})});
  const std::string text = "# HELP my_metric h\n# TYPE my_metric gauge\nmy_metric{l=\"v\"} 1\n";
  const struct {
    const char* name;
    std::string accept;
    std::vector<std::string_view> encoding;
    Headers headers;
    std::string body;  // after decompression; "" to skip
  } cases[] = {
      {"plain", "", {}, {{"Content-Type", kText}}, text},
      {"gzip", "", {"gzip"}, {{"Content-Type", kText}, {"Content-Encoding", "gzip"}}, text},
      {"gzip refused", "", {"gzip;q=0"}, {{"Content-Type", kText}}, text},
      {"utf-8 names",
       "text/plain;version=0.0.4;escaping=allow-utf-8",
       {},
       {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"}},
       "# HELP \"my.metric\" h\n# TYPE \"my.metric\" gauge\n{\"my.metric\",l=\"v\"} 1\n"},
      {"protobuf gzip",
       kProtoAccept,
       {"gzip"},
       {{"Content-Type",
         "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
         "escaping=underscores"},
        {"Content-Encoding", "gzip"}},
       ""},
  };
  for (const auto& c : cases) {
    Exposition e = ServeMetrics(*reg, c.accept, c.encoding);
    EXPECT_EQ(e.status, 200) << c.name;
    EXPECT_EQ(e.headers, c.headers) << c.name;
    // Two expected headers mean Content-Type plus Content-Encoding, so the count tells whether the
    // body has to be unpacked.
    const bool gz = c.headers.size() > 1;
    const std::string body = gz ? mirebeck::testing::Gunzip(e.body) : e.body;
    if (c.body.empty()) {
      EXPECT_FALSE(body.empty()) << c.name;
    } else {
      EXPECT_EQ(body, c.body) << c.name;
    }
  }
}

TEST(ExpositionTest, GatheringFailureAnswers500) {
  auto d = MustDesc("m", "h");
  // Both gauges share a descriptor without labels, so the second one, with value 2, is the
  // duplicate that the body reports.
  auto reg = registryWith({Gauge(d, 1), Gauge(d, 2)});
  // Although the request asks for protobuf and gzip, the failure is expected as plain,
  // uncompressed text with no Content-Encoding header.
  Exposition e = ServeMetrics(*reg, kProtoAccept, {"gzip"});
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(e.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"m\" { gauge:{value:2}} was collected before with the same name and label values\n");
}

TEST(ExpositionTest, ConcurrentScrapes) {
  std::vector<MetricPtr> metrics;
  auto d = MustDesc("node_x", "h", {"a", "b"});
  // The second label is the loop index, so all 300 label sets differ although the first label only
  // takes the values 0 to 6. A repeated set would make gathering fail.
  for (int i = 0; i < 300; ++i) metrics.push_back(Gauge(d, i * 0.5, {std::to_string(i % 7), std::to_string(i)}));
  auto reg = registryWith(metrics);
  ExpositionCache cache;
  // The reference bodies are made without the cache and before any thread starts. The metrics stay
  // the same afterwards, so they hold for the whole test.
  const std::string want = ServeMetrics(*reg, "", {}).body;
  const std::string wantProto = ServeMetrics(*reg, kProtoAccept, {}).body;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // The sum rotates through gzip text, protobuf and plain text. Adding t shifts the start:
        // thread 0 begins with gzip, thread 1 with protobuf and thread 2 with plain text, so
        // different forms meet in the one shared cache.
        if ((i + t) % 3 == 0) {
          if (mirebeck::testing::Gunzip(ServeMetrics(*reg, cache, "", {"gzip"}).body) != want) ++mismatches;
        } else if ((i + t) % 3 == 1) {
          if (ServeMetrics(*reg, cache, kProtoAccept, {}).body != wantProto) ++mismatches;
        } else if (ServeMetrics(*reg, cache, "", {}).body != want) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Answers take the pieces of families unchanged since an earlier answer from
// the cache. Whatever changes between scrapes, each answer must read exactly
// as if it had been encoded afresh.
TEST(ExpositionTest, SmallAnswersReuseOnlyUnchangedFamilies) {
  // The metrics are created once and shared by the steps, so an unchanged family arrives as the
  // very same objects. b1 and b2 agree in name and help but are separate objects with different
  // values.
  auto a = Gauge(MustDesc("a_first", "A.", {"l"}), 1, {"x"});
  auto b1 = Gauge(MustDesc("b_changes", "B.", {}), 1, {});
  auto b2 = Gauge(MustDesc("b_changes", "B.", {}), 2, {});
  auto c = Gauge(MustDesc("c_comes_and_goes", "C.", {}), 3, {});
  auto d = Gauge(MustDesc("d.dotted", "D.", {"k"}), 4, {"v"});
  auto z = Gauge(MustDesc("z_last", "Z.", {}), 5, {});
  const char* underscores = "text/plain;version=0.0.4;escaping=underscores";
  const char* utf8 = "text/plain;version=0.0.4;escaping=allow-utf-8";
  const struct {
    const char* step;
    std::vector<MetricPtr> metrics;
    const char* accept;
  } steps[] = {
      {"first", {a, b1, d, z}, underscores},
      {"unchanged", {a, b1, d, z}, underscores},
      {"one family replaced", {a, b2, d, z}, underscores},
      {"family added between", {a, b2, c, d, z}, underscores},
      {"family removed", {a, b2, d, z}, underscores},
      {"other scheme", {a, b2, d, z}, utf8},
      {"same objects sent in another order", {z, d, b2, a}, utf8},
      {"back to the first scheme", {z, d, b2, a}, underscores},
      {"all gone", {}, underscores},
      {"back again", {a, b1, d, z}, underscores},
  };
  MetricsRegistry reg;
  ExpositionCache cache;
  // Registered once while empty; each step swaps its contents with Set, so one registry and one
  // cache live through all steps.
  auto collector = std::make_shared<FixedCollector>();
  ASSERT_TRUE(reg.Register(collector).ok());
  for (const auto& st : steps) {
    collector->Set(st.metrics);
    Exposition got = ServeMetrics(reg, cache, st.accept, {});
    // A new registry and no cache, so this body cannot hold pieces from an earlier step.
    Exposition fresh = ServeMetrics(*registryWith(st.metrics), st.accept, {});
    EXPECT_EQ(got.status, 200) << st.step;
    EXPECT_EQ(got.body, fresh.body) << st.step;
    // Asks for the same state again with the cache the plain request has just used; once unpacked,
    // the answer must read the same.
    Exposition zipped = ServeMetrics(reg, cache, st.accept, {"gzip"});
    EXPECT_EQ(mirebeck::testing::Gunzip(zipped.body), fresh.body) << st.step << " (gzip)";
  }
}

}  // namespace
}  // namespace mirebeck::prom
