#!/usr/bin/env bash
# Builds the optimised exporter and runs it; arguments go to the exporter.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIREBECK_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target mirebeck
exec ./build/release/src/mirebeck "$@"
