#include "flags/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "flags/values.h"
#include "utils/path.h"

namespace mirebeck::flags {

namespace {
[[noreturn]] void Fail(const char* argv0, const std::string& text) {
  std::fprintf(stderr, "%s: error: %s, try --help\n", utils::BaseName(argv0 ? argv0 : "mirebeck").c_str(),
               text.c_str());
  std::exit(1);
}
}  // namespace

// A first parser that knows --config and --help; the full option table
// replaces it.
void ParseCommandLine(int argc, char** argv) {
  Values v;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fprintf(stderr, "usage: %s [<flags>]\n\n  -c, --config=FILE  Configuration file\n",
                   utils::BaseName(argv[0]).c_str());
      std::exit(0);
    }
    if (a == "-c" || a == "--config") {
      if (i + 1 >= argc) Fail(argv[0], "expected argument for flag '" + std::string(a) + "'");
      v.config = argv[++i];
      continue;
    }
    if (a.rfind("--config=", 0) == 0) {
      v.config = std::string(a.substr(9));
      continue;
    }
    Fail(argv[0], "unexpected argument '" + std::string(a) + "'");
  }
  Publish(std::move(v));
}

}  // namespace mirebeck::flags
