#!/usr/bin/env bash
# Builds the optimised, hardened exporter and its Debian package (installed
# under /usr, configuration in /etc/korri-exporter, systemd unit in
# /lib/systemd/system). Prints the package's path; install it with:
# dpkg -i <path>
#
# The build date is SOURCE_DATE_EPOCH when it is set, else the time of the
# last commit, so building one commit again gives the same binary.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh >&2
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
  export SOURCE_DATE_EPOCH
fi
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIREBECK_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build/package >&2
rm -f build/package/mirebeck_*.deb
(cd build/package && cpack -G DEB >/dev/null)
ls "$PWD"/build/package/mirebeck_*.deb
