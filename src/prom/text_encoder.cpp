/*
 * Turns gathered metric families into lines of text: a help line and a type line for a family,
 * then one or more sample lines per metric. A TextWriter settles how a family's name is spelled,
 * estimates the size of the output and lets FamilyLines write through Output, a raw cursor over
 * the caller's string. Writing can stop between two metrics once a byte limit is reached and
 * resume from the returned index, while EncodeText sets no such limit and runs through a whole
 * span of families.
 */
#include "prom/text_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "prom/format_float.h"
#include "utils/utf8.h"

namespace mirebeck::prom {

namespace {

// Whether v holds a backslash, a line feed or (with kQuote) a double quote;
// eight bytes at a time, since label values rarely hold any.
template <bool kQuote>
bool needsEscape(std::string_view v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has = [](std::uint64_t w, unsigned char c) {
    const std::uint64_t x = w ^ (kOnes * c);
    // Bytes equal to c become zero in x. Subtracting one from a zero byte borrows and sets its
    // high bit, while ~x rules out bytes whose high bit was already set: 0x0A ^ 0x0A = 0x00, and
    // 0x00 - 0x01 gives 0xFF. A borrow can mark a byte above a real match, but never without one,
    // so the yes or no answer is exact.
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    std::uint64_t w;
    // Copying through memcpy lets the text start at any alignment.
    std::memcpy(&w, v.data() + i, 8);
    if (has(w, '\\') || has(w, '\n') || (kQuote && has(w, '"'))) return true;
  }
  // Checks the last zero to seven bytes, which do not fill a word.
  for (; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\\' || c == '\n' || (kQuote && c == '"')) return true;
  }
  return false;
}

// Writes into a string through a raw cursor: the string is sized up front,
// grown (doubling) only when an estimate was short, and cut to length at the end.
class Output {
 public:
  // Appends: what the string already holds stays in front of the cursor. Until Finish runs, the
  // string is longer than its text.
  Output(std::string& s, std::size_t reserve) : s_(s) {
    const std::size_t used = s_.size();
    s_.resize(used + reserve);
    reset(used);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Makes room for n more bytes. It may move the buffer, so p_ must not be copied and used across
  // a call.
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
    // Every byte may turn into two, so reserving double up front lets the loop below write without
    // further checks.
    Ensure(2 * v.size());
    if (!needsEscape<kQuote>(v)) {
      std::memcpy(p_, v.data(), v.size());
      p_ += v.size();
      return;
    }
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
  // Cuts off the zero-filled rest; without this call the padding would remain in the caller's
  // string.
  void Finish() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }
  std::size_t Size() const { return static_cast<std::size_t>(p_ - s_.data()); }

 private:
  void reset(std::size_t used) {
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(p_ - s_.data());
    // Doubling alone may be too little for one long value: with size 100, 90 used and n = 5000, it
    // gives 200, while the second term gives 9186.
    s_.resize(std::max(s_.size() * 2, used + n + 4096));
    // The resize may have moved the characters, so both pointers are rebuilt from the saved
    // offset.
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

// Writes the lines of one family.
class FamilyLines {
 public:
  FamilyLines(Output& out, EscapingScheme scheme, const GatheredFamily& f, bool quotedName, const std::string& name)
      : out_(out), scheme_(scheme), f_(f), quotedName_(quotedName), name_(name) {}

  void Header() {
    out_.Put("# HELP ");
    putFamilyName();
    out_.PutChar(' ');
    // Quotes stay as they are in help text, which is not enclosed in quotes; backslashes and line
    // feeds are escaped.
    out_.PutEscaped<false>(validHelp(f_.help, scratch_));
    out_.Put("\n# TYPE ");
    putFamilyName();
    out_.PutChar(' ');
    out_.Put(typeWord(f_.type));
    out_.PutChar('\n');
  }

  // Samples from `from` on until the output holds `limit` bytes; returns the
  // next sample.
  std::size_t Samples(std::size_t from, std::size_t limit) {
    // Metrics and their label values lie scattered over the heap: fetch
    // both a few samples ahead of the writer.
    constexpr std::size_t kAheadMetric = 16;
    constexpr std::size_t kAheadLabels = 8;
    const auto& ms = f_.metrics;
    const std::size_t n = ms.size();
    std::size_t i = from;
    while (i < n) {
      if (i + kAheadMetric < n) __builtin_prefetch(ms[i + kAheadMetric].get());
      // This reads the metric object itself to find its labels, which is why the metric is
      // prefetched at twice the distance.
      if (i + kAheadLabels < n) __builtin_prefetch(ms[i + kAheadLabels]->LabelStorage());
      metric(*ms[i]);
      ++i;
      // Tested after a metric is complete, so a call with samples left always advances by at least
      // one, and a histogram's lines are never split. The output may therefore exceed the limit.
      if (out_.Size() >= limit) break;
    }
    return i;
  }

 private:
  void putFamilyName() {
    if (quotedName_) {
      putQuoted(f_.name);
    } else {
      out_.Put(name_);
    }
  }
  void putQuoted(std::string_view s) {
    out_.PutChar('"');
    out_.PutEscaped<true>(s);
    out_.PutChar('"');
  }

  void metric(const ConstMetric& m) {
    const Distribution* dist = m.GetDistribution();
    if (dist == nullptr) {
      sampleStart(m, "", {}, {});
      out_.PutFloat(m.Value());
      out_.PutChar('\n');
      return;
    }
    char num[kMaxNumberChars];
    if (f_.type == ValueType::Summary) {
      for (const Quantile& q : dist->quantiles) {
        // The view points into num, which the next round overwrites; sampleStart copies it out
        // before that.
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
      // Buckets without a positive infinite bound get a closing one holding the total count:
      // bounds 0.5 and 1 with count 7 end in le="+Inf" 7.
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
  void sampleStart(const ConstMetric& m, std::string_view suffix, std::string_view extraName,
                   std::string_view extraValue) {
    const Desc& d = *m.GetDesc();
    const auto& labels = d.SortedLabels();
    bool needComma = false;
    // A quoted name is the first item inside the braces, so a label after it needs a comma, as in
    // {"a.b_sum",x="1"}.
    if (quotedName_) {
      out_.Put("{\"");
      out_.PutEscaped<true>(f_.name);
      out_.PutEscaped<true>(suffix);
      out_.PutChar('"');
      needComma = true;
    } else {
      out_.Put(name_);
      out_.Put(suffix);
      // With nothing to enclose, the braces are left out.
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
      // Needs no escaping: callers pass only formatted numbers or "+Inf".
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
  const GatheredFamily& f_;
  bool quotedName_;
  const std::string& name_;
  std::string scratch_;
};

}  // namespace

// Extrapolates from the first metric, so the result is a guess, not a bound. A 10-byte name and
// one label of 4 + 6 bytes give 48 per line; 100 such plain metrics with a 20-byte help text give
// 72 + 4800 + 300 = 5172.
std::size_t EstimateTextSize(const GatheredFamily& f, std::size_t from) {
  if (f.metrics.empty() || from >= f.metrics.size()) return 0;
  const ConstMetric& m = *f.metrics.front();
  const Desc& d = *m.GetDesc();
  std::size_t line = f.name.size() + 24;
  for (std::size_t k = 0; k < d.SortedLabels().size(); ++k) {
    line += d.LabelName(d.SortedLabels()[k]).size() + m.SortedLabelValue(k).size() + 4;
  }
  std::size_t lines = 1;
  // The three extra lines are the sum, the count and a possible added +Inf bucket.
  if (const Distribution* dist = m.GetDistribution()) lines = dist->quantiles.size() + dist->buckets.size() + 3;
  const std::size_t header = from == 0 ? 2 * f.name.size() + f.help.size() + 32 : 0;
  const std::size_t body = line * lines * (f.metrics.size() - from);
  return header + body + body / 16;
}

// Needs a family with at least one metric, since the first one's descriptor decides the spelling.
// For a quoted name name_ stays empty and f.name is written instead.
void TextWriter::begin(const GatheredFamily& f) {
  current_ = &f;
  const Desc& first = *f.metrics.front()->GetDesc();
  // Under allow-utf-8 a non-classic name is quoted and moves into the braces.
  quotedName_ = scheme_ == EscapingScheme::AllowUtf8 && !first.ClassicName();
  name_.clear();
  if (first.ClassicName()) {
    name_.append(f.name);
  } else if (!quotedName_) {
    AppendEscapedName(name_, f.name, scheme_, NameKind::Metric);
  }
}

std::size_t TextWriter::WriteFamily(const GatheredFamily& f, std::size_t from, std::string& out, std::size_t limit) {
  if (f.metrics.empty()) return 0;
  // Resuming the same family, recognised by its address, reuses the spelling already worked out.
  if (current_ != &f) begin(f);
  const std::size_t estimate = EstimateTextSize(f, from);
  // The limit counts the whole string, including what was there before the call.
  const std::size_t room = limit > out.size() ? limit - out.size() : 0;
  // Output zero-fills what it reserves, so the slack beyond the estimate
  // stays small; a family that outgrows it makes the buffer grow.
  Output buf(out, std::min(estimate, room) + 64);
  FamilyLines lines(buf, scheme_, f, quotedName_, name_);
  if (from == 0) lines.Header();
  const std::size_t next = lines.Samples(from, limit);
  buf.Finish();
  return next;
}

void EncodeText(FamilySpan families, EscapingScheme scheme, std::string& out) {
  std::size_t total = 0;
  for (const auto& f : families) total += EstimateTextSize(*f);
  // Reserving for all families at once spares most of the reallocations that growing family by
  // family would cause.
  out.reserve(out.size() + total);
  TextWriter writer(scheme);
  for (const auto& f : families) {
    std::size_t next = 0;
    // An empty family returns 0, which is not below its size of 0, so the loop ends after one
    // pass.
    do {
      next = writer.WriteFamily(*f, next, out, SIZE_MAX);
    } while (next < f->metrics.size());
  }
}

}  // namespace mirebeck::prom
