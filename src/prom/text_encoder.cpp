#include "prom/text_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "prom/format_float.h"
#include "utils/utf8.h"

namespace mirebeck::prom {

namespace {

// Writes into a string through a raw cursor: the string is sized up front,
// grown (doubling) only when an estimate was short, and cut to length at the end.
class Output {
 public:
  Output(std::string& s, std::size_t reserve) : s_(s) {
    const std::size_t used = s_.size();
    s_.resize(used + reserve);
    reset(used);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Ensure(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  void Put(std::string_view v) {
    Ensure(v.size());
    std::memcpy(p_, v.data(), v.size());
    p_ += v.size();
  }
  void PutChar(char c) {
    Ensure(1);
    *p_++ = c;
  }
  void PutFloat(double v) {
    Ensure(kMaxNumberChars);
    p_ += FormatFloat(v, p_);
  }
  void PutUint(std::uint64_t v) {
    Ensure(kMaxNumberChars);
    p_ += FormatUint(v, p_);
  }
  // Writes v with the given characters backslash-escaped (line feed as \n).
  template <bool kQuote>
  void PutEscaped(std::string_view v) {
    Ensure(2 * v.size());
    for (const char c : v) {
      if (c == '\\') {
        *p_++ = '\\';
        *p_++ = '\\';
      } else if (c == '\n') {
        *p_++ = '\\';
        *p_++ = 'n';
      } else if (kQuote && c == '"') {
        *p_++ = '\\';
        *p_++ = '"';
      } else {
        *p_++ = c;
      }
    }
  }
  void Finish() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }

 private:
  void reset(std::size_t used) {
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(p_ - s_.data());
    s_.resize(std::max(s_.size() * 2, used + n + 4096));
    reset(used);
  }

  std::string& s_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

std::string_view typeWord(ValueType t) {
  switch (t) {
    case ValueType::Counter: return "counter";
    case ValueType::Gauge: return "gauge";
    case ValueType::Untyped: return "untyped";
    case ValueType::Summary: return "summary";
    case ValueType::Histogram: return "histogram";
  }
  return "untyped";
}

// Invalid UTF-8 in a help text becomes U+FFFD, so the answer stays UTF-8.
std::string_view validHelp(std::string_view help, std::string& scratch) {
  if (utils::IsValidUtf8(help)) return help;
  scratch.clear();
  for (std::size_t i = 0; i < help.size();) {
    const utils::DecodedRune d = utils::DecodeRune(help, i);
    utils::AppendRune(scratch, d.rune);
    i += d.size;
  }
  return scratch;
}

class TextWriter {
 public:
  TextWriter(Output& out, EscapingScheme scheme) : out_(out), scheme_(scheme) {}

  void Family(const GatheredFamily& f) {
    const Desc& first = *f.metrics.front()->GetDesc();
    currentName_ = f.name;
    // Under allow-utf-8 a non-classic name is quoted and moves into the braces.
    quotedName_ = scheme_ == EscapingScheme::AllowUtf8 && !first.ClassicName();
    name_.clear();
    if (first.ClassicName()) {
      name_.append(f.name);
    } else if (!quotedName_) {
      AppendEscapedName(name_, f.name, scheme_, NameKind::Metric);
    }
    out_.Put("# HELP ");
    putFamilyName();
    out_.PutChar(' ');
    out_.PutEscaped<false>(validHelp(f.help, scratch_));
    out_.Put("\n# TYPE ");
    putFamilyName();
    out_.PutChar(' ');
    out_.Put(typeWord(f.type));
    out_.PutChar('\n');
    // Metrics and their label values lie scattered over the heap: fetch
    // both a few samples ahead of the writer.
    constexpr std::size_t kAheadMetric = 16;
    constexpr std::size_t kAheadLabels = 8;
    const auto& ms = f.metrics;
    const std::size_t n = ms.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAheadMetric < n) __builtin_prefetch(ms[i + kAheadMetric].get());
      if (i + kAheadLabels < n) {
        const auto& values = ms[i + kAheadLabels]->LabelValues();
        if (!values.empty()) {
          const char* p = reinterpret_cast<const char*>(values.data());
          __builtin_prefetch(p);
          __builtin_prefetch(p + sizeof(std::string) * (values.size() - 1));
        }
      }
      metric(f, *ms[i]);
    }
  }

 private:
  void putFamilyName() {
    if (quotedName_) {
      putQuoted(currentName_);
    } else {
      out_.Put(name_);
    }
  }
  void putQuoted(std::string_view s) {
    out_.PutChar('"');
    out_.PutEscaped<true>(s);
    out_.PutChar('"');
  }

  void metric(const GatheredFamily& f, const Metric& m) {
    const Distribution* dist = m.GetDistribution();
    if (dist == nullptr) {
      sampleStart(m, "", {}, {});
      out_.PutFloat(m.Value());
      out_.PutChar('\n');
      return;
    }
    char num[kMaxNumberChars];
    if (f.type == ValueType::Summary) {
      for (const Quantile& q : dist->quantiles) {
        sampleStart(m, "", "quantile", std::string_view(num, FormatFloat(q.quantile, num)));
        out_.PutFloat(q.value);
        out_.PutChar('\n');
      }
    } else {
      bool infSeen = false;
      for (const Bucket& b : dist->buckets) {
        infSeen = infSeen || (std::isinf(b.upperBound) && b.upperBound > 0);
        sampleStart(m, "_bucket", "le", std::string_view(num, FormatFloat(b.upperBound, num)));
        out_.PutUint(b.cumulativeCount);
        out_.PutChar('\n');
      }
      if (!infSeen) {
        sampleStart(m, "_bucket", "le", "+Inf");
        out_.PutUint(dist->count);
        out_.PutChar('\n');
      }
    }
    sampleStart(m, "_sum", {}, {});
    out_.PutFloat(dist->sum);
    out_.PutChar('\n');
    sampleStart(m, "_count", {}, {});
    out_.PutUint(dist->count);
    out_.PutChar('\n');
  }

  // Writes the name and labels of one sample line and the blank before the value.
  void sampleStart(const Metric& m, std::string_view suffix, std::string_view extraName, std::string_view extraValue) {
    const Desc& d = *m.GetDesc();
    const auto& labels = d.SortedLabels();
    bool needComma = false;
    if (quotedName_) {
      out_.Put("{\"");
      out_.PutEscaped<true>(currentName_);
      out_.PutEscaped<true>(suffix);
      out_.PutChar('"');
      needComma = true;
    } else {
      out_.Put(name_);
      out_.Put(suffix);
      if (labels.empty() && extraName.empty()) {
        out_.PutChar(' ');
        return;
      }
      out_.PutChar('{');
    }
    for (std::size_t k = 0; k < labels.size(); ++k) {
      if (needComma) out_.PutChar(',');
      needComma = true;
      labelName(d.LabelName(labels[k]), labels[k].classic);
      out_.Put("=\"");
      out_.PutEscaped<true>(m.SortedLabelValue(k));
      out_.PutChar('"');
    }
    if (!extraName.empty()) {
      if (needComma) out_.PutChar(',');
      out_.Put(extraName);
      out_.Put("=\"");
      out_.Put(extraValue);
      out_.PutChar('"');
    }
    out_.Put("} ");
  }

  void labelName(std::string_view name, bool classic) {
    if (classic) {
      out_.Put(name);
    } else if (scheme_ == EscapingScheme::AllowUtf8) {
      putQuoted(name);
    } else {
      scratch_.clear();
      AppendEscapedName(scratch_, name, scheme_, NameKind::Label);
      out_.Put(scratch_);
    }
  }

  Output& out_;
  EscapingScheme scheme_;
  bool quotedName_ = false;
  std::string name_;              // the family name as written (unless quoted)
  std::string_view currentName_;  // the family name as gathered
  std::string scratch_;
};

// A close estimate of the text size, from the first metric of each family.
std::size_t estimateSize(const GatheredFamilies& families) {
  std::size_t total = 0;
  for (const auto& f : families) {
    const Metric& m = *f->metrics.front();
    const Desc& d = *m.GetDesc();
    std::size_t line = f->name.size() + 24;
    for (std::size_t k = 0; k < d.SortedLabels().size(); ++k) {
      line += d.LabelName(d.SortedLabels()[k]).size() + m.SortedLabelValue(k).size() + 4;
    }
    std::size_t lines = 1;
    if (const Distribution* dist = m.GetDistribution()) lines = dist->quantiles.size() + dist->buckets.size() + 3;
    total += 2 * f->name.size() + f->help.size() + 32 + line * lines * f->metrics.size();
  }
  return total + total / 16;
}

}  // namespace

void EncodeText(const GatheredFamilies& families, EscapingScheme scheme, std::string& out) {
  Output buf(out, estimateSize(families));
  TextWriter writer(buf, scheme);
  for (const auto& f : families) writer.Family(*f);
  buf.Finish();
}

}  // namespace mirebeck::prom
