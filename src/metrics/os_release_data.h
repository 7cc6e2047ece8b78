// OSRelease: the identification record of the host's operating system, as a
// parser reads it from an os-release or property-list version file.
#pragma once

#include <string>

namespace mirebeck::metrics {

// Every field is empty when the source file does not give it. A record is
// built whole by a parser and never changed afterwards.
struct OSRelease {
  std::string Name;
  std::string ID;
  std::string IDLike;
  std::string PrettyName;
  std::string Variant;
  std::string VariantID;
  std::string Version;
  std::string VersionID;
  std::string VersionCodename;
  std::string BuildID;
  std::string ImageID;
  std::string ImageVersion;
  std::string SupportEnd;
  std::string HomeURL;
  std::string BugReportURL;
  std::string PlatformID;

  friend bool operator==(const OSRelease&, const OSRelease&) = default;
};

}  // namespace mirebeck::metrics
