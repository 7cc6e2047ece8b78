// Glob: shell-style path patterns matched against sorted directory listings.
//
// The pattern language: "*" matches any run of characters other than "/",
// "?" any one such character, "[...]" one character of a class (ranges with
// "-", negation with a leading "^" or "!"), and a backslash takes the next
// character literally. Unlike glob(3), names starting with "." are matched
// like any other name, and a malformed pattern is reported as kBadPattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace mirebeck::utils {

inline const Sentinel kBadPattern{"syntax error in pattern"};

// True when the pattern holds any of the characters * ? [ or a backslash.
bool HasGlobMeta(std::string_view pattern);

// Checks the whole pattern; kBadPattern (wrapped with the reason) when it is
// malformed: an unclosed or empty class, a class range missing an end, or a
// backslash at the very end.
Status CheckGlobPattern(std::string_view pattern);

// Whether name matches pattern as a whole. The pattern is checked in full
// even when the answer is known early, so a malformed pattern always fails.
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

// The paths that match the pattern, each directory's matches in ascending
// byte order of the names. A pattern without meta characters yields itself
// when something exists under that name (symbolic links are not followed).
// Directories that cannot be read contribute no matches. Fails only for a
// malformed pattern.
Result<std::vector<std::string>> Glob(std::string_view pattern);

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  // From the entry itself: a symbolic link is never a directory here.
  bool isDir = false;
};

// The entries of a directory other than "." and "..", sorted by name.
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& path);

}  // namespace mirebeck::utils
