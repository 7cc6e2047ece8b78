// SampleBlock: the cached samples of one text file, built by SampleBlockBuilder.
//
// A file of many lines would cost a descriptor and a shared metric per line
// if each line were its own constant metric. A block instead holds the
// file's metrics by value, their label values as views into text chunks the
// block owns, and one descriptor per distinct name and label-name set (every
// label a variable label, in name order). The block is handed to the
// metrics sink whole (MetricSink::SendBlock) with itself as the owner.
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

#include "metrics/textfile_parser.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "utils/result.h"

namespace mirebeck::metrics::textfile {

class SampleBlock {
 public:
  // In line order.
  std::span<const prom::Metric> Metrics() const { return metrics_; }
  const std::string& Path() const { return path_; }

 private:
  friend class SampleBlockBuilder;
  std::string path_;
  std::vector<std::unique_ptr<char[]>> chunks_;  // label texts
  std::vector<std::string_view> views_;          // label values, metric after metric
  std::vector<prom::Metric> metrics_;
};

class SampleBlockBuilder {
 public:
  explicit SampleBlockBuilder(std::string path);

  const std::string& Path() const { return block_->path_; }
  // Room for about this many samples of this many labels each, so that the
  // block does not grow by doubling.
  void Reserve(std::size_t samples, std::size_t labelsEach);
  // Adds the sample of a line taken apart by parseLineParts (whose "file"
  // label is the path). Fails, adding nothing, where a constant metric made
  // from the line would fail: the naming rules or a label value that is not
  // valid UTF-8.
  Status Add(const LineParts& parts);
  std::size_t Count() const { return pending_.size(); }
  // The block; the builder is spent.
  std::shared_ptr<const SampleBlock> Finish();

 private:
  struct Pending {
    std::uint32_t desc;
    std::uint32_t firstView;
    double value;
  };

  Result<std::uint32_t> descFor(const LineParts& parts);
  std::string_view keep(std::string_view text);

  std::shared_ptr<SampleBlock> block_;
  std::vector<Pending> pending_;
  std::vector<prom::DescPtr> descs_;
  // name, then each label name, each followed by a zero byte -> index in
  // descs_, or the error the descriptor gave.
  std::unordered_map<std::string, std::uint32_t> descIndex_;
  std::unordered_map<std::string, Error> descErrors_;
  std::string key_;
  std::vector<std::string_view> lineViews_;
  std::size_t chunkUsed_ = 0;
  std::size_t chunkSize_ = 0;
};

}  // namespace mirebeck::metrics::textfile
