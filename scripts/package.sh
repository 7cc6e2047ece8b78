#!/usr/bin/env bash
# Builds the optimised exporter and its Debian package (installed under /usr,
# configuration in /etc/korri-exporter, systemd unit in /lib/systemd/system).
# Prints the package's path; install it with: dpkg -i <path>
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIREBECK_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build/package
(cd build/package && cpack -G DEB >/dev/null)
ls "$PWD"/build/package/mirebeck_*.deb
