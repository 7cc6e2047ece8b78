/*
 * Parses one statistics file into field names and per-CPU maps of hexadecimal counts.
 * parseStatFile feeds lines in file order to a StatLineParser, whose first line sets the field
 * names and decides how later lines are tied to a CPU. Both layouts end in storeValues. A bad
 * first line or a scan failure rejects the whole file, while a bad CPU number or value is logged
 * and skipped.
 */
#include "metrics/lnstat_parser.h"

#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "utils/host_file.h"
#include "utils/line_scanner.h"
#include "utils/number.h"
#include "utils/path.h"
#include "utils/quote.h"
#include "utils/space.h"

namespace mirebeck::metrics {

namespace {

// Turns lines into a NetworkStatFile; the layout is chosen by the first line.
class StatLineParser {
 public:
  // Keeps references only: the output and the log must outlive the parser, and the output's
  // Filename must be set before lines are added, as warnings quote it.
  StatLineParser(NetworkStatFile& out, const logger::CollectorLog& log) : out_(out), log_(log) {}

  Status AddLine(std::string_view line) {
    if (!sawFirst_) {
      sawFirst_ = true;
      return firstLine(line);
    }
    if (labelled_) {
      labelledDataLine(line);
    } else {
      kernelDataLine(line);
    }
    return Status::Ok();
  }

 private:
  Status firstLine(std::string_view line) {
    std::vector<std::string_view> fields = utils::SplitFields(line);
    labelled_ = line.substr(0, 6) == "header";
    if (labelled_) {
      if (fields.size() < 2) return Error::From(kInvalidHeaderFormat);
      out_.Headers.assign(fields.begin() + 1, fields.end());
      return Status::Ok();
    }
    // A blank first line fails the file, because later values would have no names to go with.
    if (fields.empty()) {
      return Error::Wrapped(fmt::format("{}: no field names", kInvalidHeaderFormat.text),
                            Error::From(kInvalidHeaderFormat));
    }
    out_.Headers.assign(fields.begin(), fields.end());
    return Status::Ok();
  }

  // "cpu<N> v1 v2 ...": the CPU is named on the line.
  void labelledDataLine(std::string_view line) {
    if (line.substr(0, 3) != "cpu") return;
    std::vector<std::string_view> fields = utils::SplitFields(line);
    if (fields.size() < 2) return;
    const std::string_view cpuText = fields[0].substr(3);
    auto cpu = utils::ParseInt64(cpuText);
    if (!cpu.ok()) {
      log_.Warn("Invalid CPU ID", {{"line", line}, {"error", cpu.error()}});
      return;
    }
    // The number becomes a vector index in storeValues, so this bound also limits how far a single
    // line can make Stats grow.
    if (*cpu < 0 || *cpu > kMaxStatCPU) {
      log_.Warn("Invalid CPU ID", {{"line", line}, {"error", outOfRange(cpuText)}});
      return;
    }
    storeValues(*cpu, fields.begin() + 1, fields.end());
  }

  // The kernel's layout: the n-th line after the field names is CPU n-1.
  void kernelDataLine(std::string_view line) {
    // The number advances before any check, so a blank line still uses up its CPU. With data lines
    // "1", "" and "2", the last belongs to CPU 2 and CPU 1 gets no entry.
    const std::int64_t cpu = nextCPU_++;
    if (cpu > kMaxStatCPU) {
      // Every later line is out of range as well; one message is enough.
      if (cpu == kMaxStatCPU + 1) {
        log_.Warn("Invalid CPU ID", {{"line", line}, {"error", outOfRange(fmt::format("{}", cpu))}});
      }
      return;
    }
    std::vector<std::string_view> fields = utils::SplitFields(line);
    if (fields.empty()) return;
    storeValues(cpu, fields.begin(), fields.end());
  }

  static Error outOfRange(std::string_view cpuText) {
    return Error::New(fmt::format("parsing {}: CPU number out of range [0, {}]", utils::Quote(cpuText), kMaxStatCPU));
  }

  void storeValues(std::int64_t cpu, std::vector<std::string_view>::const_iterator first,
                   std::vector<std::string_view>::const_iterator last) {
    const auto index = static_cast<std::size_t>(cpu);
    // Growing leaves the gaps unset: if "cpu2" comes first, Stats has three elements and 0 and 1
    // stay empty, which tells a CPU without data from one whose counts are 0.
    if (index >= out_.Stats.size()) out_.Stats.resize(index + 1);
    auto& counts = out_.Stats[index];
    if (!counts) counts.emplace();
    // Names and values are paired by position, and surplus ones on either side are ignored. Both
    // positions advance after a bad value too: for fields a, b, c the line "10 zz 20" stores a =
    // 16 and c = 32 and leaves b out.
    for (std::size_t i = 0; first != last && i < out_.Headers.size(); ++first, ++i) {
      auto v = utils::ParseUint64(*first, 16);
      if (!v.ok()) {
        log_.Warn("Failed to parse value", {{"file", out_.Filename},
                                            {"cpu", cpu},
                                            {"header", out_.Headers[i]},
                                            {"value", *first},
                                            {"error", v.error()}});
        continue;
      }
      (*counts)[out_.Headers[i]] = *v;
    }
  }

  NetworkStatFile& out_;
  const logger::CollectorLog& log_;
  bool sawFirst_ = false;
  bool labelled_ = false;
  std::int64_t nextCPU_ = 0;
};

}  // namespace

// A file without any line is not an error here: it comes back with no field names, and
// buildCounters reports it later.
Result<NetworkStatFile> parseStatFile(const std::string& path, const logger::CollectorLog& log) {
  // The line buffer bounds what is held; the file itself may be any length.
  auto file = utils::FileStream::Open(path, std::numeric_limits<std::size_t>::max());
  if (!file.ok()) {
    return Error::Wrapped(fmt::format("{}: {}", kFailedToReadStatFile.text, file.error().Message()),
                          Error::From(kFailedToReadStatFile));
  }
  NetworkStatFile out;
  out.Filename = utils::BaseName(path);
  StatLineParser parser(out, log);

  utils::LineScanner lines(**file, kStatLineBuffer);
  std::string_view line;
  while (lines.Next(line)) {
    // What was parsed so far is discarded with the error, so a partly read file is not returned.
    if (Status s = parser.AddLine(line); !s.ok()) return s.error();
  }
  if (const auto& err = lines.Err()) {
    // The scanner's general error is replaced by one that states the limit in bytes; other
    // failures keep their own text.
    if (err->Is(utils::kLineTooLong)) {
      return Error::New(fmt::format("line longer than {} bytes", kStatLineBuffer - 1)).Wrap("scanner error");
    }
    return err->Wrap("scanner error");
  }
  return out;
}

}  // namespace mirebeck::metrics
