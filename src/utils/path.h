// Lexical path helpers with slash-separated semantics (no file-system access).
#pragma once

#include <string>
#include <string_view>

namespace mirebeck::utils {

// The shortest equivalent path: repeated slashes collapse, "." elements go,
// "dir/.." pairs go, ".." at the root goes; "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// Everything before the last "/" (cleaned), "." when there is none.
std::string DirName(std::string_view path);

// The last element of the path, after trailing slashes are removed.
std::string BaseName(std::string_view path);

}  // namespace mirebeck::utils
