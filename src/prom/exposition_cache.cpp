/*
 * Keeps encoded pieces in a list ordered by last use, with a hash index from a digest of family
 * ids and form to the list node. A caller begins an answer, which advances the counter that use is
 * measured in, then looks pieces up, encodes those not found and offers them to Keep. Hits and new
 * entries go to the front stamped with that counter, so expiry and making room work from the back.
 * One mutex covers list, index and totals, and copies of the public class forward to the same
 * State.
 */
#include "prom/exposition_cache.h"

#include <algorithm>
#include <list>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "utils/mutex.h"

namespace mirebeck::prom {

namespace {

// What an entry costs beyond its bytes and family ids: its list and index
// nodes and the shared string's header.
constexpr std::size_t kEntryRecordBytes = 160;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xD6E8FEB86659FD93ULL;
  return h ^ (h >> 32);
}

// Where an entry is filed: a digest of the piece's family ids, in order, and
// the form. Entries whose digests agree by chance are told apart by the ids
// they hold (Entry::families).
struct Key {
  std::uint64_t families = 0;
  Format format = Format::Text;
  EscapingScheme scheme = EscapingScheme::Underscores;
  bool gzip = false;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    // The three form fields are packed into one number; an overlap would cost only a hash
    // collision, since operator== compares them separately.
    return mix(k.families,
               static_cast<std::uint64_t>(k.format) * 16 + static_cast<std::uint64_t>(k.scheme) * 2 + (k.gzip ? 1 : 0));
  }
};

template <class Bytes>
constexpr bool kIsSegment = std::is_same_v<Bytes, DeflateSegment>;

template <class Bytes>
Key keyOf(FamilySpan piece, const PieceForm& form) {
  // Seeding with the count and mixing the ids one after another makes the digest depend on both
  // length and order.
  std::uint64_t h = piece.size();
  for (const auto& f : piece) h = mix(h, static_cast<std::uint64_t>(f->id));
  return {h, form.format, form.scheme, kIsSegment<Bytes>};
}

using Kept = std::variant<ByteSlice, DeflateSegment>;

std::size_t byteSize(const ByteSlice& b) {
  return b.Size();
}
std::size_t byteSize(const DeflateSegment& s) {
  return s.Bytes().Size();
}

struct Entry {
  Key key;
  std::vector<FamilyId> families;
  Kept bytes;
  std::size_t cost = 0;  // counted against the budget
  std::uint64_t lastUse = 0;

  bool Holds(FamilySpan piece) const {
    // The four-iterator std::equal also compares lengths, so ids 4, 5 do not match an entry
    // holding 4, 5, 6.
    return std::equal(families.begin(), families.end(), piece.begin(), piece.end(),
                      [](FamilyId id, const auto& f) { return id == f->id; });
  }
};

}  // namespace

class ExpositionCache::State {
 public:
  explicit State(std::size_t budget) : budget_(budget) {}

  FamilyId BeginAnswer(FamilySpan families) {
    FamilyId newest{};
    for (const auto& f : families) newest = std::max(newest, f->id);
    std::vector<Kept> dropped;  // freed after the lock is released
    utils::MutexLock lock(mu_);
    // Expiry is judged against the advanced counter: an entry last used in answer 3 survives the
    // start of answer 11 (3 + 8 = 11) and goes when answer 12 begins.
    ++answer_;
    while (!lru_.empty() && lru_.back().lastUse + kKeptAnswers < answer_) dropBack(dropped);
    // The new maximum is computed before the exchange, so the caller gets the value from before
    // this answer and can tell which of its families are new.
    return std::exchange(newestSeen_, std::max(newestSeen_, newest));
  }

  // Reads only the constant budget, so it needs no lock. With a budget of 1000, 500 bytes pass and
  // 501 do not.
  bool Keeps(std::size_t bytes) const { return bytes <= budget_ / 2; }

  template <class Bytes>
  std::optional<Bytes> Find(FamilySpan piece, const PieceForm& form) {
    utils::MutexLock lock(mu_);
    auto it = index_.find(keyOf<Bytes>(piece, form));
    if (it == index_.end() || !it->second->Holds(piece)) return std::nullopt;
    ++usage_.hits;
    use(it->second);
    // The key's gzip flag follows from Bytes, so the variant holds this alternative and std::get
    // cannot throw.
    return std::get<Bytes>(it->second->bytes);
  }

  template <class Bytes>
  Bytes Keep(FamilySpan piece, const PieceForm& form, Bytes bytes) {
    const Key key = keyOf<Bytes>(piece, form);
    // With 8-byte ids, 1000 bytes for two families cost 1000 + 16 + 160 = 1176.
    const std::size_t cost = byteSize(bytes) + piece.size() * sizeof(FamilyId) + kEntryRecordBytes;
    std::vector<Kept> dropped;  // freed after the lock is released
    utils::MutexLock lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      // The lock is not held between Find and Keep, so another thread may have added the same
      // piece meanwhile; its bytes win and no second entry is made.
      if (it->second->Holds(piece)) {
        use(it->second);
        return std::get<Bytes>(it->second->bytes);
      }
      drop(it->second, dropped);  // another piece under the same digest
    }
    while (usage_.bytes + cost > budget_ && !lru_.empty() && lru_.back().lastUse < answer_) dropBack(dropped);
    if (!Keeps(byteSize(bytes)) || usage_.bytes + cost > budget_) {
      ++usage_.refused;
      return bytes;
    }
    std::vector<FamilyId> ids;
    ids.reserve(piece.size());
    for (const auto& f : piece) ids.push_back(f->id);
    lru_.push_front(Entry{key, std::move(ids), bytes, cost, answer_});
    // The key is absent here, as a colliding entry was dropped above; otherwise emplace would
    // leave the old iterator in place.
    index_.emplace(key, lru_.begin());
    usage_.bytes += cost;
    ++usage_.entries;
    ++usage_.kept;
    return bytes;
  }

  Usage GetUsage() const {
    utils::MutexLock lock(mu_);
    return usage_;
  }

 private:
  // Splicing relinks the node without invalidating the iterator in index_. Stamping the current
  // counter on what moves to the front keeps lastUse non-increasing towards the back, which lets
  // the eviction loops look at the last entry alone.
  void use(std::list<Entry>::iterator it) REQUIRES(mu_) {
    it->lastUse = answer_;
    lru_.splice(lru_.begin(), lru_, it);
  }
  void drop(std::list<Entry>::iterator it, std::vector<Kept>& dropped) REQUIRES(mu_) {
    dropped.push_back(std::move(it->bytes));
    usage_.bytes -= it->cost;
    --usage_.entries;
    ++usage_.dropped;
    // The index goes first because the key is read from the list node that the next line destroys.
    index_.erase(it->key);
    lru_.erase(it);
  }
  void dropBack(std::vector<Kept>& dropped) REQUIRES(mu_) { drop(std::prev(lru_.end()), dropped); }

  const std::size_t budget_;
  mutable utils::Mutex mu_;
  std::list<Entry> lru_ GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_ GUARDED_BY(mu_);
  // Shared by overlapping answers: a piece found for answer 5 after answer 6 began is stamped 6.
  std::uint64_t answer_ GUARDED_BY(mu_) = 0;  // answers begun
  FamilyId newestSeen_ GUARDED_BY(mu_){};     // the newest family of the answers begun
  Usage usage_ GUARDED_BY(mu_);
};

ExpositionCache::ExpositionCache(std::size_t budgetBytes) : state_(std::make_shared<State>(budgetBytes)) {}

FamilyId ExpositionCache::BeginAnswer(FamilySpan families) {
  return state_->BeginAnswer(families);
}

bool ExpositionCache::Keeps(std::size_t bytes) const {
  return state_->Keeps(bytes);
}

template <class Bytes>
std::optional<Bytes> ExpositionCache::Find(FamilySpan piece, const PieceForm& form) {
  return state_->Find<Bytes>(piece, form);
}

template <class Bytes>
Bytes ExpositionCache::Keep(FamilySpan piece, const PieceForm& form, Bytes bytes) {
  return state_->Keep<Bytes>(piece, form, std::move(bytes));
}

ExpositionCache::Usage ExpositionCache::GetUsage() const {
  return state_->GetUsage();
}

template std::optional<ByteSlice> ExpositionCache::Find<ByteSlice>(FamilySpan, const PieceForm&);
template std::optional<DeflateSegment> ExpositionCache::Find<DeflateSegment>(FamilySpan, const PieceForm&);
template ByteSlice ExpositionCache::Keep<ByteSlice>(FamilySpan, const PieceForm&, ByteSlice);
template DeflateSegment ExpositionCache::Keep<DeflateSegment>(FamilySpan, const PieceForm&, DeflateSegment);

}  // namespace mirebeck::prom
