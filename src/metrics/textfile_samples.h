// SampleBlock: the cached samples of one text file, made from the file's
// content by parseMetrics.
//
// A file of many lines would cost a descriptor and a shared metric per line
// if each line were its own constant metric. A block instead holds the
// file's metrics by value, their label values as views into one text the
// block owns, sized to the label texts it holds, and one descriptor per
// distinct name and label-name set (every label a variable label, in name
// order). So a block costs in proportion to what its file holds, with no
// fixed share per file beyond its few allocations. The collector hands a
// block to the metrics sink whole (MetricSink::SendBlock).
// Immutable once built; safe to read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logger/collector_log.h"
#include "metrics/textfile_parser.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "utils/result.h"

namespace mirebeck::metrics::textfile {

class SampleBlock {
 public:
  // In line order.
  std::span<const prom::ConstMetric> Metrics() const { return metrics_; }
  const std::string& Path() const { return path_; }

 private:
  friend class SampleBlockBuilder;
  std::string path_;
  std::string text_;                     // label values, metric after metric
  std::vector<std::string_view> views_;  // into text_ and path_
  std::vector<prom::ConstMetric> metrics_;
};

class SampleBlockBuilder {
 public:
  explicit SampleBlockBuilder(std::string path);

  const std::string& Path() const { return block_->path_; }
  // Room for about this many samples of this many labels each and this
  // much label text, so that the builder does not grow by doubling. The
  // block itself is always sized to what it holds.
  void Reserve(std::size_t samples, std::size_t labelsEach, std::size_t textBytes);
  // Adds the sample of a line taken apart by parseLineParts (whose "file"
  // label is the path). Fails, adding nothing, where a constant metric made
  // from the line would fail: the naming rules or a label value that is not
  // valid UTF-8.
  Status Add(const LineParts& parts);
  // The block; the builder is spent.
  std::shared_ptr<const SampleBlock> Finish();

 private:
  struct Pending {
    std::uint32_t desc;
    std::uint32_t firstSpan;
    double value;
  };
  // A label value: a part of text_, or the path.
  struct Span {
    std::uint32_t offset;
    std::uint32_t size;
  };
  static constexpr std::uint32_t kPathSpan = UINT32_MAX;

  Result<std::uint32_t> descFor(const LineParts& parts);

  std::shared_ptr<SampleBlock> block_;
  // Label values are gathered here while lines come in, and copied into the
  // block at its exact size when it is finished.
  std::string text_;
  std::vector<Span> spans_;
  std::vector<Pending> pending_;
  std::vector<prom::DescPtr> descs_;
  // name, then each label name, each followed by a zero byte -> index in
  // descs_, or the error the descriptor gave.
  std::unordered_map<std::string, std::uint32_t> descIndex_;
  std::unordered_map<std::string, Error> descErrors_;
  std::string key_;
  std::vector<std::string_view> lineViews_;
};

// Adds the sample of one trimmed, non-comment line (lineNumber counts from
// 1) to block; parts is scratch reused between lines. Fails with the line's
// error, adding nothing.
Status parseMetricLine(std::string_view line, std::size_t lineNumber, SampleBlockBuilder& block, LineParts& parts);

// The samples of one file's content, in line order. A line that fails is
// logged at warn ("Failed to parse metric line") and skipped; the file
// fails for an over-long line ("scanner error: ...") or when no line is
// accepted (kNoValidMetrics). The content is released before the block is
// completed.
Result<std::shared_ptr<const SampleBlock>> parseMetrics(std::string content, const std::string& path,
                                                        const logger::CollectorLog& log);

}  // namespace mirebeck::metrics::textfile
