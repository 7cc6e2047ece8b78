// ExpositionCache: the encoded forms of gathered families, kept between
// scrapes so that a scrape encodes and compresses only what changed.
//
// An answer is made of pieces, each one family or a few small neighbouring
// families (see exposition.cpp). The cache keeps the bytes of a piece in
// each form answers asked for: its format (text or a protocol-buffer
// encoding) under an escaping scheme, and its content encoding (the bytes
// themselves, or a deflate segment for gzip answers). An entry is filed
// under the FamilyIds of the piece's families and that form. A family that
// changes in any way comes with a new id, so an entry is never out of date:
// it is found again only while every family of its piece stays the same.
//
// Memory is bounded by `budgetBytes` of kept bytes (and a small record per
// entry). At the start of every answer the entries none of the latest
// kKeptAnswers answers used are dropped, so the pieces of families that
// changed or went away leave soon after. When a new entry would go over the
// budget, the entries used longest ago make room, but never one used since
// the latest answer began: then the new entry is not kept. A piece larger
// than half the budget is never kept (Keeps).
//
// Copies of an ExpositionCache share one cache, which lives as long as any
// copy (an answer in flight holds one). Safe to use from several threads: a
// mutex guards the entries, held only to find, add or drop them, never
// while encoding; bytes handed out stay valid after their entry is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "prom/byte_slice.h"
#include "prom/escape.h"
#include "prom/gathered.h"
#include "prom/gzip.h"
#include "prom/negotiate.h"

namespace mirebeck::prom {

// The default bound of the bytes an exposition cache keeps.
inline constexpr std::size_t kExpositionCacheBytes = 64 * 1024 * 1024;
// An entry none of this many latest answers used is dropped.
inline constexpr std::uint64_t kKeptAnswers = 8;

// How a piece is written, apart from its content encoding.
struct PieceForm {
  Format format = Format::Text;
  EscapingScheme scheme = EscapingScheme::Underscores;
  friend bool operator==(const PieceForm&, const PieceForm&) = default;
};

class ExpositionCache {
 public:
  explicit ExpositionCache(std::size_t budgetBytes = kExpositionCacheBytes);

  // An answer of these families begins: drops the entries the latest
  // answers left unused. Returns the newest FamilyId of the answers begun
  // before: the families above it are new since then (the ones that change
  // from scrape to scrape among them), and an answer gives them pieces of
  // their own so that they do not take their neighbours with them.
  FamilyId BeginAnswer(FamilySpan families = {});

  // Whether a piece of that many bytes may be kept at all.
  bool Keeps(std::size_t bytes) const;

  // The kept bytes of the piece in that form (ByteSlice: as they are;
  // DeflateSegment: compressed for gzip), if any.
  template <class Bytes>
  std::optional<Bytes> Find(FamilySpan piece, const PieceForm& form);
  // Keeps the bytes of the piece in that form if the budget allows, and
  // returns what the cache holds for it now: `bytes`, or equal bytes that
  // another answer kept first.
  template <class Bytes>
  Bytes Keep(FamilySpan piece, const PieceForm& form, Bytes bytes);

  struct Usage {
    std::size_t entries = 0;
    std::size_t bytes = 0;  // kept bytes and entry records, as counted against the budget
    // Since the cache was made:
    std::uint64_t hits = 0;     // pieces found
    std::uint64_t kept = 0;     // pieces made and kept
    std::uint64_t dropped = 0;  // entries dropped unused, to make room, or replaced
    std::uint64_t refused = 0;  // pieces made and not kept, for want of room
  };
  Usage GetUsage() const;

  class State;

 private:
  std::shared_ptr<State> state_;
};

extern template std::optional<ByteSlice> ExpositionCache::Find<ByteSlice>(FamilySpan, const PieceForm&);
extern template std::optional<DeflateSegment> ExpositionCache::Find<DeflateSegment>(FamilySpan, const PieceForm&);
extern template ByteSlice ExpositionCache::Keep<ByteSlice>(FamilySpan, const PieceForm&, ByteSlice);
extern template DeflateSegment ExpositionCache::Keep<DeflateSegment>(FamilySpan, const PieceForm&, DeflateSegment);

}  // namespace mirebeck::prom
