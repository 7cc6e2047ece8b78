// mirebeck: a Prometheus metrics exporter for one Linux host.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "flags/command_line.h"
#include "metrics/load.h"
#include "server/server.h"
#include "utils/rlimit.h"
#include "utils/signals.h"

#ifndef MIREBECK_VERSION
#define MIREBECK_VERSION "1.0.0"
#endif

int main(int argc, char** argv) {
  // The version, man page and completion answers must be the only text on
  // standard output, so they come before the collectors report there.
  const char* version = MIREBECK_VERSION[0] != '\0' ? MIREBECK_VERSION : "1.0.0";
  mirebeck::flags::AnswerOutputBuiltIns(argc, argv, {.name = "mirebeck", .version = version});
  mirebeck::metrics::LoadCollectors();
  mirebeck::utils::BlockTerminationSignals();
  // A peer or a pipe that goes away must end a write with an error, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  mirebeck::utils::RaiseOpenFilesLimit();
  // The allocator would give each thread that allocates under contention an
  // arena of its own (up to eight per CPU), each keeping freed memory: a
  // scrape of a large text-file cache then costs a few MiB more for good
  // on every thread that has served one. Two arenas serve a handful of
  // threads with no measurable loss of speed.
  mallopt(M_ARENA_MAX, 2);

  bool timedOut = false;
  mirebeck::Status st = mirebeck::server::Run("mirebeck", MIREBECK_VERSION, argc, argv, &timedOut);
  int code = 0;
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    code = 1;
  }
  if (timedOut) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}
