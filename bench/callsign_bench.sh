#!/usr/bin/env bash
# Callsign requests on a full-size database: batches of 1,000 and 10,000 messages
# (subject requests and 24-line text lists, alternating) answered by `calldesk` on
# both SAMAPI paths, the embedded reader (SAMDB) and samapid (SAMAPI). Prints, side
# by side: messages per second, SAMAPI calls per message and per second, the time
# per message of 10,000 against 1,000 messages (flat = 1.00); the time per SAMAPI
# call inside the embedded batch against a bare prepared SQLite lookup by callsign
# (callsign_call_bench); and one-message runs, process start to exit, on both paths.
#
#   bench/callsign_bench.sh [BUILD_DIR] [DATA_DIR]
#
# DATA_DIR (default BUILD_DIR/bench-data) keeps the generated licence files and the
# database between runs; delete it to rebuild them. SAMAPI calls are counted by
# running each batch a second time through samapid under strace (one sendto per
# call; both paths make the same calls); without strace that figure is left out.
set -euo pipefail

if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

source "$(dirname "$0")/bench_lib.sh"
bench_init callsign_bench "${1:-}" "${2:-}" samdb samapid calldesk callsign_call_bench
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

# The environment of each path.
path_env() {
  case "$1" in
    embedded) echo "SAMDB=$DATA/sam.db" ;;
    samapid) echo "SAMAPI=$ID" ;;
  esac
}

declare -A SECS CALLS
SIZES=(1000 10000)
PATHS=(embedded samapid)
for n in "${SIZES[@]}"; do
  batch="$WORK/batch-$n.in"
  python3 "$ROOT/bench/callsign_bench_batch.py" --hd "$DATA/uls/HD.dat" --count "$n" --out "$batch"
  for p in "${PATHS[@]}"; do
    prepare "$WORK/run" "$batch"
    t0=$(now)
    (cd "$WORK/run" && env -u SAMDB -u SAMAPI "$(path_env "$p")" "$BIN/calldesk" </dev/null >/dev/null)
    t1=$(now)
    SECS[$p,$n]=$(echo "$t1 - $t0" | bc -l)
    [[ ! -f "$WORK/run/ERROR.LOG" ]] || { echo "callsign_bench: calldesk failed:" >&2; cat "$WORK/run/ERROR.LOG" >&2; exit 1; }
    [[ ! -f "$WORK/run/CALLQS.IN" ]] || { echo "callsign_bench: $p left CALLQS.IN" >&2; exit 1; }
    cp "$WORK/run/CALLQS.OUT" "$WORK/out-$p-$n"
    echo "$p, batch of $n messages: ${SECS[$p,$n]} s"
  done
  # Both paths answer byte for byte alike but for the minute of split stamps.
  if ! cmp -s <(sed -E 's/#[0-9]{6} [0-9]{4}/#STAMP/' "$WORK/out-embedded-$n") \
              <(sed -E 's/#[0-9]{6} [0-9]{4}/#STAMP/' "$WORK/out-samapid-$n"); then
    echo "callsign_bench: the two paths gave different replies for $n messages" >&2
    exit 1
  fi
  CALLS[$n]=""
  if command -v strace >/dev/null; then
    prepare "$WORK/run" "$batch"
    (cd "$WORK/run" && env -u SAMDB SAMAPI="$ID" strace -f -qq --seccomp-bpf -e trace=sendto \
      -o "$WORK/trace" "$BIN/calldesk" </dev/null >/dev/null)
    CALLS[$n]=$(grep -c 'sendto(' "$WORK/trace" || true)
  fi
done

echo
printf '%-10s %-10s %10s %12s %12s %16s\n' path messages seconds messages/s ms/message "SAMAPI calls/s"
for p in "${PATHS[@]}"; do
  for n in "${SIZES[@]}"; do
    s=${SECS[$p,$n]}
    rate=$(echo "$n / $s" | bc -l)
    per=$(echo "1000 * $s / $n" | bc -l)
    if [[ -n "${CALLS[$n]}" ]]; then calls=$(printf '%.0f' "$(echo "${CALLS[$n]} / $s" | bc -l)"); else calls="n/a"; fi
    printf '%-10s %-10s %10.2f %12.1f %12.3f %16s\n' "$p" "$n" "$s" "$rate" "$per" "$calls"
  done
done
[[ -z "${CALLS[10000]}" ]] ||
  echo "SAMAPI calls per message (both paths): $(echo "${CALLS[10000]} / 10000" | bc -l | xargs printf '%.1f')"
for p in "${PATHS[@]}"; do
  ratio=$(echo "(${SECS[$p,10000]} / 10000) / (${SECS[$p,1000]} / 1000)" | bc -l)
  printf '%s: time per message, 10,000 vs 1,000 messages: %.2f (flat = 1.00)\n' "$p" "$ratio"
done
printf 'embedded vs samapid, messages/s at 10,000: %.2f\n' \
  "$(echo "${SECS[samapid,10000]} / ${SECS[embedded,10000]}" | bc -l)"

echo
echo "== SAMAPI calls inside the embedded batch of 10,000 against bare SQLite lookups"
prepare "$WORK/run" "$WORK/batch-10000.in"
"$BIN/callsign_call_bench" --db "$DATA/sam.db" --dir "$WORK/run"

echo
echo "== one message, process start to exit"
prepare "$WORK/one" "$WORK/batch-1000.in"
# The first message of the batch: a callsign in the subject.
awk '{ print } /^\/EX\r?$/ { exit }' "$WORK/batch-1000.in" >"$WORK/one-message.in"
python3 "$ROOT/bench/callsign_bench_startup.py" --calldesk "$BIN/calldesk" --dir "$WORK/one" \
  --message "$WORK/one-message.in" --db "$DATA/sam.db" --id "$ID"
