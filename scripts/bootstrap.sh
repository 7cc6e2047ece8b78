#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libyaml-cpp-dev libpugixml-dev libdeflate-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler libfmt-dev
  libssl-dev libcrypt-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  wrk nginx
  clang-14 libclang-rt-14-dev clang-format-14
  curl util-linux procps
)

# Wanted by the end-to-end tests against real programs (a Prometheus server
# with promtool, a headless browser, zsh for the completion, man for the
# man page) and by the package check (dpkg-buildflags, hardening-check from
# devscripts, lintian). Each is installed on its own; one that cannot be
# installed is reported and its tests skip, the bootstrap goes on.
optional=(
  prometheus
  chromium
  dpkg-dev
  zsh
  man-db
  devscripts
  lintian
)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
missing_optional=()
for p in "${optional[@]}"; do
  installed "$p" || missing_optional+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_optional[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q || true
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
for p in "${missing_optional[@]}"; do
  if ! "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "$p"; then
    echo "bootstrap: could not install optional package $p; the tests that need it will skip" >&2
  fi
done
