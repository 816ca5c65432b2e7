#!/usr/bin/env bash
# Answers the bundled sample batch: builds a small database from the sample licence
# files, runs calldesk on sample/bbs/CALLQS.IN in a fresh run directory (sample/run/)
# reading that database itself (SAMDB; no service to start), and prints CALLQS.OUT
# and CALLDESK.LOG.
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
for tool in samdb calldesk; do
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

echo "== running calldesk in $RUN"
(cd "$RUN" && SAMDB="$RUN/sam.db" "$BIN/calldesk" </dev/null)

echo
echo "== CALLQS.OUT"
cat "$RUN/CALLQS.OUT"
echo
echo "== CALLDESK.LOG"
cat "$RUN/CALLDESK.LOG"
