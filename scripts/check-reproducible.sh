#!/usr/bin/env bash
# Builds one commit twice, as the package is built (Release, hardened), in
# two folders of different names and depths, without ccache, and compares
# the results byte by byte: the binary, the man page and the completions.
# Also checks that neither folder appears in the binary.
#
#   scripts/check-reproducible.sh [COMMIT]     default HEAD
#
# SOURCE_DATE_EPOCH is the commit's time, as scripts/package.sh sets it.
# Takes two full builds (about ten minutes on two cores). Exits non-zero when
# the builds differ.
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}")
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
# Every compiler run is real: a cache could hand the second build the first
# one's objects.
unset CMAKE_CXX_COMPILER_LAUNCHER CCACHE_BASEDIR
export CCACHE_DISABLE=1

work=$(mktemp -d /tmp/mirebeck-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT
trees=("$work/a" "$work/second/build-place")
for tree in "${trees[@]}"; do
  mkdir -p "$tree"
  git clone -q --no-checkout "$PWD" "$tree/src"
  git -C "$tree/src" checkout -q "$commit"
  cmake -S "$tree/src" -B "$tree/out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIREBECK_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  nice cmake --build "$tree/out" >/dev/null
done

status=0
for file in src/mirebeck packaging/docs/mirebeck.1.gz packaging/docs/mirebeck.bash packaging/docs/_mirebeck \
  packaging/docs/changelog.gz; do
  a="${trees[0]}/out/$file"
  b="${trees[1]}/out/$file"
  if cmp -s "$a" "$b"; then
    echo "same:      $file $(sha256sum <"$a" | cut -c1-16)"
  else
    echo "DIFFERENT: $file" >&2
    status=1
  fi
done
for tree in "${trees[@]}"; do
  if grep -q -F -e "$tree" "$tree/out/src/mirebeck"; then
    echo "the binary names its build folder $tree" >&2
    status=1
  fi
done
if [ "$status" -eq 0 ]; then
  echo "reproducible: commit $commit built twice gives identical files"
fi
exit "$status"
