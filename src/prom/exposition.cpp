#include "prom/exposition.h"

#include <functional>

#include "prom/escaped_names.h"
#include "prom/gzip.h"
#include "prom/negotiate.h"
#include "prom/proto_encoder.h"
#include "prom/text_encoder.h"

namespace mirebeck::prom {

namespace {

// The pieces an answer is made of, and the cache keeps. Families newer than
// `seenUpTo` (new since the cache's previous answer; a family that changes
// on every scrape always is) are not kept: each run of them is one piece
// made for this answer only, so families that never repeat cost no entries,
// and a changed family does not take its neighbours with it. A family seen
// before whose text is estimated at kGroupBytes or more is a piece of its
// own; smaller ones are grouped with their neighbours up to that size, a
// group also ending before every family whose name hashes to a multiple of
// kGroupEnds. Those ends depend on the families of a group and its
// neighbours only, so a family that changes, comes or goes moves the ends of
// the groups up to the next such name at most, and the rest of the answer
// still comes from the cache. Grouping keeps the pieces of many small
// families few, and large enough to compress well.
constexpr std::size_t kGroupBytes = 16 * 1024;
constexpr std::size_t kGroupEnds = 8;

struct Piece {
  FamilySpan families;
  bool kept = true;  // false: new families, made for this answer only
};

Exposition failure(const Error& err) {
  Exposition out;
  out.status = 500;
  out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  out.body = "An error has occurred while serving metrics:\n\n" + err.Message() + "\n";
  return out;
}

std::vector<Piece> splitIntoPieces(const GatheredFamilies& families, FamilyId seenUpTo) {
  std::vector<Piece> pieces;
  std::size_t begin = 0;
  std::size_t groupBytes = 0;
  bool groupNew = false;
  auto close = [&](std::size_t end) {
    if (end > begin) pieces.push_back({FamilySpan(families.data() + begin, end - begin), !groupNew});
    begin = end;
    groupBytes = 0;
  };
  for (std::size_t i = 0; i < families.size(); ++i) {
    const bool isNew = families[i]->id > seenUpTo;
    if (isNew != groupNew) {
      close(i);
      groupNew = isNew;
    }
    if (isNew) continue;
    const std::size_t bytes = EstimateTextSize(*families[i]);
    const bool alone = bytes >= kGroupBytes;
    const bool groupEnds = std::hash<std::string_view>{}(families[i]->name) % kGroupEnds == 0;
    if (alone || groupEnds || groupBytes + bytes > kGroupBytes) close(i);
    groupBytes += bytes;
    if (alone) close(i + 1);
  }
  close(families.size());
  return pieces;
}

std::size_t estimateText(FamilySpan families) {
  std::size_t total = 0;
  for (const auto& f : families) total += EstimateTextSize(*f);
  return total;
}

ProtoEncoding protoEncoding(Format format) {
  switch (format) {
    case Format::ProtoDelimited: return ProtoEncoding::Delimited;
    case Format::ProtoText: return ProtoEncoding::Text;
    default: return ProtoEncoding::CompactText;
  }
}

const ByteSlice& gzipHeader() {
  static const ByteSlice header{std::string(kGzipHeader)};
  return header;
}

// Where the encoding of a piece stands: the family and sample to go on from.
struct PieceCursor {
  FamilySpan families;
  std::size_t family = 0;
  std::size_t sample = 0;

  bool Done() const { return family == families.size(); }
};

// The body of one answer: its pieces in order, each taken from the cache, or
// made now and kept there; a piece not kept (new families, or one too large)
// is made part by part as it is sent. A gzip body is one member: the header,
// a deflate segment per piece (per part for a piece not kept) and the
// trailer.
class AnswerBody final : public BodyProducer {
 public:
  AnswerBody(GatheredFamilies families, FamilyId seenUpTo, PieceForm form, bool gzip, ExpositionCache cache,
             std::size_t pieceBytes)
      : families_(std::move(families)),
        pieces_(splitIntoPieces(families_, seenUpTo)),
        form_(form),
        gzip_(gzip),
        cache_(std::move(cache)),
        pieceBytes_(pieceBytes),
        writer_(form.scheme) {}

  Result<Progress> Next(std::vector<ByteSlice>& piece) override {
    if (complete_) return Progress::Complete;
    if (gzip_ && !started_) piece.push_back(gzipHeader());
    started_ = true;
    std::size_t room = pieceBytes_;
    while (room > 0) {
      if (pending_.Empty()) {
        if (Status st = refill(); !st.ok()) return st.error();
        if (pending_.Empty()) break;
      }
      ByteSlice part = pending_.Sub(0, room);
      pending_ = pending_.Sub(part.Size());
      room -= part.Size();
      piece.push_back(std::move(part));
    }
    if (!pending_.Empty() || !streamed_.Done() || next_ < pieces_.size()) return Progress::More;
    if (gzip_) piece.push_back(ByteSlice(GzipTrailer(checksum_)));
    complete_ = true;
    pieces_.clear();
    families_.clear();
    return Progress::Complete;
  }

 private:
  // Sets pending_ to the next bytes of the body; leaves it empty at the end.
  Status refill() {
    while (pending_.Empty()) {
      if (!streamed_.Done()) return nextPart();
      if (next_ == pieces_.size()) return Status::Ok();
      const auto [piece, kept] = pieces_[next_++];
      if (!kept || !cache_.Keeps(estimateText(piece))) {
        streamed_ = {piece};
        continue;
      }
      if (!gzip_) {
        auto text = textOf(piece);
        if (!text.ok()) return text.error();
        pending_ = std::move(*text);
        continue;
      }
      auto segment = segmentOf(piece);
      if (!segment.ok()) return segment.error();
      take(*segment);
    }
    return Status::Ok();
  }

  void take(const DeflateSegment& segment) {
    pending_ = segment.Bytes();
    checksum_ = checksum_.Then(segment.Text());
  }

  // Appends the next part of a piece to out: text up to `limit` bytes (or a
  // line beyond), a protocol-buffer encoding one family.
  Status writePart(PieceCursor& at, std::size_t limit, std::string& out) {
    const GatheredFamily& f = *at.families[at.family];
    if (form_.format == Format::Text) {
      at.sample = writer_.WriteFamily(f, at.sample, out, limit);
    } else {
      if (Status st = EncodeProto(at.families.subspan(at.family, 1), form_.scheme, protoEncoding(form_.format), out);
          !st.ok()) {
        return st;
      }
      at.sample = f.metrics.size();
    }
    if (at.sample >= f.metrics.size()) {
      ++at.family;
      at.sample = 0;
    }
    return Status::Ok();
  }

  // The bytes of a piece: kept ones, or made now and kept.
  Result<ByteSlice> textOf(FamilySpan piece) {
    if (auto kept = cache_.Find<ByteSlice>(piece, form_)) return std::move(*kept);
    std::string text;
    text.reserve(estimateText(piece));
    for (PieceCursor at{piece}; !at.Done();) {
      if (Status st = writePart(at, SIZE_MAX, text); !st.ok()) return st.error();
    }
    text.shrink_to_fit();
    return cache_.Keep(piece, form_, ByteSlice(std::move(text)));
  }

  // The compressed bytes of a piece: kept ones, or compressed now (from its
  // kept bytes when there are any) and kept.
  Result<DeflateSegment> segmentOf(FamilySpan piece) {
    if (auto kept = cache_.Find<DeflateSegment>(piece, form_)) return std::move(*kept);
    auto writer = SegmentWriter::New();
    if (!writer.ok()) return writer.error();
    if (auto text = cache_.Find<ByteSlice>(piece, form_)) {
      if (Status st = writer->Write(text->View()); !st.ok()) return st.error();
    } else {
      for (PieceCursor at{piece}; !at.Done();) {
        scratch_.clear();
        if (Status st = writePart(at, pieceBytes_, scratch_); !st.ok()) return st.error();
        if (Status st = writer->Write(scratch_); !st.ok()) return st.error();
      }
    }
    auto segment = std::move(*writer).Finish();
    if (!segment.ok()) return segment.error();
    return cache_.Keep(piece, form_, std::move(*segment));
  }

  // The next part of a piece not kept, made for this answer only.
  Status nextPart() {
    std::string part;
    while (!streamed_.Done() && part.size() < pieceBytes_) {
      if (Status st = writePart(streamed_, pieceBytes_, part); !st.ok()) return st;
    }
    if (!gzip_) {
      pending_ = ByteSlice(std::move(part));
      return Status::Ok();
    }
    auto segment = DeflateSegment::Compress(part);
    if (!segment.ok()) return segment.error();
    take(*segment);
    return Status::Ok();
  }

  GatheredFamilies families_;
  std::vector<Piece> pieces_;  // into families_
  PieceForm form_;
  bool gzip_;
  ExpositionCache cache_;
  std::size_t pieceBytes_;
  TextWriter writer_;
  std::string scratch_;
  std::size_t next_ = 0;   // the next piece of pieces_ to take
  ByteSlice pending_;      // what is left of the bytes taken
  PieceCursor streamed_;   // a piece not kept, while it is being made
  TextChecksum checksum_;  // of the text in the segments taken so far
  bool started_ = false;
  bool complete_ = false;
};

// Appends the whole body; on an error, what came before it.
Status drain(BodyProducer& body, std::string& out) {
  std::vector<ByteSlice> piece;
  for (;;) {
    piece.clear();
    auto progress = body.Next(piece);
    for (const ByteSlice& s : piece) out.append(s.View());
    if (!progress.ok()) return progress.error();
    if (*progress == BodyProducer::Progress::Complete) return Status::Ok();
  }
}

}  // namespace

Exposition StreamMetrics(MetricsRegistry& registry, ExpositionCache& cache, std::string_view accept,
                         const std::vector<std::string_view>& acceptEncoding, std::size_t pieceBytes) {
  const Negotiated negotiated = NegotiateFormat(accept);
  const bool gzip = NegotiateEncoding(acceptEncoding) == ContentEncoding::Gzip;
  if (pieceBytes == 0) pieceBytes = kStreamPieceBytes;

  auto families = registry.GatherFamilies();
  if (!families.ok()) return failure(families.error());
  if (Status st = CheckEscapedNames(*families, negotiated.scheme); !st.ok()) return failure(st.error());
  const FamilyId seenUpTo = cache.BeginAnswer(*families);

  Exposition out;
  out.headers.emplace_back("Content-Type", ContentType(negotiated));
  if (gzip) out.headers.emplace_back("Content-Encoding", "gzip");
  const std::size_t estimate = estimateText(*families);
  auto body = std::make_unique<AnswerBody>(std::move(*families), seenUpTo,
                                           PieceForm{negotiated.format, negotiated.scheme}, gzip, cache, pieceBytes);
  if (estimate > pieceBytes) {
    out.stream = std::move(body);
    return out;
  }
  out.body.reserve(gzip ? estimate / 4 : estimate);
  if (Status st = drain(*body, out.body); !st.ok()) return failure(st.error());
  return out;
}

Exposition ServeMetrics(MetricsRegistry& registry, ExpositionCache& cache, std::string_view accept,
                        const std::vector<std::string_view>& acceptEncoding) {
  Exposition out = StreamMetrics(registry, cache, accept, acceptEncoding);
  if (!out.stream) return out;
  (void)drain(*out.stream, out.body);
  out.stream.reset();
  return out;
}

Exposition ServeMetrics(MetricsRegistry& registry, std::string_view accept,
                        const std::vector<std::string_view>& acceptEncoding) {
  ExpositionCache fresh;
  return ServeMetrics(registry, fresh, accept, acceptEncoding);
}

Exposition StreamMetrics(MetricsRegistry& registry, std::string_view accept,
                         const std::vector<std::string_view>& acceptEncoding, std::size_t pieceBytes) {
  ExpositionCache fresh;
  return StreamMetrics(registry, fresh, accept, acceptEncoding, pieceBytes);
}

}  // namespace mirebeck::prom
