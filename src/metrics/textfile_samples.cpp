#include "metrics/textfile_samples.h"

#include <algorithm>
#include <utility>

namespace mirebeck::metrics::textfile {

SampleBlockBuilder::SampleBlockBuilder(std::string path) : block_(std::make_shared<SampleBlock>()) {
  block_->path_ = std::move(path);
}

void SampleBlockBuilder::Reserve(std::size_t samples, std::size_t labelsEach, std::size_t textBytes) {
  text_.reserve(textBytes);
  pending_.reserve(samples);
  spans_.reserve(samples * labelsEach);
}

Result<std::uint32_t> SampleBlockBuilder::descFor(const LineParts& parts) {
  key_.assign(parts.name);
  key_.push_back('\0');
  for (const LabelView& l : parts.labels) {
    key_.append(l.name);
    key_.push_back('\0');
  }
  if (auto it = descIndex_.find(key_); it != descIndex_.end()) return it->second;
  if (auto it = descErrors_.find(key_); it != descErrors_.end()) return it->second;
  std::vector<std::string> names;
  names.reserve(parts.labels.size());
  for (const LabelView& l : parts.labels) names.emplace_back(l.name);
  auto desc = prom::Desc::New(std::string(parts.name), std::string(kMetricHelp), std::move(names));
  if (!desc.ok()) {
    descErrors_.emplace(key_, desc.error());
    return desc.error();
  }
  const auto index = static_cast<std::uint32_t>(descs_.size());
  descs_.push_back(std::move(*desc));
  descIndex_.emplace(key_, index);
  return index;
}

Status SampleBlockBuilder::Add(const LineParts& parts) {
  auto desc = descFor(parts);
  if (!desc.ok()) return desc.error();
  lineViews_.clear();
  std::size_t textBytes = 0;
  for (const LabelView& l : parts.labels) {
    lineViews_.push_back(l.value);
    textBytes += l.value.size();
  }
  // The same checks as for a constant metric, on the line's own texts.
  if (auto checked = prom::NewViewMetric(descs_[*desc], prom::ValueType::Gauge, parts.value, lineViews_.data());
      !checked.ok()) {
    return checked.error();
  }
  // Spans count in 32 bits; a file within the size bound stays far below.
  if (textBytes > kPathSpan - text_.size() || parts.labels.size() > kPathSpan - spans_.size()) {
    return Error::New("the label texts of the file exceed 4 GiB");
  }
  const auto first = static_cast<std::uint32_t>(spans_.size());
  for (const LabelView& l : parts.labels) {
    // The file label is the path, which the block holds once.
    if (l.name == "file") {
      spans_.push_back({kPathSpan, 0});
      continue;
    }
    spans_.push_back({static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(l.value.size())});
    text_.append(l.value);
  }
  pending_.push_back({*desc, first, parts.value});
  return Status::Ok();
}

std::shared_ptr<const SampleBlock> SampleBlockBuilder::Finish() {
  SampleBlock& b = *block_;
  // Each part at the size it holds: a file of one short line costs a few
  // small allocations, not a buffer sized for many.
  b.text_ = std::string(text_.data(), text_.size());
  text_ = std::string();
  b.views_.reserve(spans_.size());
  for (const Span& s : spans_) {
    b.views_.push_back(s.offset == kPathSpan ? std::string_view(b.path_)
                                             : std::string_view(b.text_.data() + s.offset, s.size));
  }
  spans_ = {};
  // The views are complete: the metrics can point into them now.
  b.metrics_.reserve(pending_.size());
  for (const Pending& p : pending_) {
    b.metrics_.emplace_back(prom::ConstMetric::WithViews{}, descs_[p.desc], prom::ValueType::Gauge, p.value,
                            b.views_.data() + p.firstSpan);
  }
  pending_ = {};
  descs_.clear();
  descIndex_.clear();
  descErrors_.clear();
  return std::exchange(block_, nullptr);
}

Status parseMetricLine(std::string_view line, std::size_t lineNumber, SampleBlockBuilder& block, LineParts& parts) {
  if (Status st = parseLineParts(line, block.Path(), lineNumber, parts); !st.ok()) return st;
  return block.Add(parts);
}

Result<std::shared_ptr<const SampleBlock>> parseMetrics(std::string content, const std::string& path,
                                                        const logger::CollectorLog& log) {
  SampleBlockBuilder block(path);
  // At most a sample per line, each with at least the file and line labels.
  // The label values of a line are parts of it, so the file's label text is
  // about its size at most.
  block.Reserve(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1, 2, content.size());
  LineParts parts;
  auto scanned = scanLines(content, path, log, [&](std::string_view line, std::size_t number) {
    return parseMetricLine(line, number, block, parts);
  });
  if (!scanned.ok()) return scanned.error();
  // The text of the file goes before the block is completed.
  content = std::string();
  return block.Finish();
}

}  // namespace mirebeck::metrics::textfile
