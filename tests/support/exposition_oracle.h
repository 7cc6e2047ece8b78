// An oracle for answers of the metrics path: the samples that went in,
// written out with a plain reference escaping (one byte at a time), must be
// exactly the samples that come out, in the text format and in the
// delimited protocol-buffer format. It knows nothing of the encoders' fast
// paths, so an escape they forget shows as a difference. The order of
// families and samples is not compared (the gathering's sorting is tested
// on its own); the order of a sample's labels is.
//
// Header only and free of GoogleTest, so that fuzz targets use it too.
// Gauges, counters and untyped samples with valid UTF-8 help texts; the
// escaping schemes allow-utf-8 and underscores.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "prom/collector.h"
#include "prom/escape.h"
#include "prom/exposition.h"
#include "prom/format_float.h"
#include "prom/metric.h"
#include "prom/metrics.pb.h"

namespace mirebeck::testing {

struct OracleLabel {
  std::string name;
  std::string value;
};

// A sample as it went in: its labels sorted by name, constant and variable
// ones alike.
struct OracleSample {
  std::string name;
  std::string help;
  prom::ValueType type = prom::ValueType::Gauge;
  std::vector<OracleLabel> labels;
  double value = 0;
};

inline OracleSample OracleSampleOf(const prom::ConstMetric& m) {
  const prom::Desc& d = *m.GetDesc();
  OracleSample s{d.FqName(), d.Help(), m.Type(), {}, m.Value()};
  for (std::size_t k = 0; k < d.SortedLabels().size(); ++k) {
    s.labels.push_back({std::string(d.LabelName(d.SortedLabels()[k])), std::string(m.SortedLabelValue(k))});
  }
  std::sort(s.labels.begin(), s.labels.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return s;
}

inline std::vector<OracleSample> OracleSamplesOf(std::span<const prom::ConstMetric> metrics) {
  std::vector<OracleSample> out;
  for (const prom::ConstMetric& m : metrics) out.push_back(OracleSampleOf(m));
  return out;
}

// The text format's escaping, one byte at a time: backslash and line feed,
// and the double quote where quoted.
inline std::string RefEscape(std::string_view s, bool quoted) {
  std::string out;
  for (const char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quoted && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Whether c may stand in a classic metric or label name, first or later.
inline bool RefClassicChar(char c, bool first, bool metric) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (metric && c == ':')) return true;
  return !first && c >= '0' && c <= '9';
}

inline bool RefClassic(std::string_view name, bool metric) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!RefClassicChar(name[i], i == 0, metric)) return false;
  }
  return true;
}

// A (valid UTF-8) name as a scheme writes it: unchanged under allow-utf-8,
// every character that may not stand there made "_" under underscores.
inline std::string RefName(std::string_view name, prom::EscapingScheme scheme, bool metric) {
  if (scheme == prom::EscapingScheme::AllowUtf8 || RefClassic(name, metric)) return std::string(name);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its character is written already
    out += c < 0x80 && RefClassicChar(name[i], out.empty(), metric) ? name[i] : '_';
  }
  return out;
}

// Whether the scheme writes two metric names, or two label names of one
// sample, alike.
inline bool RefNamesCollide(const std::vector<OracleSample>& samples, prom::EscapingScheme scheme) {
  std::map<std::string, std::string> names;
  for (const OracleSample& s : samples) {
    auto [it, added] = names.emplace(RefName(s.name, scheme, true), s.name);
    if (!added && it->second != s.name) return true;
    std::set<std::string> labels;
    for (const OracleLabel& l : s.labels) {
      if (!labels.insert(RefName(l.name, scheme, false)).second) return true;
    }
  }
  return false;
}

inline std::string_view RefTypeWord(prom::ValueType t) {
  switch (t) {
    case prom::ValueType::Counter: return "counter";
    case prom::ValueType::Gauge: return "gauge";
    default: return "untyped";
  }
}

// The lines of a text answer for the samples, sorted.
inline std::vector<std::string> RefTextLines(const std::vector<OracleSample>& samples, prom::EscapingScheme scheme) {
  auto quotedOr = [&](std::string_view name, bool metric) {
    if (scheme == prom::EscapingScheme::AllowUtf8 && !RefClassic(name, metric)) {
      return "\"" + RefEscape(name, true) + "\"";
    }
    return RefName(name, scheme, metric);
  };
  std::vector<std::string> lines;
  std::set<std::string> families;
  for (const OracleSample& s : samples) {
    const std::string family = quotedOr(s.name, true);
    if (families.insert(s.name).second) {
      lines.push_back("# HELP " + family + " " + RefEscape(s.help, false));
      lines.push_back("# TYPE " + family + " " + std::string(RefTypeWord(s.type)));
    }
    const bool nameInBraces = family.front() == '"';
    std::string line = nameInBraces ? "{" + family : family;
    if (!s.labels.empty() && !nameInBraces) line += "{";
    for (std::size_t i = 0; i < s.labels.size(); ++i) {
      if (i > 0 || nameInBraces) line += ",";
      line += quotedOr(s.labels[i].name, false) + "=\"" + RefEscape(s.labels[i].value, true) + "\"";
    }
    if (!s.labels.empty() || nameInBraces) line += "}";
    line += " " + prom::FloatString(s.value);
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What differs between two sorted lists of lines ("" when nothing does).
inline std::string RefDiff(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::vector<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::string out;
  for (std::size_t i = 0; i < missing.size() && i < 5; ++i) out += "missing: " + missing[i] + "\n";
  for (std::size_t i = 0; i < extra.size() && i < 5; ++i) out += "unexpected: " + extra[i] + "\n";
  return out;
}

// "" when the text answer holds exactly the samples, otherwise what differs.
inline std::string CheckTextAnswer(std::string_view body, const std::vector<OracleSample>& samples,
                                   prom::EscapingScheme scheme) {
  if (!body.empty() && body.back() != '\n') return "the answer does not end with a line feed\n";
  std::vector<std::string> got;
  for (std::size_t start = 0; start < body.size();) {
    const std::size_t end = body.find('\n', start);
    got.emplace_back(body.substr(start, end - start));
    start = end + 1;
  }
  std::sort(got.begin(), got.end());
  return RefDiff(RefTextLines(samples, scheme), got);
}

// One line per sample of a protocol-buffer answer: family name, help, type,
// the labels in the order given and the value's bits.
inline std::string RefProtoLine(std::string_view family, std::string_view help, std::string_view type,
                                const std::vector<OracleLabel>& labels, double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  auto quoted = [](std::string_view s) { return "\"" + RefEscape(s, true) + "\""; };
  std::string line = quoted(family) + " " + quoted(help) + " " + std::string(type);
  for (const OracleLabel& l : labels) line += " " + quoted(l.name) + "=" + quoted(l.value);
  return line + fmt::format(" {:016x}", bits);
}

// "" when the delimited protocol-buffer answer holds exactly the samples,
// otherwise what differs.
inline std::string CheckProtoAnswer(std::string_view body, const std::vector<OracleSample>& samples,
                                    prom::EscapingScheme scheme) {
  namespace pb = io::prometheus::client;
  std::vector<std::string> want;
  for (const OracleSample& s : samples) {
    std::vector<OracleLabel> labels;
    for (const OracleLabel& l : s.labels) labels.push_back({RefName(l.name, scheme, false), l.value});
    want.push_back(RefProtoLine(RefName(s.name, scheme, true), s.help, RefTypeWord(s.type), labels, s.value));
  }
  std::sort(want.begin(), want.end());

  std::vector<std::string> got;
  google::protobuf::io::ArrayInputStream raw(body.data(), static_cast<int>(body.size()));
  google::protobuf::io::CodedInputStream in(&raw);
  while (in.CurrentPosition() < static_cast<int>(body.size())) {
    std::uint32_t size = 0;
    if (!in.ReadVarint32(&size)) return "bad length prefix\n";
    const auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily mf;
    if (!mf.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) return "bad message\n";
    in.PopLimit(limit);
    const std::string_view type = mf.type() == pb::COUNTER ? "counter" : mf.type() == pb::GAUGE ? "gauge" : "untyped";
    for (const pb::Metric& m : mf.metric()) {
      std::vector<OracleLabel> labels;
      for (const pb::LabelPair& l : m.label()) labels.push_back({l.name(), l.value()});
      const double value = mf.type() == pb::COUNTER ? m.counter().value()
                           : mf.type() == pb::GAUGE ? m.gauge().value()
                                                    : m.untyped().value();
      got.push_back(RefProtoLine(mf.name(), mf.help(), type, labels, value));
    }
  }
  std::sort(got.begin(), got.end());
  return RefDiff(want, got);
}

// The answers the oracle reads: an Accept header field, the scheme it asks
// for and whether the answer is in the delimited protocol-buffer format.
struct OracleForm {
  std::string_view accept;
  prom::EscapingScheme scheme;
  bool proto;
};
inline constexpr OracleForm kOracleForms[] = {
    {"text/plain;version=0.0.4;escaping=allow-utf-8", prom::EscapingScheme::AllowUtf8, false},
    {"text/plain;version=0.0.4", prom::EscapingScheme::Underscores, false},
    {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
     "escaping=allow-utf-8",
     prom::EscapingScheme::AllowUtf8, true},
    {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
     prom::EscapingScheme::Underscores, true},
};

inline std::string CheckAnswer(std::string_view body, const std::vector<OracleSample>& samples,
                               const OracleForm& form) {
  return form.proto ? CheckProtoAnswer(body, samples, form.scheme) : CheckTextAnswer(body, samples, form.scheme);
}

// The whole body of an answer, streamed or not; nothing on a stream error.
inline std::optional<std::string> DrainAnswer(prom::Exposition& answer) {
  if (!answer.stream) return answer.body;
  std::string body;
  for (;;) {
    std::vector<prom::ByteSlice> piece;
    auto progress = answer.stream->Next(piece);
    if (!progress.ok()) return std::nullopt;
    for (const prom::ByteSlice& slice : piece) body.append(slice.View());
    if (*progress == prom::BodyProducer::Progress::Complete) return body;
  }
}

// A collector that sends metrics held by value with their owner, as the
// text-file collector sends each file's block.
class BlockCollector final : public prom::MetricSource {
 public:
  BlockCollector(std::shared_ptr<const void> owner, std::span<const prom::ConstMetric> metrics)
      : owner_(std::move(owner)), metrics_(metrics) {}
  void Describe(prom::DescSink&) override {}
  void Collect(prom::MetricSink& sink) override { sink.SendBlock(owner_, metrics_); }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const prom::ConstMetric> metrics_;
};

}  // namespace mirebeck::testing
