#!/usr/bin/env bash
# Builds and runs every test: the formatting check, the program built with
# clang's lock-annotation checks as errors, the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the whole suite again under
# ThreadSanitizer, then every fuzz target for a few seconds on its seed corpus
# (built with clang, so they keep building and passing). Exits non-zero when
# any fails.
#
# The suite includes the unit tests of the Prometheus rules (promtool), the
# rule and dashboard queries against a live Prometheus, the man page and zsh
# completion checks, and hardening-check and lintian on the release package,
# which is built first (scripts/package.sh). Each skips with a message when
# its program is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
jobs=$(nproc)

./scripts/check-format.sh

# The lock contracts (GUARDED_BY, REQUIRES, ...) are checked by clang only.
cmake -S . -B build/thread-safety -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
  -DMIREBECK_THREAD_SAFETY=ON -DMIREBECK_BUILD_TESTS=OFF >/dev/null
cmake --build build/thread-safety

MIREBECK_RELEASE_PACKAGE=$(./scripts/package.sh)
export MIREBECK_RELEASE_PACKAGE

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DMIREBECK_SANITIZE="address;undefined" -DMIREBECK_WERROR=ON >/dev/null
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DMIREBECK_SANITIZE=thread -DMIREBECK_WERROR=ON >/dev/null
cmake --build build/tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs"

FUZZ_JOBS=$jobs ./scripts/fuzz.sh 5
