/*
 * Gathers metrics through a real registry, encodes the families with EncodeProto and reads the
 * output back with the protobuf library. One test pins down the exact bytes of a small family. The
 * others decode the delimited form and compare it with expected fields, with the text encoder's
 * answer, or with the messages parsed from the two text forms. Since the families come out of a
 * gathering, they reach the encoder sorted and already checked for clashes.
 */
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "prom/format_float.h"
#include "prom/metrics.pb.h"
#include "prom/proto_encoder.h"
#include "prom/registry.h"
#include "prom/text_encoder.h"
#include "prom_fixture.h"

namespace mirebeck::prom {
namespace {

namespace pb = io::prometheus::client;
using testing::FixedCollector;
using testing::Gauge;
using testing::MustDesc;
using testing::MustMetric;

// The registry is local, so the families returned must stay usable after it is gone. If gathering
// fails, the failure is recorded and an empty list comes back instead of a dereferenced error.
GatheredFamilies gather(std::vector<MetricPtr> metrics) {
  MetricsRegistry reg;
  EXPECT_TRUE(reg.Register(std::make_shared<FixedCollector>(std::move(metrics))).ok());
  auto families = reg.GatherFamilies();
  EXPECT_TRUE(families.ok()) << families.error().Message();
  return families.ok() ? *families : GatheredFamilies{};
}

std::string encode(const GatheredFamilies& families, EscapingScheme scheme, ProtoEncoding encoding) {
  std::string out;
  EXPECT_TRUE(EncodeProto(families, scheme, encoding, out).ok());
  return out;
}

// Reads messages that each follow a varint holding their length. On a bad prefix or message it
// records a failure and returns what it has so far, so a caller should check the count before
// indexing.
std::vector<pb::MetricFamily> decodeDelimited(const std::string& bytes) {
  std::vector<pb::MetricFamily> out;
  google::protobuf::io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream in(&raw);
  while (in.CurrentPosition() < static_cast<int>(bytes.size())) {
    std::uint32_t size = 0;
    if (!in.ReadVarint32(&size)) {
      ADD_FAILURE() << "bad length prefix";
      break;
    }
    // Keeps the parser inside this message. A protobuf message does not mark its own end, so
    // without the limit parsing would run on into the next length prefix.
    auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily mf;
    // The second check rejects a parse that stopped before it reached the limit.
    if (!mf.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
      ADD_FAILURE() << "bad message";
      break;
    }
    // Restores the outer limit; otherwise the next length prefix could not be read.
    in.PopLimit(limit);
    out.push_back(std::move(mf));
  }
  return out;
}

// Decoded gauge, counter and untyped families, written as the text format
// writes them.
std::string asText(const std::vector<pb::MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    const char* type = f.type() == pb::COUNTER ? "counter" : f.type() == pb::GAUGE ? "gauge" : "untyped";
    out += "# HELP " + f.name() + " " + f.help() + "\n# TYPE " + f.name() + " " + type + "\n";
    for (const auto& m : f.metric()) {
      out += f.name();
      if (m.label_size() > 0) {
        out += "{";
        for (int i = 0; i < m.label_size(); ++i) {
          out += (i > 0 ? "," : "") + m.label(i).name() + "=\"" + m.label(i).value() + "\"";
        }
        out += "}";
      }
      // The member that is present decides which value is read, independently of the family type
      // printed above it.
      const double v = m.has_counter() ? m.counter().value() : m.has_gauge() ? m.gauge().value() : m.untyped().value();
      out += " " + FloatString(v) + "\n";
    }
  }
  return out;
}

// The bytes of one small family, as the delimited format lays them out.
TEST(ProtoEncoderTest, DelimitedBytes) {
  auto families = gather({MustMetric(MustDesc("a", "", {"k"}), ValueType::Counter, 0, {"v"})});
  // The explicit length is needed because the bytes contain zeros, which would end a plain C
  // string early. The first byte, 0x1c, announces 28 more, which makes 29.
  const std::string want(
      "\x1c\x0a\x01\x61\x12\x00\x18\x00\x22\x13\x0a\x06\x0a\x01\x6b\x12\x01\x76\x1a\x09\x09"
      "\x00\x00\x00\x00\x00\x00\x00\x00",
      29);
  EXPECT_EQ(encode(families, EscapingScheme::Underscores, ProtoEncoding::Delimited), want);
}

// Five metrics in four families, limited to the kinds asText can write. The two node_bytes gauges
// are sent against their sorted order, and the names my.metric and a:b come out differently under
// different schemes.
std::vector<MetricPtr> plainMetrics() {
  auto bytes = MustDesc("node_bytes", "Bytes.", {"path", "device"}, {{"host", "h1"}});
  auto dotted = MustDesc("my.metric", "Dotted.", {"a:b"});
  auto total = MustDesc("node_total", "Total.");
  return {
      Gauge(bytes, 1.5e6, {"/x", "sdb"}),
      Gauge(bytes, -2.5e-7, {"/", "sda"}),
      Gauge(dotted, 3, {"\xc3\xa9"}),
      MustMetric(total, ValueType::Counter, 0),
      MustMetric(MustDesc("node_u", "U."), ValueType::Untyped, 7),
  };
}

TEST(ProtoEncoderTest, DelimitedDecodesToTheTextAnswer) {
  // Both schemes yield names that the text format leaves unquoted, as asText needs. AllowUtf8
  // would quote my.metric in the text, so it is checked field by field below.
  for (auto scheme : {EscapingScheme::Underscores, EscapingScheme::Values}) {
    auto families = gather(plainMetrics());
    std::string text;
    EncodeText(families, scheme, text);
    EXPECT_EQ(asText(decodeDelimited(encode(families, scheme, ProtoEncoding::Delimited))), text) << SchemeName(scheme);
  }
  auto decoded = decodeDelimited(encode(gather(plainMetrics()), EscapingScheme::AllowUtf8, ProtoEncoding::Delimited));
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_EQ(decoded[0].name(), "my.metric");
  EXPECT_EQ(decoded[0].metric(0).label(0).name(), "a:b");
  // Index 3 is node_u, the untyped family. Its type must be present in the message and not left
  // for the reader to assume.
  EXPECT_TRUE(decoded[3].has_type());
}

TEST(ProtoEncoderTest, SummaryAndHistogram) {
  auto families = gather({*NewConstSummary(MustDesc("s", "S.", {"x"}), 4, 2.5, {{0.5, 1}, {0.9, 2}}, {"1"}),
                          *NewConstHistogram(MustDesc("h", "H."), 3, 600, {{100, 1}, {1000, 3}})});
  auto decoded = decodeDelimited(encode(families, EscapingScheme::Underscores, ProtoEncoding::Delimited));
  ASSERT_EQ(decoded.size(), 2u);
  // Families come sorted by name, so h is first although the summary was sent before it.
  const auto& h = decoded[0];
  EXPECT_EQ(h.type(), pb::HISTOGRAM);
  EXPECT_EQ(h.metric(0).histogram().sample_count(), 3u);
  EXPECT_EQ(h.metric(0).histogram().sample_sum(), 600);
  ASSERT_EQ(h.metric(0).histogram().bucket_size(), 2);
  EXPECT_EQ(h.metric(0).histogram().bucket(1).upper_bound(), 1000);
  // Bucket counts are cumulative: the 3 at bound 1000 includes the 1 already counted at bound 100.
  EXPECT_EQ(h.metric(0).histogram().bucket(1).cumulative_count(), 3u);
  const auto& s = decoded[1];
  EXPECT_EQ(s.type(), pb::SUMMARY);
  EXPECT_EQ(s.metric(0).label(0).value(), "1");
  EXPECT_EQ(s.metric(0).summary().sample_count(), 4u);
  ASSERT_EQ(s.metric(0).summary().quantile_size(), 2);
  EXPECT_EQ(s.metric(0).summary().quantile(1).quantile(), 0.9);
  EXPECT_EQ(s.metric(0).summary().quantile(1).value(), 2);
}

// A separator at the very end adds no empty last piece: "a\nb\n" split on "\n" gives "a" and "b",
// because start then equals the size and the loop stops. Text without a final separator keeps its
// last piece too.
std::vector<std::string> splitOn(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + sep.size();
  }
  return out;
}

// The two text forms parse back to the messages of the binary form.
TEST(ProtoEncoderTest, TextFormsParseBack) {
  std::vector<MetricPtr> metrics = plainMetrics();
  // Line breaks and quotes in the help and the label value have to be written escaped. A raw line
  // break would add a piece when the compact form is split, and the count below would no longer
  // match.
  metrics.push_back(*NewConstSummary(MustDesc("s", "S \"q\"\n.", {"x"}), 4, 2.5, {{0.5, 1}}, {"a\nb"}));
  auto families = gather(metrics);
  auto want = decodeDelimited(encode(families, EscapingScheme::Underscores, ProtoEncoding::Delimited));
  const struct {
    ProtoEncoding encoding;
    // An empty line ends a family in the full text form. In the compact form each family takes one
    // line, so a single line break is enough.
    const char* separator;
  } cases[] = {{ProtoEncoding::Text, "\n\n"}, {ProtoEncoding::CompactText, "\n"}};
  for (const auto& c : cases) {
    const std::string text = encode(families, EscapingScheme::Underscores, c.encoding);
    // Stops the test here, because back() needs a nonempty string.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto parts = splitOn(text, c.separator);
    ASSERT_EQ(parts.size(), want.size()) << text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      pb::MetricFamily got;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(parts[i], &got)) << parts[i];
      // Compares the parsed messages field by field, so the layout of the text does not matter.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want[i])) << parts[i];
    }
  }
}

}  // namespace
}  // namespace mirebeck::prom
