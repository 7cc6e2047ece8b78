// Answers encoded piece by piece (StreamMetrics), gzip members spliced from
// kept segments, and metrics handed over in blocks and lists.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "prom/exposition.h"
#include "prom/gzip.h"
#include "prom/text_encoder.h"
#include "prom_fixture.h"
#include "support/gunzip.h"

namespace mirebeck::prom {
namespace {

using testing::FixedCollector;
using testing::Gauge;
using testing::MustDesc;

constexpr const char* kProtoAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// Copies the bytes out of the slices, so the result no longer depends on what the slices point at.
std::string join(const std::vector<ByteSlice>& slices) {
  std::string out;
  for (const ByteSlice& s : slices) out += s.View();
  return out;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// The slices of every piece of a stream, piece by piece.
std::vector<std::vector<ByteSlice>> drainSlices(Exposition& e) {
  // Next fills a vector of its own on each call, so piece borders survive in the result. The call
  // that reports Complete may still deliver slices, and its vector is returned with the others. A
  // failed call also ends the loop, because EXPECT_TRUE only records the failure and would
  // otherwise let it spin. The caller must have checked that e.stream is set.
  std::vector<std::vector<ByteSlice>> pieces;
  for (;;) {
    auto progress = e.stream->Next(pieces.emplace_back());
    EXPECT_TRUE(progress.ok());
    if (!progress.ok() || *progress == BodyProducer::Progress::Complete) return pieces;
  }
}

// Every piece of a stream, in order.
std::vector<std::string> drain(Exposition& e) {
  std::vector<std::string> pieces;
  for (const auto& slices : drainSlices(e)) pieces.push_back(join(slices));
  return pieces;
}

// Two large families (well over the size whose compressed text is kept) with
// label values that need escaping, a non-classic name and two small families.
std::vector<MetricPtr> largeRegistryMetrics(int perFamily, double valueShift = 0) {
  // valueShift moves app_requests_total alone; the other three families keep the same text
  // whatever it is. The metrics of the two large families are sent alternately, so gathering has
  // to sort them into families. With perFamily at 3000 there are 6002 metrics.
  std::vector<MetricPtr> out;
  auto big = MustDesc("app_requests_total", "Requests \"served\".", {"handler", "code"});
  auto dotted = MustDesc("app.latency", "Latency\nin seconds.", {"path"}, {{"host", "h-1"}});
  auto small = MustDesc("app_up", "Up.");
  auto tiny = MustDesc("app_info", "Info.", {"version"});
  for (int i = 0; i < perFamily; ++i) {
    // For i = 7 the labels are handler "/api/item7" and code "202" (200 + 7 % 5). They follow the
    // order of the descriptor, while the encoded line sorts them by name and puts code first.
    out.push_back(Gauge(big, i + valueShift, {"/api/item" + std::to_string(i), std::to_string(200 + i % 5)}));
    // Each value holds a backslash, two quotes and a newline, all of which need escaping in a
    // label value. Multiples of 0.25 are exact in binary, so their printed form is short and
    // stable.
    out.push_back(Gauge(dotted, i * 0.25, {"C:\\dir \"" + std::to_string(i) + "\"\n"}));
  }
  out.push_back(Gauge(small, 1));
  out.push_back(Gauge(tiny, 1, {"1.0"}));
  return out;
}

// A refused registration is recorded as a test failure, but the registry is still returned, so
// callers never get null.
std::shared_ptr<MetricsRegistry> registryWith(std::shared_ptr<MetricSource> c) {
  auto reg = std::make_shared<MetricsRegistry>();
  EXPECT_TRUE(reg->Register(std::move(c)).ok());
  return reg;
}

TEST(StreamTest, SmallAnswersAreWholeAndLargeOnesComeInBoundedPieces) {
  auto collector = std::make_shared<FixedCollector>(largeRegistryMetrics(3000));
  auto reg = registryWith(collector);
  ExpositionCache cache;
  // This scrape goes through the same cache as the streams below, so its text is already kept when
  // they start.
  const std::string whole = ServeMetrics(*reg, cache, "", {}).body;
  ASSERT_GT(whole.size(), 200'000u);

  // Kept bytes are cut to the piece size like new ones.
  Exposition big = StreamMetrics(*reg, cache, "", {}, 4096);
  ASSERT_TRUE(big.stream);
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(big.body.empty());
  const auto pieces = drain(big);
  EXPECT_EQ(join(pieces), whole);
  // The count follows from the sizes: more than 200,000 bytes in pieces of fewer than 4296 bytes
  // need at least 47 pieces. The extra 200 bytes below leave room for the line that crosses the
  // limit.
  EXPECT_GT(pieces.size(), 40u);
  // A piece ends at the first sample line that reaches the size.
  for (const auto& p : pieces) EXPECT_LT(p.size(), 4096u + 200u);

  // Whether to stream is decided on an estimate of the text size, so the
  // piece size here is well above the answer.
  Exposition small = StreamMetrics(*reg, cache, "", {}, 2 * whole.size());
  // An answer that is not streamed is complete in body and leaves stream unset, so a caller has to
  // look at stream before choosing which one to send.
  EXPECT_FALSE(small.stream);
  EXPECT_EQ(small.body, whole);
}

// Whether each slice but the last `fresh` ones shows bytes of a slice of
// `earlier`: no copy was made.
bool sharedWith(const std::vector<ByteSlice>& later, const std::vector<ByteSlice>& earlier, std::size_t fresh) {
  // Adding fresh to i, instead of subtracting it from the size, keeps the unsigned arithmetic from
  // wrapping when there are fewer slices than fresh. With 5 slices and fresh = 1, indexes 0 to 3
  // are checked. With nothing to check the answer is true.
  for (std::size_t i = 0; i + fresh < later.size(); ++i) {
    // Any earlier slice will do, whatever its position, so the two answers need not be cut at the
    // same places.
    if (std::none_of(earlier.begin(), earlier.end(), [&](const ByteSlice& e) { return e.SharesBytesWith(later[i]); })) {
      return false;
    }
  }
  return true;
}

TEST(StreamTest, KeptBytesAreHandedOverByReference) {
  auto collector = std::make_shared<FixedCollector>(largeRegistryMetrics(3000));
  auto reg = registryWith(collector);
  ExpositionCache cache;
  const std::string plain = ServeMetrics(*reg, cache, "", {}).body;
  for (const bool gzip : {false, true}) {
    // Both rounds stay in scope until they are compared. The slices of round 0 outlive the
    // Exposition they came from, which ends with its loop pass, and keep their bytes available for
    // the comparison.
    std::vector<ByteSlice> rounds[2];
    for (int round = 0; round < 2; ++round) {
      Exposition e = StreamMetrics(
          *reg, cache, "", gzip ? std::vector<std::string_view>{"gzip"} : std::vector<std::string_view>{}, 4096);
      ASSERT_TRUE(e.stream);
      for (auto& piece : drainSlices(e)) rounds[round].insert(rounds[round].end(), piece.begin(), piece.end());
      const std::string body = join(rounds[round]);
      // Sharing bytes proves nothing if they are the wrong ones, so each round is also compared
      // with the plain text.
      EXPECT_EQ(gzip ? mirebeck::testing::Gunzip(body) : body, plain) << gzip << " round " << round;
    }
    // The second answer hands over the very bytes of the first; only a gzip
    // answer's trailer, which sums the whole answer up, is new.
    EXPECT_TRUE(sharedWith(rounds[1], rounds[0], gzip ? 1 : 0)) << gzip;
  }
  // A slice stays valid after the collector moved on, the families were
  // gathered anew and the cache dropped what it kept of the old ones.
  Exposition e = StreamMetrics(*reg, cache, "", {}, 4096);
  std::vector<ByteSlice> first;
  ASSERT_TRUE(e.stream->Next(first).ok());
  ASSERT_FALSE(first.empty());
  // This is an independent copy, taken before anything is replaced, to compare with the slices at
  // the end.
  const std::string copy = join(first);
  collector->Set(largeRegistryMetrics(10, 0.5));
  const std::uint64_t droppedBefore = cache.GetUsage().dropped;
  // The loop runs kKeptAnswers + 1 times, one scrape more than the limit, to push the old families
  // out. The dropped counter has to rise; otherwise the last check would only show that the cache
  // still held the bytes.
  for (std::uint64_t i = 0; i <= kKeptAnswers; ++i) (void)ServeMetrics(*reg, cache, "", {});
  EXPECT_GT(cache.GetUsage().dropped, droppedBefore);
  // The stream goes away before the slices are read, so they cannot be leaning on the producer
  // that handed them out.
  e.stream.reset();
  EXPECT_EQ(join(first), copy);
}

TEST(StreamTest, GzipStreamIsOneMemberOfTheSameTextUnderEveryScheme) {
  auto collector = std::make_shared<FixedCollector>(largeRegistryMetrics(3000));
  auto reg = registryWith(collector);
  ExpositionCache cache;
  for (const char* accept : {"", "text/plain;version=0.0.4;escaping=allow-utf-8",
                             "text/plain;version=0.0.4;escaping=dots", "text/plain;version=0.0.4;escaping=values"}) {
    const std::string plain = ServeMetrics(*reg, cache, accept, {}).body;
    // The first gzip scrape compresses and keeps the pieces; the second
    // splices what was kept.
    for (int round = 0; round < 2; ++round) {
      Exposition e = StreamMetrics(*reg, cache, accept, {"gzip"}, 8192);
      ASSERT_TRUE(e.stream) << accept;
      // The test relies on Content-Encoding being the last header of a compressed answer.
      EXPECT_EQ(e.headers.back(), (std::pair<std::string, std::string>{"Content-Encoding", "gzip"}));
      const auto pieces = drain(e);
      for (const auto& p : pieces) EXPECT_LE(p.size(), 8192u + 1024u);
      // The pieces are joined before unpacking because they are fragments of one gzip member and
      // not members of their own.
      EXPECT_EQ(mirebeck::testing::Gunzip(join(pieces)), plain) << accept << " round " << round;
    }
    // The unstreamed gzip answer runs on the same cache after both rounds, so it must also come
    // out right with the pieces already kept.
    EXPECT_EQ(mirebeck::testing::Gunzip(ServeMetrics(*reg, cache, accept, {"gzip"}).body), plain) << accept;
  }
}

TEST(StreamTest, ChangedFamiliesAreCompressedAfresh) {
  auto collector = std::make_shared<FixedCollector>(largeRegistryMetrics(3000));
  auto reg = registryWith(collector);
  ExpositionCache cache;
  // Plain, gzip and plain again: the cache holds both forms of the old families before they
  // change, so either one could show up wrongly afterwards.
  const std::string before = ServeMetrics(*reg, cache, "", {}).body;
  EXPECT_EQ(mirebeck::testing::Gunzip(ServeMetrics(*reg, cache, "", {"gzip"}).body), before);
  EXPECT_EQ(ServeMetrics(*reg, cache, "", {}).body, before);  // from the kept text
  // Only app_requests_total gets new values here. The other families are new metric objects with
  // the same text as before.
  collector->Set(largeRegistryMetrics(3000, 0.5));
  const std::string plain = ServeMetrics(*reg, cache, "", {}).body;
  // Plain and gzip answers could agree with each other on old text, so the new value is looked up
  // directly: item 0 has 0 + 0.5.
  EXPECT_NE(plain.find("app_requests_total{code=\"200\",handler=\"/api/item0\"} 0.5\n"), std::string::npos);
  EXPECT_EQ(mirebeck::testing::Gunzip(ServeMetrics(*reg, cache, "", {"gzip"}).body), plain);
  // The whole encoder, which keeps nothing, agrees.
  auto families = reg->GatherFamilies();
  ASSERT_TRUE(families.ok());
  std::string whole;
  // An empty Accept header gets names escaped with underscores, so the direct encoding has to use
  // that scheme to be comparable.
  EncodeText(*families, EscapingScheme::Underscores, whole);
  EXPECT_EQ(whole, plain);
}

TEST(StreamTest, ConcurrentGzipScrapesShareKeptSegments) {
  auto reg = registryWith(std::make_shared<FixedCollector>(largeRegistryMetrics(2000)));
  ExpositionCache cache;
  // Only plain text has been served up to here, so the four threads start together on families
  // without compressed pieces and may all try to compress and keep them.
  const std::string plain = ServeMetrics(*reg, cache, "", {}).body;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Exposition e = StreamMetrics(*reg, cache, "", {"gzip"}, 16384);
        // The test for a missing stream has to come first, because drain dereferences it.
        // Mismatches are counted in an atomic and judged once, after the join.
        if (!e.stream || mirebeck::testing::Gunzip(join(drain(e))) != plain) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(StreamTest, GzipMembersAreSplicedFromSegments) {
  auto writer = SegmentWriter::New();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->Write("kept segment text, ").ok());
  ASSERT_TRUE(writer->Write("in two writes; ").ok());
  // Finish is called on an rvalue and uses the writer up. Both writes end up in a single segment.
  auto kept = std::move(*writer).Finish();
  ASSERT_TRUE(kept.ok());
  auto live = DeflateSegment::Compress("live text, ");
  // An empty text is a valid segment and must add nothing to the member when it is spliced in.
  auto empty = DeflateSegment::Compress("");
  auto end = DeflateSegment::Compress("the end");
  ASSERT_TRUE(live.ok() && empty.ok() && end.ok());

  std::string out(kGzipHeader);
  TextChecksum text;
  // The same kept segment appears twice, after different predecessors. This works only if a
  // segment does not refer back to text that came before it.
  for (const DeflateSegment* segment : {&*kept, &*live, &*kept, &*empty, &*end}) {
    out += segment->Bytes().View();
    // The checksums are chained in the order in which the bytes are appended. A CRC depends on
    // that order, so a swap would give a trailer that does not match the text.
    text = text.Then(segment->Text());
  }
  out += GzipTrailer(text);
  EXPECT_EQ(mirebeck::testing::Gunzip(out),
            "kept segment text, in two writes; live text, kept segment text, in two writes; the end");
  EXPECT_EQ(text.crc, TextChecksum::Of(mirebeck::testing::Gunzip(out)).crc);

  // A deflate stream needs a final block, and here no segment could supply one. Header and trailer
  // alone must therefore form a complete member with empty text.
  EXPECT_EQ(mirebeck::testing::Gunzip(std::string(kGzipHeader) + GzipTrailer({})), "");
}

// A collector that keeps its samples in one block of metrics with label
// views, as a cache of many samples would, and replaces the block on Reload.
class BlockCollector final : public MetricSource {
 public:
  // The members lean on each other: metrics read their labels through views, and views point into
  // texts. They live in one shared object, so whoever holds the block keeps all of it valid.
  struct Block {
    std::vector<std::string> texts;
    std::vector<std::string_view> views;
    std::vector<ConstMetric> metrics;
    std::vector<MetricPtr> listed;
  };

  // Loading a block here means block_ is never null when Collect runs.
  explicit BlockCollector(int n) { Reload(n, 0); }
  // No descriptors are announced, and Register has to accept the collector all the same.
  void Describe(DescSink&) override {}
  void Collect(MetricSink& sink) override {
    // The pointer is copied under the lock and the metrics are sent without it, so a slow sink
    // does not hold up Reload. Passing b along with each range lets the receiver keep the block
    // after this call.
    std::shared_ptr<const Block> b;
    {
      std::lock_guard lock(mu_);
      b = block_;
    }
    sink.SendBlock(b, b->metrics);
    sink.SendList(b, b->listed);
  }
  void Reload(int n, double shift) {
    // The new block is built completely before the lock is taken, so Collect sees either the old
    // block or the finished new one.
    auto b = std::make_shared<Block>();
    auto desc = MustDesc("block_metric", "From a block.", {"a", "b"}, {{"c", "const"}});
    for (int i = 0; i < n; ++i) {
      b->texts.push_back("value-" + std::to_string(i));
      b->texts.push_back(std::to_string(i % 3));
    }
    // Views are taken only once texts has its final size. A later push_back could move the
    // strings, and short ones carry their characters inside the object, which would leave the
    // views dangling.
    for (const auto& t : b->texts) b->views.push_back(t);
    b->metrics.reserve(n);
    for (int i = 0; i < n; ++i) {
      // Metric i uses the two views from index 2 * i on, in the order of the labels a and b. For i
      // = 4 these are views 8 and 9, "value-4" and "1".
      auto m = NewViewMetric(desc, ValueType::Gauge, i + shift, &b->views[2 * i]);
      EXPECT_TRUE(m.ok());
      b->metrics.push_back(std::move(*m));
    }
    b->listed.push_back(Gauge(MustDesc("listed_metric", "From a list."), 7 + shift));
    std::lock_guard lock(mu_);
    // The old block lives on as long as a gathering still holds it.
    block_ = std::move(b);
  }

 private:
  // Guards the pointer block_ only; a published block is const and is read without the lock.
  std::mutex mu_;
  std::shared_ptr<const Block> block_;
};

TEST(StreamTest, BlocksAndListsGatherLikeMetricsSentOneByOne) {
  auto blocks = std::make_shared<BlockCollector>(50);
  std::vector<MetricPtr> single;
  auto desc = MustDesc("block_metric", "From a block.", {"a", "b"}, {{"c", "const"}});
  for (int i = 0; i < 50; ++i) {
    single.push_back(Gauge(desc, i, {"value-" + std::to_string(i), std::to_string(i % 3)}));
  }
  single.push_back(Gauge(MustDesc("listed_metric", "From a list."), 7));
  auto fromBlocks = registryWith(blocks);
  auto fromSingle = registryWith(std::make_shared<FixedCollector>(single));
  ExpositionCache cache;
  const std::string want = ServeMetrics(*fromSingle, "", {}).body;
  EXPECT_EQ(ServeMetrics(*fromBlocks, cache, "", {}).body, want);
  EXPECT_EQ(ServeMetrics(*fromBlocks, cache, kProtoAccept, {}).body, ServeMetrics(*fromSingle, kProtoAccept, {}).body);

  // What a gathering handed out stays valid after the collector let go of it.
  auto gathered = fromBlocks->Gather();
  // Both forms of gathering are taken before Reload, since each has to keep the old block alive by
  // itself.
  auto families = fromBlocks->GatherFamilies();
  ASSERT_TRUE(gathered.ok());
  ASSERT_TRUE(families.ok());
  blocks->Reload(50, 100);
  // The shift of 100 changes every value, so a cache that still answered with the old text would
  // be caught here.
  EXPECT_NE(ServeMetrics(*fromBlocks, cache, "", {}).body, want);
  // Sorted by label values: value-0, value-1, value-10, value-11, ...
  EXPECT_EQ((*gathered)[0].metrics[3]->Value(), 11);
  EXPECT_EQ((*gathered)[0].metrics[3]->SortedLabelValue(0), "value-11");
  // Family 0 is block_metric, which sorts before listed_metric. Its metric with value 11 has 11 %
  // 3 = 2 as label b.
  EXPECT_EQ((*gathered)[0].metrics[3]->SortedLabelValue(1), "2");
  std::string text;
  EncodeText(*families, EscapingScheme::Underscores, text);
  EXPECT_EQ(text, want);
}

TEST(StreamTest, DuplicatesAcrossBlocksAndSingleMetricsFail) {
  auto blocks = std::make_shared<BlockCollector>(3);
  // The labels are declared in the opposite order. The values {"1", "value-1"} still give
  // a="value-1" and b="1", the same set as metric 1 of the block, so a duplicate has to be found
  // by label name and not by position.
  auto desc = MustDesc("block_metric", "From a block.", {"b", "a"}, {{"c", "const"}});
  auto reg = std::make_shared<MetricsRegistry>();
  ASSERT_TRUE(reg->Register(blocks).ok());
  ASSERT_TRUE(
      reg->Register(std::make_shared<FixedCollector>(std::vector<MetricPtr>{Gauge(desc, 1, {"1", "value-1"})})).ok());
  Exposition e = ServeMetrics(*reg, "", {});
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"block_metric\" { label:{name:\"a\" value:\"value-1\"} label:{name:\"b\" value:\"1\"} "
            "label:{name:\"c\" value:\"const\"} gauge:{value:1}} was collected before with the same name and label "
            "values\n");
}

TEST(ViewMetricTest, ChecksLikeConstMetricsAndReadsItsViews) {
  auto desc = MustDesc("m", "h", {"x", "y"});
  const std::string_view good[] = {"a", "b"};
  auto m = NewViewMetric(desc, ValueType::Counter, 2, good);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->LabelCount(), 2u);
  EXPECT_EQ(m->LabelValue(1), "b");
  // A view metric has no strings of its own to list, so code that handles both kinds must go
  // through LabelCount and LabelValue.
  EXPECT_TRUE(m->LabelValues().empty());
  EXPECT_EQ(m->SortedLabelValue(0), "a");

  // The byte 0xff cannot occur anywhere in UTF-8. It sits in the second view, so checking the
  // first one is not enough.
  const std::string_view bad[] = {"a", "\xff"};
  const struct {
    const char* name;
    DescPtr desc;
    ValueType type;
    const std::string_view* views;
    std::string error;
  } cases[] = {
      {"invalid UTF-8", desc, ValueType::Gauge, bad, "label value \"\\xff\" is not valid UTF-8"},
      {"no views", desc, ValueType::Gauge, nullptr, "metric has no label values"},
      {"no descriptor", nullptr, ValueType::Gauge, good, "metric has no descriptor"},
      {"summary", desc, ValueType::Summary, good,
       "a constant metric is a counter, a gauge or untyped; use NewConstSummary or NewConstHistogram"},
  };
  for (const auto& c : cases) {
    auto got = NewViewMetric(c.desc, c.type, 1, c.views);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
  // Null views are an error only when the descriptor has variable labels; without any, there is
  // nothing to read.
  auto none = NewViewMetric(MustDesc("n", "h"), ValueType::Gauge, 1, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->LabelCount(), 0u);
}

}  // namespace
}  // namespace mirebeck::prom
