#!/usr/bin/env bash
# samapid on the full-size generated licence data (1.6 M licences, built once with
# `samdb import` and kept), then samapid_bench, which prints function-4 calls/s
# through samapid, the bare socket round trip, their ratio and the service's
# resident memory.
#
#   bench/samapid_bench.sh [BUILD_DIR] [DATA_DIR]
#
# BUILD_DIR defaults to build (use a Release build); DATA_DIR to BUILD_DIR/bench-data,
# shared with the other benchmarks.
set -euo pipefail
if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
source "$(dirname "$0")/bench_lib.sh"
bench_init samapid_bench "${1:-}" "${2:-}" samdb samapid samapid_bench
bench_full_data
"$BIN/samapid_bench" --db "$DATA/sam.db" --samapid "$BIN/samapid"
