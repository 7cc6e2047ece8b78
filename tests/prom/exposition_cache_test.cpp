// The exposition cache: what it files kept bytes under, how it stays within
// its budget, and answers that read as if encoded afresh whatever the cache
// held before.
#include "prom/exposition_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "prom/exposition.h"
#include "prom_fixture.h"
#include "support/gunzip.h"

namespace mirebeck::prom {
namespace {

using testing::FixedCollector;
using testing::Gauge;
using testing::MustDesc;

// A family with a name and no metrics. Each call takes a new id, so two calls with the same name
// give families that the cache must tell apart.
std::shared_ptr<const GatheredFamily> family(std::string_view name) {
  auto f = std::make_shared<GatheredFamily>();
  f->id = NewFamilyId();
  f->name = name;
  return f;
}

// A small fixture: a few families, one piece of them, and a cache.
class ExpositionCacheTest : public ::testing::Test {
 protected:
  GatheredFamilies fams_{family("a"), family("b"), family("c")};
  // Refers to the elements of fams_, so it has to be declared after it, and a test must not resize
  // fams_ while using it.
  FamilySpan all_{fams_};
  PieceForm text_{Format::Text, EscapingScheme::Underscores};
};

TEST_F(ExpositionCacheTest, EntriesAreFoundOnlyUnderTheirFamiliesAndForm) {
  ExpositionCache cache;
  // Marks the start of an answer. What is kept or found from here on counts as used by it, which
  // decides later what may be evicted.
  cache.BeginAnswer();
  const ByteSlice kept = cache.Keep(all_, text_, ByteSlice(std::string("text of a, b and c")));
  auto found = cache.Find<ByteSlice>(all_, text_);
  ASSERT_TRUE(found);
  // Compares the storage and not just the text: a hit must hand out the kept bytes themselves,
  // without a copy.
  EXPECT_TRUE(found->SharesBytesWith(kept));

  // A family changed under the same name is a new family with a new id.
  GatheredFamilies changed = fams_;
  // The first and last families are still the same objects, so this shows that one new id anywhere
  // in a piece is enough to miss.
  changed[1] = family("b");
  GatheredFamilies reordered{fams_[1], fams_[0], fams_[2]};
  struct Miss {
    const char* what;
    FamilySpan piece;
    PieceForm form;
  };
  // Each row differs from the kept entry in the piece or in the form, never in both, so a row that
  // is found names the part of the key that was ignored.
  const Miss misses[] = {
      {"family changed under the same name", changed, text_},
      {"families reordered", reordered, text_},
      {"fewer families", all_.first(2), text_},
      {"one family", all_.subspan(1, 1), text_},
      {"another scheme", all_, {Format::Text, EscapingScheme::Dots}},
      {"allow-utf-8", all_, {Format::Text, EscapingScheme::AllowUtf8}},
      {"another format", all_, {Format::ProtoDelimited, EscapingScheme::Underscores}},
      {"protobuf text", all_, {Format::ProtoText, EscapingScheme::Underscores}},
  };
  for (const Miss& m : misses) EXPECT_FALSE(cache.Find<ByteSlice>(m.piece, m.form)) << m.what;
  // The same piece and form, compressed, is another entry.
  EXPECT_FALSE(cache.Find<DeflateSegment>(all_, text_));
  auto segment = DeflateSegment::Compress("text of a, b and c");
  ASSERT_TRUE(segment.ok());
  (void)cache.Keep(all_, text_, *segment);
  auto foundSegment = cache.Find<DeflateSegment>(all_, text_);
  ASSERT_TRUE(foundSegment);
  EXPECT_TRUE(foundSegment->Bytes().SharesBytesWith(segment->Bytes()));
  // Keeping the compressed segment must not have replaced the plain bytes of the same piece and
  // form.
  EXPECT_TRUE(cache.Find<ByteSlice>(all_, text_)->SharesBytesWith(kept));

  // Keeping bytes another answer kept first hands back the kept ones.
  const ByteSlice again = cache.Keep(all_, text_, ByteSlice(std::string("text of a, b and c")));
  EXPECT_TRUE(again.SharesBytesWith(kept));
  // One plain entry and one compressed entry: neither the failed lookups nor the repeated Keep
  // added another.
  EXPECT_EQ(cache.GetUsage().entries, 2u);
}

TEST_F(ExpositionCacheTest, StaysWithinItsBudget) {
  constexpr std::size_t kBudget = 8 * 1024;
  ExpositionCache cache(kBudget);
  // A piece may take up to half the budget, the limit included: 4096 bytes are accepted here and
  // 4097 are not.
  EXPECT_TRUE(cache.Keeps(kBudget / 2));
  EXPECT_FALSE(cache.Keeps(kBudget / 2 + 1));

  GatheredFamilies many;
  // All forty share one name, so only their ids keep the entries apart.
  for (int i = 0; i < 40; ++i) many.push_back(family("f"));
  const FamilySpan span(many);
  auto keepAll = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      (void)cache.Keep(span.subspan(i, 1), text_, ByteSlice(std::string(1000, 'x')));
  };
  // Within one answer nothing it used makes room: once full, new pieces are
  // refused.
  cache.BeginAnswer();
  // Twenty pieces of 1000 bytes make 20000 bytes against a budget of 8192, so no more than eight
  // can fit and the rest have to be refused.
  keepAll(0, 20);
  ExpositionCache::Usage u = cache.GetUsage();
  EXPECT_LE(u.bytes, kBudget);
  EXPECT_GT(u.refused, 0u);
  EXPECT_GT(u.kept, 0u);
  // Refusing is the only way out within one answer, as everything kept so far was used by this
  // same answer.
  EXPECT_EQ(u.dropped, 0u);
  const std::size_t keptFirst = u.kept;

  // A later answer evicts the pieces used longest ago.
  cache.BeginAnswer();
  keepAll(20, 40);
  u = cache.GetUsage();
  EXPECT_LE(u.bytes, kBudget);
  EXPECT_GT(u.dropped, 0u);
  // Piece 20 came first in the new answer and took the room of an older piece. By piece 39 the
  // cache held only pieces of the current answer, so that one was refused like those at the end of
  // the first round.
  EXPECT_TRUE(cache.Find<ByteSlice>(span.subspan(20, 1), text_));
  EXPECT_FALSE(cache.Find<ByteSlice>(span.subspan(0, 1), text_));
  EXPECT_FALSE(cache.Find<ByteSlice>(span.subspan(39, 1), text_));
  // kept is a running total. The second answer has to keep at least as many pieces as the first,
  // which it can only do by clearing out the old ones.
  EXPECT_GE(u.kept, 2 * keptFirst);

  // Entries no answer used for kKeptAnswers answers go, even with room left.
  for (std::uint64_t i = 0; i <= kKeptAnswers; ++i) cache.BeginAnswer();
  u = cache.GetUsage();
  EXPECT_EQ(u.entries, 0u);
  // The byte count must come back to exactly zero, or eviction and keeping would disagree on what
  // an entry costs.
  EXPECT_EQ(u.bytes, 0u);
}

// A table of scrapes against one registry and one cache: formats, schemes,
// encodings and families that change, come and go. Each answer must read
// exactly as a fresh encoding of the same families.
TEST(ExpositionCacheAnswersTest, EveryAnswerReadsAsEncodedAfresh) {
  // Makes one family of n gauges. The shift changes the values alone, so two calls can give
  // families with equal names and labels but different samples.
  auto lines = [](std::string name, int n, double shift) {
    std::vector<MetricPtr> out;
    auto d = MustDesc(std::move(name), "Help \"quoted\".", {"path"});
    for (int i = 0; i < n; ++i) out.push_back(Gauge(d, i + shift, {"/p.x" + std::to_string(i)}));
    return out;
  };
  auto concat = [](std::vector<std::vector<MetricPtr>> parts) {
    std::vector<MetricPtr> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Many small families grouped into pieces, and large ones alone.
  std::vector<std::vector<MetricPtr>> small;
  for (int i = 0; i < 60; ++i) small.push_back(lines("app_small_" + std::to_string(i), 3, 0));
  const auto big = lines("app_big", 2000, 0);
  const auto bigChanged = lines("app_big", 2000, 0.5);
  auto base = concat(small);
  auto withBig = concat({base, big});
  auto oneSmallChanged = withBig;
  // Each small family has three metrics, so index 30 is the first one of app_small_10. The name,
  // help text and label stay as they were; only the value goes from 0 to 7, and the cache must
  // notice that.
  oneSmallChanged[30] = Gauge(MustDesc("app_small_10", "Help \"quoted\".", {"path"}), 7, {"/p.x0"});
  auto bigReplaced = concat({base, bigChanged});
  auto dotted = concat({base, lines("app.dotted", 5, 0)});

  const char* text = "";
  const char* dots = "text/plain;version=0.0.4;escaping=dots";
  const char* utf8 = "text/plain;version=1.0.0;escaping=allow-utf-8";
  const char* proto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  const char* protoText = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text";
  struct Scrape {
    const char* step;
    const std::vector<MetricPtr>* metrics;
    const char* accept;
  };
  // The order matters, as one cache lives through all the steps. Going back to an earlier form or
  // set of families tests whether entries left by the steps between are still right.
  const Scrape scrapes[] = {
      {"small families", &base, text},
      {"again", &base, text},
      {"a large family comes", &withBig, text},
      {"again", &withBig, text},
      {"one small family changed", &oneSmallChanged, text},
      {"scheme switch", &oneSmallChanged, dots},
      {"back", &oneSmallChanged, text},
      {"format switch", &oneSmallChanged, proto},
      {"protobuf text", &oneSmallChanged, protoText},
      {"back to text", &oneSmallChanged, text},
      {"large family replaced", &bigReplaced, text},
      {"protobuf of it", &bigReplaced, proto},
      {"large family gone, a dotted one comes", &dotted, utf8},
      {"under underscores", &dotted, text},
      {"all back", &withBig, text},
  };
  // The default budget leaves room for hits, while the two small ones force refusals and evictions
  // in the middle of the table. The answers have to be the same with all three.
  for (const std::size_t budget : {kExpositionCacheBytes, std::size_t{64 * 1024}, std::size_t{4 * 1024}}) {
    MetricsRegistry reg;
    ExpositionCache cache(budget);
    auto collector = std::make_shared<FixedCollector>();
    ASSERT_TRUE(reg.Register(collector).ok());
    for (const Scrape& s : scrapes) {
      SCOPED_TRACE(std::string(s.step) + ", budget " + std::to_string(budget));
      collector->Set(*s.metrics);
      MetricsRegistry freshReg;
      ASSERT_TRUE(freshReg.Register(std::make_shared<FixedCollector>(*s.metrics)).ok());
      // This overload takes no cache and the registry is new, so the body is a true fresh encoding
      // to compare with.
      const Exposition fresh = ServeMetrics(freshReg, s.accept, {});
      ASSERT_EQ(fresh.status, 200) << fresh.body;
      for (const bool gzip : {false, true}) {
        for (const bool streamed : {false, true}) {
          const std::vector<std::string_view> enc =
              gzip ? std::vector<std::string_view>{"gzip"} : std::vector<std::string_view>{};
          Exposition got =
              streamed ? StreamMetrics(reg, cache, s.accept, enc, 4096) : ServeMetrics(reg, cache, s.accept, enc);
          EXPECT_EQ(got.status, 200);
          // An answer may carry its bytes in body, in stream, or part in each, so draining starts
          // from body and appends.
          std::string body = got.body;
          if (got.stream) {
            for (;;) {
              std::vector<ByteSlice> piece;
              auto progress = got.stream->Next(piece);
              ASSERT_TRUE(progress.ok());
              // The slices are added before progress is looked at, because the call that reports
              // Complete may still deliver bytes.
              for (const ByteSlice& slice : piece) body += slice.View();
              if (*progress == BodyProducer::Progress::Complete) break;
            }
          }
          EXPECT_EQ(gzip ? mirebeck::testing::Gunzip(body) : body, fresh.body)
              << "gzip " << gzip << ", streamed " << streamed;
        }
      }
      // Checked after each step, since a budget exceeded for a while could be back within its
      // limit by the end.
      EXPECT_LE(cache.GetUsage().bytes, budget);
    }
    const ExpositionCache::Usage u = cache.GetUsage();
    if (budget == kExpositionCacheBytes) {
      EXPECT_GT(u.hits, 0u);
    } else {
      // Shows that the small budgets did press on the cache; without it these rounds could pass
      // with everything fitting.
      EXPECT_GT(u.refused + u.dropped, 0u);
    }
  }
}

// A family with new metrics on every scrape is encoded for each answer and
// never kept; its neighbours are served from the cache all the same.
TEST(ExpositionCacheAnswersTest, FamiliesNewOnEveryScrapeAreNotKept) {
  std::vector<MetricPtr> stable;
  for (int f = 0; f < 20; ++f) {
    auto d = MustDesc("app_stable_" + std::to_string(f), "Stable.", {"i"});
    for (int i = 0; i < 5; ++i) stable.push_back(Gauge(d, i, {std::to_string(i)}));
  }
  // In name order this falls between app_stable_10 and app_stable_11, so the changing family sits
  // among stable ones and not at the end, where it would disturb no piece.
  auto volatileDesc = MustDesc("app_stable_10_changing", "Changes.");
  MetricsRegistry reg;
  auto collector = std::make_shared<FixedCollector>();
  ASSERT_TRUE(reg.Register(collector).ok());
  ExpositionCache cache;
  std::size_t entries = 0;
  std::uint64_t hits = 0;
  for (int scrape = 0; scrape < 12; ++scrape) {
    auto metrics = stable;
    // A new gauge object with a new value on each scrape, while the stable metrics stay the same
    // objects and so can be reused.
    metrics.push_back(Gauge(volatileDesc, scrape));
    collector->Set(metrics);
    MetricsRegistry fresh;
    ASSERT_TRUE(fresh.Register(std::make_shared<FixedCollector>(metrics)).ok());
    EXPECT_EQ(ServeMetrics(reg, cache, "", {}).body, ServeMetrics(fresh, "", {}).body) << scrape;
    const ExpositionCache::Usage u = cache.GetUsage();
    // The first two scrapes may still fill the cache. From the third on the number of entries must
    // stand still, as a kept changing family would add to it, and hits must still grow.
    if (scrape >= 2) {
      EXPECT_EQ(u.entries, entries) << scrape;
      EXPECT_GT(u.hits, hits) << scrape;
    }
    entries = u.entries;
    hits = u.hits;
  }
  // Without this, a cache that kept nothing would satisfy the steady entry count.
  EXPECT_GT(entries, 0u);
}

// Scrapes in every form from several threads while the families change and
// the budget forces evictions: each answer is one of the fresh encodings.
TEST(ExpositionCacheAnswersTest, ConcurrentScrapesWhileFamiliesChange) {
  auto metricsAt = [](double shift) {
    std::vector<MetricPtr> out;
    for (int f = 0; f < 30; ++f) {
      auto d = MustDesc("app_family_" + std::to_string(f), "Help.", {"i"});
      // Every third family takes the shift, so 10 of the 30 change between the two states and the
      // other 20 read the same in both.
      for (int i = 0; i < 40; ++i) out.push_back(Gauge(d, i + (f % 3 == 0 ? shift : 0), {std::to_string(i)}));
    }
    return out;
  };
  // Both states are built once, so switching back to one brings back the same metric objects
  // instead of equal copies.
  const std::vector<MetricPtr> states[2] = {metricsAt(0), metricsAt(0.5)};
  const char* accepts[] = {
      "", "text/plain;version=0.0.4;escaping=dots",
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"};
  std::vector<std::string> want[3];
  for (int a = 0; a < 3; ++a) {
    for (const auto& st : states) {
      MetricsRegistry r;
      EXPECT_TRUE(r.Register(std::make_shared<FixedCollector>(st)).ok());
      // want[a][s] is the plain body for form a in state s, encoded without a cache before any
      // thread starts.
      want[a].push_back(ServeMetrics(r, accepts[a], {}).body);
    }
  }
  MetricsRegistry reg;
  auto collector = std::make_shared<FixedCollector>(states[0]);
  ASSERT_TRUE(reg.Register(collector).ok());
  ExpositionCache cache(48 * 1024);
  std::atomic<int> mismatches{0};
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      collector->Set(states[i % 2]);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> scrapers;
  for (int t = 0; t < 3; ++t) {
    scrapers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The form repeats every three steps and gzip every two, so six steps in a row cover all
        // six pairs. Adding t makes the threads ask for different forms at the same step.
        const int a = (i + t) % 3;
        const bool gzip = (i + t) % 2 == 0;
        Exposition e =
            StreamMetrics(reg, cache, accepts[a],
                          gzip ? std::vector<std::string_view>{"gzip"} : std::vector<std::string_view>{}, 2048);
        std::string body = e.body;
        if (e.stream) {
          for (;;) {
            std::vector<ByteSlice> piece;
            auto progress = e.stream->Next(piece);
            if (!progress.ok()) {
              ++mismatches;
              break;
            }
            for (const ByteSlice& slice : piece) body += slice.View();
            if (*progress == BodyProducer::Progress::Complete) break;
          }
        }
        if (gzip) body = mirebeck::testing::Gunzip(body);
        // The body has to match one state as a whole: families of state 0 mixed with families of
        // state 1 would equal neither.
        if (body != want[a][0] && body != want[a][1]) ++mismatches;
      }
    });
  }
  // The scrapers are joined first, so that families keep changing for as long as any of them runs.
  // stop must be set before the changer is joined, since its loop ends on nothing else.
  for (auto& s : scrapers) s.join();
  stop = true;
  changer.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_LE(cache.GetUsage().bytes, 48u * 1024);
}

}  // namespace
}  // namespace mirebeck::prom
