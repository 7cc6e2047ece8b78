// OSDataParser and its two forms: EnvFileParser for KEY=value os-release
// files and PlistFileParser for XML property-list version files.
//
// Parsers hold no state; one shared instance of each serves every load and
// may be used from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/os_release_data.h"
#include "utils/byte_stream.h"
#include "utils/result.h"

namespace mirebeck::metrics {

class OSDataParser {
 public:
  virtual ~OSDataParser() = default;
  // A short name of the format: "env" or "plist".
  virtual std::string_view FileType() const = 0;
  virtual Result<OSRelease> Parse(utils::ByteStream& in) const = 0;
};

// KEY=value lines: a "#" in the first byte makes a comment, the first "="
// splits, key and value are trimmed, one pair of enclosing double quotes is
// removed, a later key wins. A line of 64 KiB or more fails with
// "scanning failed: %w".
class EnvFileParser final : public OSDataParser {
 public:
  std::string_view FileType() const override { return "env"; }
  Result<OSRelease> Parse(utils::ByteStream& in) const override;
};

// The "dict" elements directly under the root element of a property list.
struct PlistDict {
  std::vector<std::string> Key;     // text of each direct "key" child, in order
  std::vector<std::string> String;  // text of each direct "string" child, in order
};

struct PlistDocument {
  PlistDict Dict;
};

// Decodes a property list. The bytes must be UTF-8 (and any declared
// encoding "UTF-8"); a document type declaration is accepted and nothing
// external is ever fetched, nor are entities declared in it expanded.
// Failures read "XML unmarshalling failed: %w".
Result<PlistDocument> DecodePlist(std::string_view bytes);

// ProductName, ProductVersion and ProductBuildVersion, with keys and strings
// paired by position. Failures read "reading failed: %w" or
// "XML unmarshalling failed: %w".
class PlistFileParser final : public OSDataParser {
 public:
  std::string_view FileType() const override { return "plist"; }
  Result<OSRelease> Parse(utils::ByteStream& in) const override;
};

}  // namespace mirebeck::metrics
