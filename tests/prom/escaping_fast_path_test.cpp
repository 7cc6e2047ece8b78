// The encoders look for characters to escape eight bytes at a time and copy
// a value whole when a word holds none. These tables put each escaped
// character at each position of values of eight bytes and more, beside
// bytes close to it in value, and compare every answer with a plain
// escaping written one byte at a time (support/exposition_oracle.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "prom/exposition.h"
#include "prom/registry.h"
#include "prom_fixture.h"
#include "support/exposition_oracle.h"

namespace mirebeck::prom {
namespace {

using testing::FixedCollector;
using testing::Gauge;
using testing::MustDesc;

// Lengths around one, two and three words.
constexpr std::size_t kLengths[] = {8, 9, 15, 16, 17, 23, 24, 31};

// `length` bytes of filler with c at position `at`. The filler holds the
// bytes just below and above the escaped characters, so that a word test
// that matches near misses, or misses a match, shows.
std::string valueWith(std::size_t length, std::size_t at, char c) {
  static constexpr std::string_view kFiller = "[]!#\t\x0bxYz09";
  std::string v;
  for (std::size_t i = 0; i < length; ++i) v += kFiller[(i + at) % kFiller.size()];
  v[at] = c;
  return v;
}

// Every answer format and scheme holds exactly these metrics.
void expectAnswersExact(const std::vector<MetricPtr>& metrics) {
  MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<FixedCollector>(metrics)).ok());
  std::vector<mirebeck::testing::OracleSample> samples;
  for (const MetricPtr& m : metrics) samples.push_back(mirebeck::testing::OracleSampleOf(*m));
  for (const auto& form : mirebeck::testing::kOracleForms) {
    // Small pieces as well, so that streamed text is written piece by piece.
    for (const std::size_t pieceBytes : {kStreamPieceBytes, std::size_t{256}}) {
      Exposition answer = StreamMetrics(registry, form.accept, {}, pieceBytes);
      auto body = mirebeck::testing::DrainAnswer(answer);
      ASSERT_TRUE(body.has_value());
      ASSERT_EQ(answer.status, 200) << *body;
      EXPECT_EQ(mirebeck::testing::CheckAnswer(*body, samples, form), "") << form.accept << ", pieces " << pieceBytes;
    }
  }
}

TEST(EscapingFastPathTest, LabelValues) {
  auto desc = MustDesc("m", "h", {"case", "v"});
  std::vector<MetricPtr> metrics;
  for (const char c : {'\\', '"', '\n'}) {
    for (const std::size_t length : kLengths) {
      for (std::size_t at = 0; at < length; ++at) {
        const std::string v = valueWith(length, at, c);
        metrics.push_back(Gauge(desc, 1, {std::to_string(metrics.size()), v}));
        // The same character again in the last byte, where a tail loop takes it.
        metrics.push_back(Gauge(desc, 2, {std::to_string(metrics.size()), v + c}));
      }
    }
  }
  expectAnswersExact(metrics);
}

TEST(EscapingFastPathTest, HelpTexts) {
  std::vector<MetricPtr> metrics;
  for (const char c : {'\\', '\n'}) {
    for (const std::size_t length : kLengths) {
      for (std::size_t at = 0; at < length; ++at) {
        // A double quote stays as it is in a help text.
        const std::string help = valueWith(length, at, c) + "\"";
        metrics.push_back(Gauge(MustDesc(fmt::format("help_{}", metrics.size()), help), 1));
      }
    }
  }
  expectAnswersExact(metrics);
}

// Under allow-utf-8 names that are not classic are quoted and escaped like
// label values; under underscores the same names are rewritten.
TEST(EscapingFastPathTest, QuotedNames) {
  std::vector<MetricPtr> metrics;
  for (const char c : {'\\', '"', '\n'}) {
    for (const std::size_t length : {std::size_t{8}, std::size_t{16}, std::size_t{17}}) {
      for (std::size_t at = 0; at < length; ++at) {
        // The number keeps every name apart under every scheme.
        const std::string suffix = fmt::format("_{}", metrics.size());
        const std::string name = valueWith(length, at, c) + suffix;
        auto desc = MustDesc(name, "h", {"l" + valueWith(length, at, c)});
        metrics.push_back(Gauge(desc, 1, {name}));
      }
    }
  }
  expectAnswersExact(metrics);
}

}  // namespace
}  // namespace mirebeck::prom
