#!/usr/bin/env bash
# Answers the bundled sample batch: builds a small database from the sample licence
# files, starts samapid for it, runs calldesk on sample/bbs/CALLQS.IN in a fresh run
# directory (sample/run/), stops samapid, and prints CALLQS.OUT and CALLDESK.LOG.
#
#   scripts/run_sample.sh [BUILD_DIR]      (default: build)
set -euo pipefail

usage() {
  echo "usage: $0 [BUILD_DIR]" >&2
  echo "  Runs calldesk on the sample batch with the binaries of BUILD_DIR/bin." >&2
}

if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
  usage
  exit 0
fi

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build}"
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
BIN="$BUILD/bin"
for tool in samdb samapid calldesk; do
  if [[ ! -x "$BIN/$tool" ]]; then
    echo "run_sample: $BIN/$tool not found; build first (make build)" >&2
    exit 1
  fi
done

SAMPLE="$ROOT/sample"
RUN="$SAMPLE/run"
rm -rf "$RUN"
mkdir -p "$RUN"
cp -R "$SAMPLE/bbs/." "$RUN/"

echo "== building the sample database"
"$BIN/samdb" import --uls "$SAMPLE/uls" --ised "$SAMPLE/ised/amateur_delim.txt" \
  --counties "$SAMPLE/counties/US.txt" --db "$RUN/sam.db" --zip-dir "$RUN/"

# A multiplex id whose socket nobody listens on.
socket_in_use() { grep -q "@samapi\.$1\$" /proc/net/unix 2>/dev/null; }
ID=""
for _ in $(seq 1 50); do
  candidate=$((1000 + RANDOM % 30000))
  if ! socket_in_use "$candidate"; then
    ID="$candidate"
    break
  fi
done
if [[ -z "$ID" ]]; then
  echo "run_sample: found no free multiplex id" >&2
  exit 1
fi

echo "== starting samapid on id $ID"
"$BIN/samapid" --db "$RUN/sam.db" --id "$ID" 2>"$RUN/samapid.err" &
SAMAPID_PID=$!
stop_samapid() {
  if [[ -n "${SAMAPID_PID:-}" ]] && kill -0 "$SAMAPID_PID" 2>/dev/null; then
    kill "$SAMAPID_PID"
    wait "$SAMAPID_PID" 2>/dev/null || true
  fi
  SAMAPID_PID=""
}
trap stop_samapid EXIT

for _ in $(seq 1 100); do
  socket_in_use "$ID" && break
  if ! kill -0 "$SAMAPID_PID" 2>/dev/null; then
    echo "run_sample: samapid ended early:" >&2
    cat "$RUN/samapid.err" >&2
    exit 1
  fi
  sleep 0.1
done
if ! socket_in_use "$ID"; then
  echo "run_sample: samapid did not start listening" >&2
  exit 1
fi

echo "== running calldesk in $RUN"
(cd "$RUN" && SAMAPI="$ID" "$BIN/calldesk" </dev/null)
stop_samapid

echo
echo "== CALLQS.OUT"
cat "$RUN/CALLQS.OUT"
echo
echo "== CALLDESK.LOG"
cat "$RUN/CALLDESK.LOG"
