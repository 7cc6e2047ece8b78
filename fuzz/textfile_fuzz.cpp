// The text-file collector's path over one file: its content is parsed into a
// sample block (parseMetrics), which the metrics registry gathers and the
// text and protocol-buffer encoders write out. Checks that every sample
// comes from its line (name and label values are parts of it) and that each
// answer holds exactly the block's samples, under a reference escaping
// (support/exposition_oracle.h).
//
// Input: the file's path, a zero byte, then its content; without a zero
// byte the whole input is the content of a file with a fixed path. Paths
// may hold what no line can, such as a line feed.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "metrics/textfile_samples.h"
#include "prom/registry.h"
#include "support/exposition_oracle.h"
#include "utils/number.h"
#include "utils/space.h"

namespace {

using namespace mirebeck;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The lines of content as the reader splits them (at line feeds).
std::vector<std::string_view> linesOf(std::string_view content) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= content.size();) {
    const std::size_t end = std::min(content.find('\n', start), content.size());
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void checkAgainstContent(const metrics::textfile::SampleBlock& block, std::string_view content, std::string_view path) {
  const std::vector<std::string_view> lines = linesOf(content);
  std::uint64_t lastLine = 0;
  for (const prom::ConstMetric& m : block.Metrics()) {
    const testing::OracleSample s = testing::OracleSampleOf(m);
    std::string_view lineLabel, fileLabel;
    for (const testing::OracleLabel& l : s.labels) {
      if (l.name == "line") lineLabel = l.value;
      if (l.name == "file") fileLabel = l.value;
    }
    auto number = utils::ParseUint64(lineLabel, 10);
    if (!number.ok() || *number <= lastLine || *number > lines.size()) {
      fail("line number out of order or range: " + std::string(lineLabel));
    }
    lastLine = *number;
    if (fileLabel != path) fail("file label is not the path");
    const std::string_view line = lines[*number - 1];
    if (s.name.empty() || line.find(s.name) == std::string_view::npos) fail("name not on its line: " + s.name);
    for (const testing::OracleLabel& l : s.labels) {
      if (l.name == "line" || l.name == "file") continue;
      if (line.find(l.name) == std::string_view::npos || line.find(l.value) == std::string_view::npos) {
        fail("label " + l.name + "=" + l.value + " not on line " + std::string(lineLabel));
      }
    }
  }
}

void checkAnswer(prom::MetricsRegistry& registry, const std::vector<testing::OracleSample>& samples,
                 const testing::OracleForm& form, std::size_t pieceBytes) {
  prom::Exposition answer = prom::StreamMetrics(registry, form.accept, {}, pieceBytes);
  auto body = testing::DrainAnswer(answer);
  if (!body) fail("stream failed");
  if (answer.status != 200) {
    // Names that the scheme writes alike cannot be answered.
    if (!testing::RefNamesCollide(samples, form.scheme)) fail("status " + std::to_string(answer.status) + *body);
    return;
  }
  if (const std::string diff = testing::CheckAnswer(*body, samples, form); !diff.empty()) {
    fail(std::string(form.accept) + ":\n" + diff);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  std::string_view path = "/var/lib/textfile/fuzz.prom";
  std::string_view content = input;
  if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
    path = input.substr(0, nul);
    content = input.substr(nul + 1);
  }

  auto block = metrics::textfile::parseMetrics(std::string(content), std::string(path), fuzz::DiscardLog());
  if (!block.ok()) {
    if (!block.error().Is(metrics::textfile::kNoValidMetrics) && block.error().Message().rfind("scanner error: ", 0)) {
      fail("unexpected file error: " + block.error().Message());
    }
  } else {
    if ((*block)->Metrics().empty()) fail("a block without samples");
    checkAgainstContent(**block, content, path);

    prom::MetricsRegistry registry;
    if (!registry.Register(std::make_shared<testing::BlockCollector>(*block, (*block)->Metrics())).ok()) {
      fail("register failed");
    }
    const auto samples = testing::OracleSamplesOf((*block)->Metrics());
    for (const testing::OracleForm& form : testing::kOracleForms) {
      checkAnswer(registry, samples, form, prom::kStreamPieceBytes);
      // Text answers in small pieces too, written piece by piece.
      if (!form.proto) checkAnswer(registry, samples, form, 512);
    }
  }

  // The line parser's pieces on their own.
  std::vector<metrics::textfile::LabelView> labels;
  (void)metrics::textfile::parseLabels(content, labels);
  (void)metrics::textfile::parseValue(utils::TrimSpace(content));
  return 0;
}
