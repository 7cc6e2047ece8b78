#!/usr/bin/env bash
# Builds the optimised exporter and the scrape client, then runs the
# end-to-end benchmark (bench/e2e/e2e.py); arguments go to the script, e.g.
#   bench/e2e/run.sh --workloads small --json /tmp/e2e.json
set -euo pipefail
cd "$(dirname "$0")/../.."
./scripts/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMIREBECK_BUILD_TESTS=OFF -DMIREBECK_BUILD_BENCH=ON >/dev/null
nice ninja -C build/release -j2 mirebeck e2e_scrape_client
exec python3 bench/e2e/e2e.py "$@"
