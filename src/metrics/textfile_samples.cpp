#include "metrics/textfile_samples.h"

#include <cstring>
#include <utility>

namespace mirebeck::metrics::textfile {

namespace {

// Label texts are copied into chunks of this size (a longer text gets a
// chunk of its own).
constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

SampleBlockBuilder::SampleBlockBuilder(std::string path) : block_(std::make_shared<SampleBlock>()) {
  block_->path_ = std::move(path);
}

void SampleBlockBuilder::Reserve(std::size_t samples, std::size_t labelsEach) {
  pending_.reserve(samples);
  block_->views_.reserve(samples * labelsEach);
}

std::string_view SampleBlockBuilder::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kChunkBytes) {
    auto& chunk = block_->chunks_.emplace_back(std::make_unique<char[]>(text.size()));
    std::memcpy(chunk.get(), text.data(), text.size());
    return {chunk.get(), text.size()};
  }
  if (chunkSize_ - chunkUsed_ < text.size()) {
    block_->chunks_.emplace_back(std::make_unique<char[]>(kChunkBytes));
    chunkSize_ = kChunkBytes;
    chunkUsed_ = 0;
  }
  char* at = block_->chunks_.back().get() + chunkUsed_;
  std::memcpy(at, text.data(), text.size());
  chunkUsed_ += text.size();
  return {at, text.size()};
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
  for (const LabelView& l : parts.labels) lineViews_.push_back(l.value);
  // The same checks as for a constant metric, on the line's own texts.
  if (auto checked = prom::NewViewMetric(descs_[*desc], prom::ValueType::Gauge, parts.value, lineViews_.data());
      !checked.ok()) {
    return checked.error();
  }
  const auto first = static_cast<std::uint32_t>(block_->views_.size());
  for (const LabelView& l : parts.labels) {
    // The file label is the path, which the block holds once.
    block_->views_.push_back(l.name == "file" ? std::string_view(block_->path_) : keep(l.value));
  }
  pending_.push_back({*desc, first, parts.value});
  return Status::Ok();
}

std::shared_ptr<const SampleBlock> SampleBlockBuilder::Finish() {
  // The views are complete: the metrics can point into them now.
  block_->views_.shrink_to_fit();
  block_->metrics_.reserve(pending_.size());
  for (const Pending& p : pending_) {
    block_->metrics_.emplace_back(prom::Metric::WithViews{}, descs_[p.desc], prom::ValueType::Gauge, p.value,
                                  block_->views_.data() + p.firstView);
  }
  pending_ = {};
  descs_.clear();
  descIndex_.clear();
  descErrors_.clear();
  return std::exchange(block_, nullptr);
}

}  // namespace mirebeck::metrics::textfile
