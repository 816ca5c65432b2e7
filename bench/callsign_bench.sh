#!/usr/bin/env bash
# Callsign requests against samapid on a full-size database: batches of 1,000 and
# 10,000 messages (subject requests and 24-line text lists, alternating) answered by
# `calldesk`. Prints messages per second, SAMAPI calls per second and the time per
# message of both batches, whose ratio should stay near 1.
#
#   bench/callsign_bench.sh [BUILD_DIR] [DATA_DIR]
#
# DATA_DIR (default BUILD_DIR/bench-data) keeps the generated licence files and the
# database between runs; delete it to rebuild them. SAMAPI calls are counted by
# running each batch a second time under strace (one sendto per call); without
# strace that figure is left out.
set -euo pipefail

if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

source "$(dirname "$0")/bench_lib.sh"
bench_init callsign_bench "${1:-}" "${2:-}" samdb samapid calldesk
bench_full_data
bench_start_samapid "$DATA/samapid.err"
trap bench_stop_samapid EXIT

WORK="$(mktemp -d "${TMPDIR:-/tmp}/callsign-bench.XXXXXX")"
trap 'bench_stop_samapid; rm -rf "$WORK"' EXIT

# A run directory holding the batch and the BBS files of a typical set-up.
prepare() {
  local dir="$1" batch="$2"
  rm -rf "$dir"
  mkdir -p "$dir/WP"
  printf 'N0BBSX\r\nCALLQS\r\n \r\nWP\\\r\n \r\n2000\r\n5000\r\n' >"$dir/CALLDESK.CFG"
  printf 'LOCAL 3000\r\n' >"$dir/MSGCUT.CFG"
  printf 'Send I for help\r\n' >"$dir/CALLDESK.TRL"
  printf '2   \r\n73 de N0BBSX\r\nGood DX\r\n' >"$dir/ROTATE.TRL"
  cp "$batch" "$dir/CALLQS.IN"
}

now() { date +%s.%N; }

declare -A SECS CALLS
SIZES=(1000 10000)
for n in "${SIZES[@]}"; do
  batch="$WORK/batch-$n.in"
  python3 "$ROOT/bench/callsign_bench_batch.py" --hd "$DATA/uls/HD.dat" --count "$n" --out "$batch"
  prepare "$WORK/run" "$batch"
  t0=$(now)
  (cd "$WORK/run" && SAMAPI="$ID" "$BIN/calldesk" </dev/null >/dev/null)
  t1=$(now)
  SECS[$n]=$(echo "$t1 - $t0" | bc -l)
  [[ ! -f "$WORK/run/ERROR.LOG" ]] || { echo "callsign_bench: calldesk failed:" >&2; cat "$WORK/run/ERROR.LOG" >&2; exit 1; }
  CALLS[$n]=""
  if command -v strace >/dev/null; then
    prepare "$WORK/run" "$batch"
    (cd "$WORK/run" && SAMAPI="$ID" strace -f -qq --seccomp-bpf -e trace=sendto -o "$WORK/trace" \
      "$BIN/calldesk" </dev/null >/dev/null)
    CALLS[$n]=$(grep -c 'sendto(' "$WORK/trace" || true)
  fi
  echo "batch of $n messages: ${SECS[$n]} s"
done

echo
printf '%-10s %12s %14s %14s %16s\n' messages seconds messages/s ms/message "SAMAPI calls/s"
for n in "${SIZES[@]}"; do
  s=${SECS[$n]}
  rate=$(echo "$n / $s" | bc -l)
  per=$(echo "1000 * $s / $n" | bc -l)
  if [[ -n "${CALLS[$n]}" ]]; then calls=$(echo "${CALLS[$n]} / $s" | bc -l); else calls="n/a"; fi
  printf '%-10s %12.2f %14.1f %14.3f %16s\n' "$n" "$s" "$rate" "$per" \
    "$( [[ $calls == n/a ]] && echo n/a || printf '%.0f' "$calls")"
done
[[ -z "${CALLS[1000]}" ]] || echo "SAMAPI calls per message: $(echo "${CALLS[10000]} / 10000" | bc -l | xargs printf '%.1f')"
ratio=$(echo "(${SECS[10000]} / 10000) / (${SECS[1000]} / 1000)" | bc -l)
printf 'time per message, 10,000 vs 1,000 messages: %.2f (flat = 1.00)\n' "$ratio"
