#!/usr/bin/env bash
# Runs every benchmark on a Release build. The full-size licence data is generated
# once into BUILD_DIR/bench-data and shared by the benchmarks that need it.
#
#   scripts/run_benchmarks.sh [BUILD_DIR]
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build}"
data="$build/bench-data"
mkdir -p "$data"

echo "== intake: 100,000 messages taken in and logged, against cat"
"$build/bin/intake_bench"
echo
echo "== samdb import against the sqlite3 shell's .import"
bench/import_bench.sh "$build"
echo
echo "== samapid: function 4 against a bare socket round trip"
bench/samapid_bench.sh "$build" "$data"
echo
echo "== callsign batches of 1,000 and 10,000 messages"
bench/callsign_bench.sh "$build" "$data"
echo
echo "== FIND and zipcode searches"
bench/search_bench.sh "$build" "$data"
echo
echo "== samhttpd: one keep-alive client against a bare SQLite lookup"
scripts/bench_httpd.sh "$build" "$data"
