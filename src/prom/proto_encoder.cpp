/*
 * Copies each gathered family into a generated MetricFamily message and appends its serialized
 * form to the caller's string. EncodeProto handles one family at a time: fillFamily builds the
 * message, escaping names as it goes, and the message is then written either as a length prefix
 * with binary data or as printed text. The input is expected to have passed the registry's
 * gathering checks, since the value types and distribution data are used here without another
 * test.
 */
#include "prom/proto_encoder.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>

#include "prom/metrics.pb.h"
#include "utils/utf8.h"

namespace mirebeck::prom {

namespace pb = io::prometheus::client;

namespace {

// The switch has no default, so a compiler can warn when a value type is added without a mapping.
pb::MetricType protoType(ValueType t) {
  switch (t) {
    case ValueType::Counter: return pb::COUNTER;
    case ValueType::Gauge: return pb::GAUGE;
    case ValueType::Untyped: return pb::UNTYPED;
    case ValueType::Summary: return pb::SUMMARY;
    case ValueType::Histogram: return pb::HISTOGRAM;
  }
  return pb::UNTYPED;
}

// Valid text is copied as it is; only other text is rebuilt rune by rune. The loop advances by
// d.size, so it relies on that being at least 1.
std::string validUtf8(std::string_view s) {
  if (utils::IsValidUtf8(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const utils::DecodedRune d = utils::DecodeRune(s, i);
    utils::AppendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

void fillFamily(const GatheredFamily& f, EscapingScheme scheme, pb::MetricFamily& mf) {
  mf.set_name(EscapeName(f.name, scheme, NameKind::Metric));
  mf.set_help(validUtf8(f.help));
  mf.set_type(protoType(f.type));
  // Metrics are written in the family's stored order, which gathering has sorted by label values.
  for (const MetricRef& mp : f.metrics) {
    const ConstMetric& m = *mp;
    const Desc& d = *m.GetDesc();
    pb::Metric* out = mf.add_metric();
    for (std::size_t k = 0; k < d.SortedLabels().size(); ++k) {
      const LabelSlot& slot = d.SortedLabels()[k];
      pb::LabelPair* lp = out->add_label();
      // Classic label names skip EscapeName and are written as they are.
      if (slot.classic) {
        lp->set_name(std::string(d.LabelName(slot)));
      } else {
        lp->set_name(EscapeName(d.LabelName(slot), scheme, NameKind::Label));
      }
      lp->set_value(std::string(m.SortedLabelValue(k)));
    }
    const Distribution* dist = m.GetDistribution();
    // The family's type decides, not the metric's own. Gathering rejects a metric whose type
    // differs from its family's, and a summary or histogram without its data, so dist is not null
    // in the two cases that read it.
    switch (f.type) {
      case ValueType::Counter: out->mutable_counter()->set_value(m.Value()); break;
      case ValueType::Gauge: out->mutable_gauge()->set_value(m.Value()); break;
      case ValueType::Untyped: out->mutable_untyped()->set_value(m.Value()); break;
      case ValueType::Summary: {
        pb::Summary* s = out->mutable_summary();
        s->set_sample_count(dist->count);
        s->set_sample_sum(dist->sum);
        for (const Quantile& q : dist->quantiles) {
          pb::Quantile* pq = s->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
        break;
      }
      case ValueType::Histogram: {
        pb::Histogram* h = out->mutable_histogram();
        h->set_sample_count(dist->count);
        h->set_sample_sum(dist->sum);
        for (const Bucket& b : dist->buckets) {
          pb::Bucket* pb = h->add_bucket();
          // The counts are already cumulative, so they are copied without adding up.
          pb->set_cumulative_count(b.cumulativeCount);
          pb->set_upper_bound(b.upperBound);
        }
        break;
      }
    }
  }
}

}  // namespace

Status EncodeProto(FamilySpan families, EscapingScheme scheme, ProtoEncoding encoding, std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  // Keeps UTF-8 text readable in the printed formats instead of escaping its bytes.
  printer.SetUseUtf8StringEscaping(true);
  printer.SetSingleLineMode(encoding == ProtoEncoding::CompactText);
  for (const auto& f : families) {
    // A fresh arena per family frees the whole message at the end of each round, so only one
    // family's message is held at a time.
    google::protobuf::Arena arena;
    auto* mf = google::protobuf::Arena::CreateMessage<pb::MetricFamily>(&arena);
    fillFamily(*f, scheme, *mf);
    if (encoding == ProtoEncoding::Delimited) {
      const std::size_t size = mf->ByteSizeLong();
      // Checked before a byte of this family is written. Families appended earlier stay in out
      // when an error is returned.
      if (size > static_cast<std::size_t>(INT32_MAX)) {
        return Error::New("metric family " + std::string(f->name) + " is too large to encode");
      }
      google::protobuf::io::StringOutputStream stream(&out);
      // Declared after stream so that it is destroyed first: its destructor gives back the unused
      // buffer, and only then does out have its exact length.
      google::protobuf::io::CodedOutputStream coded(&stream);
      // The prefix tells a reader where the message ends; a size of 300 is written as the two
      // bytes AC 02.
      coded.WriteVarint32(static_cast<std::uint32_t>(size));
      if (!mf->SerializeToCodedStream(&coded)) {
        return Error::New("failed to encode metric family " + std::string(f->name));
      }
    } else {
      std::string text;
      if (!printer.PrintToString(*mf, &text)) {
        return Error::New("failed to encode metric family " + std::string(f->name));
      }
      out += text;
      // Compact text prints on a single line, so this puts each family on its own line; after the
      // multi-line form it leaves an empty line.
      out.push_back('\n');
    }
  }
  return Status::Ok();
}

}  // namespace mirebeck::prom
