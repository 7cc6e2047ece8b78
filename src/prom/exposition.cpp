#include "prom/exposition.h"

#include "prom/escaped_names.h"
#include "prom/gzip.h"
#include "prom/negotiate.h"
#include "prom/proto_encoder.h"
#include "prom/text_encoder.h"

namespace mirebeck::prom {

namespace {

// Families whose text is at least this large keep their text and their
// compressed text between scrapes (GatheredFamily::texts, textSegments): a
// scrape that finds them unchanged copies what was kept instead of encoding
// and compressing the family again.
constexpr std::size_t kSegmentMinBytes = 64 * 1024;
// A family's text is kept only up to this size: a larger one would hold as
// much memory again as its cache; it is encoded afresh on every plain scrape.
constexpr std::size_t kKeptTextMaxBytes = 32 * 1024 * 1024;

// The text of a whole (not streamed) answer is kept for the next one up to
// this size.
constexpr std::size_t kKeptAnswerMaxBytes = 1024 * 1024;

Exposition failure(const Error& err) {
  Exposition out;
  out.status = 500;
  out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  out.body = "An error has occurred while serving metrics:\n\n" + err.Message() + "\n";
  return out;
}

std::size_t schemeIndex(EscapingScheme scheme) {
  return static_cast<std::size_t>(scheme);
}

// The family's compressed text under the scheme, made once and kept with the
// family; concurrent scrapes that need it at once wait for one to make it.
Result<std::shared_ptr<const DeflateSegment>> textSegment(const GatheredFamily& f, EscapingScheme scheme,
                                                          std::size_t pieceBytes) {
  std::lock_guard lock(f.encodedMu);
  std::shared_ptr<const DeflateSegment>& slot = f.textSegments[schemeIndex(scheme)];
  if (slot) return slot;
  auto writer = SegmentWriter::New();
  if (!writer.ok()) return writer.error();
  if (const std::shared_ptr<const std::string>& kept = f.texts[schemeIndex(scheme)]) {
    for (std::size_t at = 0; at < kept->size(); at += pieceBytes) {
      if (Status st = (*writer)->Write(std::string_view(*kept).substr(at, pieceBytes)); !st.ok()) return st.error();
    }
  } else {
    TextWriter text(scheme);
    std::string piece;
    std::size_t next = 0;
    do {
      piece.clear();
      next = text.WriteFamily(f, next, piece, pieceBytes);
      if (Status st = (*writer)->Write(piece); !st.ok()) return st.error();
    } while (next < f.metrics.size());
  }
  auto segment = (*writer)->Finish();
  if (!segment.ok()) return segment.error();
  slot = std::make_shared<const DeflateSegment>(std::move(*segment));
  return slot;
}

bool keepText(std::size_t estimate) {
  return estimate >= kSegmentMinBytes && estimate <= kKeptTextMaxBytes;
}

// The family's text under the scheme, made once and kept with the family;
// concurrent scrapes that need it at once wait for one to make it.
std::shared_ptr<const std::string> keptText(const GatheredFamily& f, EscapingScheme scheme) {
  std::lock_guard lock(f.encodedMu);
  std::shared_ptr<const std::string>& slot = f.texts[schemeIndex(scheme)];
  if (slot) return slot;
  auto text = std::make_shared<std::string>();
  TextWriter writer(scheme);
  std::size_t next = 0;
  do {
    next = writer.WriteFamily(f, next, *text, SIZE_MAX);
  } while (next < f.metrics.size());
  text->shrink_to_fit();
  slot = std::move(text);
  return slot;
}

// A body whose pieces may end with kept bytes: step writes the next piece,
// handing kept bytes over through slice when it is set, or copying them.
class SlicingStream : public utils::BodyStream {
 public:
  Status Next(std::string& out, bool& done) final { return step(out, nullptr, done); }
  Status NextPiece(std::string& out, utils::SharedBytes& slice, bool& done) final {
    slice = {};
    return step(out, &slice, done);
  }

 private:
  virtual Status step(std::string& out, utils::SharedBytes* slice, bool& done) = 0;
};

// The text format, piece by piece; large families are copied from their
// kept text.
class TextStream final : public SlicingStream {
 public:
  TextStream(GatheredFamilies families, EscapingScheme scheme, std::size_t pieceBytes)
      : families_(std::move(families)), scheme_(scheme), writer_(scheme), pieceBytes_(pieceBytes) {}

 private:
  // With slice set, kept text is handed over by reference instead of copied.
  Status step(std::string& out, utils::SharedBytes* slice, bool& done) override {
    const std::size_t limit = out.size() + pieceBytes_;
    while (family_ < families_.size() && out.size() < limit) {
      const GatheredFamily& f = *families_[family_];
      if (kept_ && slice != nullptr) {
        // The piece ends with the rest of the family's text.
        slice->bytes = std::string_view(*kept_).substr(keptPos_);
        slice->owner = std::move(kept_);
        keptPos_ = 0;
        ++family_;
        break;
      }
      if (kept_) {
        const std::size_t n = std::min(kept_->size() - keptPos_, limit - out.size());
        out.append(*kept_, keptPos_, n);
        keptPos_ += n;
        if (keptPos_ == kept_->size()) {
          kept_.reset();
          keptPos_ = 0;
          ++family_;
        }
        continue;
      }
      if (sample_ == 0 && keepText(EstimateTextSize(f))) {
        kept_ = keptText(f, scheme_);
        keptPos_ = 0;
        if (kept_->empty()) {
          kept_.reset();
          ++family_;
        }
        continue;
      }
      sample_ = writer_.WriteFamily(f, sample_, out, limit);
      if (sample_ >= f.metrics.size()) {
        ++family_;
        sample_ = 0;
      }
    }
    done = family_ == families_.size();
    if (done) families_.clear();
    return Status::Ok();
  }

  GatheredFamilies families_;
  EscapingScheme scheme_;
  TextWriter writer_;
  std::size_t pieceBytes_;
  std::size_t family_ = 0;
  std::size_t sample_ = 0;
  std::shared_ptr<const std::string> kept_;
  std::size_t keptPos_ = 0;
};

// The text format compressed as one gzip member, piece by piece; large
// families are spliced in from their kept compressed text.
class GzipTextStream final : public SlicingStream {
 public:
  GzipTextStream(GatheredFamilies families, EscapingScheme scheme, std::size_t pieceBytes,
                 std::unique_ptr<GzipStream> gzip)
      : families_(std::move(families)),
        scheme_(scheme),
        writer_(scheme),
        pieceBytes_(pieceBytes),
        gzip_(std::move(gzip)) {}

 private:
  // With slice set, kept segments are handed over by reference instead of copied.
  Status step(std::string& out, utils::SharedBytes* slice, bool& done) override {
    const std::size_t limit = out.size() + pieceBytes_;
    while (!done_ && out.size() < limit) {
      if (segment_ && slice != nullptr) {
        slice->bytes = std::string_view(segment_->bytes).substr(segmentPos_);
        slice->owner = std::move(segment_);
        segmentPos_ = 0;
        ++family_;
        break;
      }
      if (segment_) {
        // Copy the kept segment a piece at a time, like any other output.
        const std::size_t n = std::min(segment_->bytes.size() - segmentPos_, limit - out.size());
        out.append(segment_->bytes, segmentPos_, n);
        segmentPos_ += n;
        if (segmentPos_ == segment_->bytes.size()) {
          segment_.reset();
          segmentPos_ = 0;
          ++family_;
        }
        continue;
      }
      if (family_ == families_.size()) {
        if (Status st = gzip_->Finish(out); !st.ok()) return st;
        done_ = true;
        families_.clear();
        gzip_.reset();
        break;
      }
      const GatheredFamily& f = *families_[family_];
      if (sample_ == 0 && EstimateTextSize(f) >= kSegmentMinBytes) {
        auto segment = textSegment(f, scheme_, pieceBytes_);
        if (!segment.ok()) return segment.error();
        if (Status st = gzip_->StartSplice(**segment, out); !st.ok()) return st;
        segment_ = std::move(*segment);
        segmentPos_ = 0;
        if (segment_->bytes.empty()) {
          segment_.reset();
          ++family_;
        }
        continue;
      }
      text_.clear();
      sample_ = writer_.WriteFamily(f, sample_, text_, pieceBytes_);
      if (Status st = gzip_->Write(text_, out); !st.ok()) return st;
      if (sample_ >= f.metrics.size()) {
        ++family_;
        sample_ = 0;
      }
    }
    done = done_;
    return Status::Ok();
  }

  GatheredFamilies families_;
  EscapingScheme scheme_;
  TextWriter writer_;
  std::size_t pieceBytes_;
  std::unique_ptr<GzipStream> gzip_;
  std::string text_;
  std::size_t family_ = 0;
  std::size_t sample_ = 0;
  std::shared_ptr<const DeflateSegment> segment_;
  std::size_t segmentPos_ = 0;
  bool done_ = false;
};

}  // namespace

Exposition StreamMetrics(Registry& registry, std::string_view accept,
                         const std::vector<std::string_view>& acceptEncoding, std::size_t pieceBytes) {
  const Negotiated negotiated = NegotiateFormat(accept);
  const ContentEncoding encoding = NegotiateEncoding(acceptEncoding);
  if (pieceBytes == 0) pieceBytes = kStreamPieceBytes;

  auto families = registry.GatherFamilies();
  if (!families.ok()) return failure(families.error());
  if (Status st = CheckEscapedNames(*families, negotiated.scheme); !st.ok()) return failure(st.error());

  Exposition out;
  std::size_t estimate = 0;
  if (negotiated.format == Format::Text) {
    for (const auto& f : *families) estimate += EstimateTextSize(*f);
    if (estimate > pieceBytes) {
      registry.KeepText(nullptr);  // what was kept for small answers is of no use to this one
      out.headers.emplace_back("Content-Type", ContentType(negotiated));
      if (encoding == ContentEncoding::Gzip) {
        auto gzip = GzipStream::New();
        if (!gzip.ok()) return failure(gzip.error());
        out.stream =
            std::make_unique<GzipTextStream>(std::move(*families), negotiated.scheme, pieceBytes, std::move(*gzip));
        out.headers.emplace_back("Content-Encoding", "gzip");
      } else {
        out.stream = std::make_unique<TextStream>(std::move(*families), negotiated.scheme, pieceBytes);
      }
      return out;
    }
  }

  switch (negotiated.format) {
    case Format::Text: {
      // A small answer: the families it shares with the last one are copied
      // from that one's text.
      std::shared_ptr<const EncodedText> last = registry.LastText();
      std::shared_ptr<const EncodedText> text = EncodeTextReusing(*families, negotiated.scheme, last.get(), estimate);
      last.reset();
      out.body = text->text;
      if (text->text.size() <= kKeptAnswerMaxBytes) registry.KeepText(std::move(text));
      break;
    }
    case Format::ProtoDelimited:
    case Format::ProtoText:
    case Format::ProtoCompactText: {
      const ProtoEncoding pe = negotiated.format == Format::ProtoDelimited ? ProtoEncoding::Delimited
                               : negotiated.format == Format::ProtoText    ? ProtoEncoding::Text
                                                                           : ProtoEncoding::CompactText;
      if (Status st = EncodeProto(*families, negotiated.scheme, pe, out.body); !st.ok()) return failure(st.error());
      break;
    }
  }
  families->clear();
  out.headers.emplace_back("Content-Type", ContentType(negotiated));
  if (encoding == ContentEncoding::Gzip) {
    auto compressed = Gzip(out.body);
    if (!compressed.ok()) return failure(compressed.error());
    out.body = std::move(*compressed);
    out.headers.emplace_back("Content-Encoding", "gzip");
  }
  return out;
}

Exposition ServeMetrics(Registry& registry, std::string_view accept,
                        const std::vector<std::string_view>& acceptEncoding) {
  Exposition out = StreamMetrics(registry, accept, acceptEncoding);
  if (!out.stream) return out;
  bool done = false;
  while (!done) {
    if (!out.stream->Next(out.body, done).ok()) break;
  }
  out.stream.reset();
  return out;
}

}  // namespace mirebeck::prom
