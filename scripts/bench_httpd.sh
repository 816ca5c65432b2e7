#!/usr/bin/env bash
# samhttpd on the full-size generated licence data (1.6 M licences, built once with
# `samdb import` and kept): one keep-alive client (wrk, one thread, one connection)
# asking the callook JSON of one callsign, against a bare prepared SQLite lookup of the
# same callsign. Prints lookups/s, the latency percentiles, the ratio, and samhttpd's
# resident memory (its own, and the database pages mapped beside it).
#
#   scripts/bench_httpd.sh [BUILD_DIR] [DATA_DIR] [CALL]
#
# BUILD_DIR defaults to build (use a Release build); DATA_DIR to BUILD_DIR/bench-data,
# shared with the other benchmarks; CALL to a callsign of the generated data.
set -euo pipefail
if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
source "$(dirname "$0")/../bench/bench_lib.sh"
bench_init bench_httpd "${1:-}" "${2:-}" samdb samhttpd bare_lookup_bench
command -v wrk >/dev/null ||
  { echo "bench_httpd: wrk is not installed (apt-get install wrk)" >&2; exit 1; }
bench_full_data
DURATION="${BENCH_SECONDS:-10}"
# A callsign from the middle of the records, unless one is given.
pick="SELECT callsign FROM records WHERE country = 0 ORDER BY number LIMIT 1 OFFSET 800000"
CALL="${3:-$(sqlite3 "$DATA/sam.db" "$pick" 2>/dev/null || true)}"
[[ -n "$CALL" ]] || { echo "bench_httpd: no callsign to ask (give one)" >&2; exit 1; }

RUN="$(mktemp -d)"
HTTPD_PID=""
cleanup() {
  if [[ -n "$HTTPD_PID" ]]; then
    kill "$HTTPD_PID" 2>/dev/null
    wait "$HTTPD_PID" 2>/dev/null || true
  fi
  rm -rf "$RUN"
}
trap cleanup EXIT
# The limit per client would stop one client at 20 a second: lifted for the bench.
"$BIN/samhttpd" --db "$DATA/sam.db" --listen 127.0.0.1:0 --port-file "$RUN/port" \
  --rate 1e9 --burst 1e9 2>"$RUN/err" &
HTTPD_PID=$!
for _ in $(seq 1 100); do [[ -s "$RUN/port" ]] && break; sleep 0.1; done
[[ -s "$RUN/port" ]] ||
  { echo "bench_httpd: samhttpd did not start" >&2; cat "$RUN/err" >&2; exit 1; }
URL="http://127.0.0.1:$(cat "$RUN/port")/$CALL/json"
curl -sf "$URL" | grep -q '"status":"VALID"' ||
  { echo "bench_httpd: $CALL is not VALID" >&2; exit 1; }

echo "== one keep-alive client, $DURATION s, GET /$CALL/json"
wrk -t1 -c1 -d"${DURATION}s" --latency "$URL" >"$RUN/wrk"
rps=$(awk '/^Requests\/sec:/ {print $2}' "$RUN/wrk")
# wrk writes 1.23ms, 456.00us or 1.2s.
ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) print v / 1000; else if (v ~ /ms$/) print v + 0; else print v * 1000 }'
}
p50=$(ms "$(awk '$1 == "50%" {print $2}' "$RUN/wrk")")
p99=$(ms "$(awk '$1 == "99%" {print $2}' "$RUN/wrk")")
bare=$("$BIN/bare_lookup_bench" --db "$DATA/sam.db" --call "$CALL" --seconds 3 |
  awk '{print $3}')
rss_anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$HTTPD_PID/status")
rss_file=$(awk '/^RssFile:/ {print $2}' "/proc/$HTTPD_PID/status")
awk -v rps="$rps" -v p50="$p50" -v p99="$p99" -v bare="$bare" -v anon="$rss_anon" \
  -v file="$rss_file" 'BEGIN {
  printf "samhttpd lookups/s          %.0f (target at least 10000)\n", rps
  printf "latency p50 / p99           %.3f ms / %.3f ms (target p99 under 2 ms)\n", p50, p99
  printf "bare SQLite lookups/s       %.0f\n", bare
  printf "samhttpd / bare             %.4f (a lookup costs %.1f bare lookups)\n",
    rps / bare, bare / rps
  printf "resident memory             %.1f MiB own (RssAnon; target under 16 MiB)\n", anon / 1024
  printf "                            %.1f MiB of mapped files and libraries (RssFile)\n",
    file / 1024
}'
