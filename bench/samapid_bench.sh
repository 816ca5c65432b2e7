#!/usr/bin/env bash
# samapid on the full-size generated licence data: generates the FCC files (1.6 M
# licences), builds the database with `samdb import`, then runs samapid_bench, which
# prints function-4 calls/s through samapid, the bare socket round trip, their ratio
# and the service's resident memory.
#
#   bench/samapid_bench.sh [BUILD_DIR] [WORK_DIR]
# BUILD_DIR defaults to build-release (configured and built here when missing);
# WORK_DIR (default a fresh temporary directory, removed afterwards) keeps the data.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build-release}"
work="${2:-}"
if [ -z "$work" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
if [ ! -x "$build/bin/samapid_bench" ] || [ ! -x "$build/bin/samdb" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target samapid samdb samapid_bench -j 4
fi
if [ ! -f "$work/uls/EN.dat" ]; then
  echo "generating full-size licence files in $work/uls ..."
  python3 "${GEN_ULS:-$src/../shared/tools/gen_uls.py}" --out "$work/uls"
fi
if [ ! -f "$work/sam.db" ]; then
  mkdir -p "$work/zi"
  "$build/bin/samdb" import --uls "$work/uls" --db "$work/sam.db" --zip-dir "$work/zi"
fi
"$build/bin/samapid_bench" --db "$work/sam.db" --samapid "$build/bin/samapid"
