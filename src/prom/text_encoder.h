// The text exposition format, version 0.0.4.
//
// Appends HELP and TYPE lines and one line per sample for each family, names
// written under the given escaping scheme (quoted under allow-utf-8 when not
// classic), help texts and label values escaped, values in their shortest
// exact form. Writes through a raw cursor into the output string, reserved
// up front; no heap allocation per sample. TextWriter writes a family piece
// by piece, so that an answer can be sent while it is being encoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "prom/escape.h"
#include "prom/gathered.h"

namespace mirebeck::prom {

// Appends the lines of every family.
void EncodeText(FamilySpan families, EscapingScheme scheme, std::string& out);

class TextWriter {
 public:
  explicit TextWriter(EscapingScheme scheme) : scheme_(scheme) {}

  // Appends the lines of f from sample `from` on (the HELP and TYPE lines
  // first when from is 0) until out holds at least `limit` bytes or the
  // family ends. Returns the next sample to write: f.metrics.size() once the
  // family is complete.
  std::size_t WriteFamily(const GatheredFamily& f, std::size_t from, std::string& out, std::size_t limit);

 private:
  void begin(const GatheredFamily& f);

  EscapingScheme scheme_;
  const GatheredFamily* current_ = nullptr;
  bool quotedName_ = false;
  std::string name_;  // the family name as written (unless quoted)
};

// A close estimate of the text size of the family's samples from `from` on.
std::size_t EstimateTextSize(const GatheredFamily& f, std::size_t from = 0);

}  // namespace mirebeck::prom
