/*
 * Tables of header values and the choices they must lead to. NegotiateFormat turns an Accept
 * header into a format and an escaping scheme, ContentType writes such a pair as a header value,
 * and NegotiateEncoding picks gzip or identity from Accept-Encoding fields. Malformed or unknown
 * input must still give an answer, with text, underscores and identity as the fallbacks.
 */
#include <gtest/gtest.h>

#include "prom/negotiate.h"

namespace mirebeck::prom {
namespace {

constexpr auto kText = Format::Text;
constexpr auto kDelimited = Format::ProtoDelimited;
constexpr auto kUnderscores = EscapingScheme::Underscores;
constexpr auto kUtf8 = EscapingScheme::AllowUtf8;

// OpenMetrics parts select no format here, so a header that ranks them first still ends at text or
// protobuf. Types match by exact case: Text/Plain selects nothing and the protobuf part after it
// wins, yet its dots scheme is kept. The space in "q= 0.5" makes that quality unreadable and so 0,
// which loses to 0.001, while "1e-1" reads as 0.1 and wins.
TEST(NegotiateTest, AcceptHeaders) {
  const struct {
    const char* accept;
    // Format and scheme can come from different parts. An OpenMetrics part with allow-utf-8 at
    // q=0.6 picks no format, but its scheme stays when text/plain at q=0.3 is chosen. With
    // protobuf at q=0.6 ahead of it, the format is settled first and the later allow-utf-8 has no
    // effect, so underscores remain.
    Negotiated want;
  } cases[] = {
      {"", {kText, kUnderscores}},
      {"*/*", {kText, kUnderscores}},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", {kText, kUnderscores}},
      // Prometheus 2.x and 3.x defaults.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       {kText, kUnderscores}},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
       "application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       {kDelimited, kUnderscores}},
      {"application/openmetrics-text;version=1.0.0;q=0.5,application/openmetrics-text;version=0.0.1;q=0.4,"
       "text/plain;version=0.0.4;q=0.3,*/*;q=2",
       {kText, kUnderscores}},
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,application/openmetrics-text;"
       "version=0.0.1;escaping=allow-utf-8;q=0.5,text/plain;version=1.0.0;escaping=allow-utf-8;escaping=allow-utf-8;"
       "q=0.4,text/plain;version=0.0.4;escaping=allow-utf-8;q=0.3,*/*;q=0.2",
       {kText, kUtf8}},
      // The scheme of a part that selects nothing carries over.
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,application/openmetrics-text;"
       "version=0.0.1;q=0.5,text/plain;version=1.0.0;escaping=allow-utf-8;q=0.4,text/plain;version=0.0.4;q=0.3,"
       "*/*;q=0.2",
       {kText, kUtf8}},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.6,"
       "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.5,application/openmetrics-text;"
       "version=0.0.1;q=0.4,text/plain;version=1.0.0;escaping=allow-utf-8;q=0.3,text/plain;version=0.0.4;q=0.2,"
       "*/*;q=0.1",
       {kDelimited, kUnderscores}},
      // Quality values.
      {"text/plain;q=0.1,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.9",
       {kDelimited, kUnderscores}},
      // The ranking puts a concrete type before a wildcard of higher quality.
      {"*/*;q=0.1,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.05",
       {kDelimited, kUnderscores}},
      // q=0 is no refusal; a quality that does not parse is 0.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0",
       {kDelimited, kUnderscores}},
      {"text/plain;q=x,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.001",
       {kDelimited, kUnderscores}},
      {"text/plain;q= 0.5,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.001",
       {kDelimited, kUnderscores}},
      {"text/plain;q=1e-1,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.001",
       {kText, kUnderscores}},
      // The other encodings; an unknown one moves on.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       {Format::ProtoText, kUnderscores}},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
       {Format::ProtoCompactText, kUnderscores}},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json;escaping=dots",
       {kText, EscapingScheme::Dots}},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.Other;encoding=delimited", {kText, kUnderscores}},
      // Escaping parameter.
      {"text/plain;version=0.0.4;escaping=bogus", {kText, kUnderscores}},
      {"text/plain;version=0.0.4;escaping=values", {kText, EscapingScheme::Values}},
      {"text/plain ; escaping = dots", {kText, EscapingScheme::Dots}},
      {"Text/Plain;version=0.0.4;escaping=dots,application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=text",
       {Format::ProtoText, EscapingScheme::Dots}},
      {"text/plain;version=1.0.0;escaping=allow-utf-8", {kText, kUtf8}},
      // Malformed parts are dropped.
      {"garbage,a/b/c;escaping=dots,;;,*;escaping=values", {kText, EscapingScheme::Values}},
  };
  for (const auto& c : cases) {
    const Negotiated got = NegotiateFormat(c.accept);
    EXPECT_EQ(got.format, c.want.format) << c.accept;
    // Compared by name so that a failure prints the schemes in readable form.
    EXPECT_EQ(SchemeName(got.scheme), SchemeName(c.want.scheme)) << c.accept;
  }
}

// A header with many parts is ranked without quadratic cost and still
// picks the best-ranked format.
TEST(NegotiateTest, LongAcceptHeader) {
  std::string accept;
  // None of these 5000 types selects a format, and all rank at 0.5. The protobuf part stands last
  // in the header but ranks first with 0.9; if it got lost, the answer would fall back to text.
  for (int i = 0; i < 5000; ++i) accept += "application/x-" + std::to_string(i) + ";q=0.5,";
  accept += "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.9";
  EXPECT_EQ(NegotiateFormat(accept).format, kDelimited);
}

// The strings are written out in full because parameter order and spacing count too. Text names a
// version and a charset, the protobuf forms name the message and the encoding, and escaping comes
// last in each.
TEST(NegotiateTest, ContentTypes) {
  EXPECT_EQ(ContentType({kText, kUnderscores}), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(ContentType({kText, kUtf8}), "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8");
  EXPECT_EQ(ContentType({kDelimited, EscapingScheme::Values}),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=values");
  EXPECT_EQ(ContentType({Format::ProtoText, EscapingScheme::Dots}),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; escaping=dots");
  EXPECT_EQ(ContentType({Format::ProtoCompactText, kUnderscores}),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text; "
            "escaping=underscores");
}

TEST(NegotiateTest, AcceptEncoding) {
  const auto gzip = ContentEncoding::Gzip;
  const auto identity = ContentEncoding::Identity;
  const struct {
    // One entry for each header field. They are kept apart because a bad parameter ends the
    // reading of its own field only, so joining them into one list could hide a good token further
    // on.
    std::vector<std::string_view> fields;
    ContentEncoding want;
  } cases[] = {
      {{}, identity},
      {{"gzip"}, gzip},
      {{"gzip, deflate, br"}, gzip},
      {{"deflate, gzip;q=1.0, *;q=0.5"}, gzip},
      {{"*"}, identity},
      {{"identity, gzip"}, identity},
      {{"identity;q=0.5, gzip"}, gzip},
      {{"gzip;q=0"}, identity},
      {{"gzip;q=0.000"}, identity},
      {{"deflate"}, identity},
      {{"GZIP"}, identity},
      {{"br", "gzip"}, gzip},
      {{"gzip;q=2"}, identity},                    // not a quality: the token is dropped
      {{"gzip;level=1"}, identity},                // a parameter other than q drops the token
      {{"br;x=1, gzip"}, identity},                // ... and ends the field
      {{"br;x=1", "gzip;q=0.3"}, gzip},            // but not the next field
      {{"gzip;q=0.5, identity;q=0.6"}, identity},  // the higher quality wins
  };
  for (const auto& c : cases) {
    std::string joined;
    // Serves the failure message only; the bar shows where one field ends and the next begins.
    for (auto f : c.fields) joined += std::string(f) + " | ";
    EXPECT_EQ(NegotiateEncoding(c.fields), c.want) << joined;
  }
}

}  // namespace
}  // namespace mirebeck::prom
