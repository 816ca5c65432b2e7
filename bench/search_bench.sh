#!/usr/bin/env bash
# Name and zipcode searches on a full-size database: FIND on the most common surname
# with a FIND size limit of 20,000 bytes, and a zipcode search on the most populated
# zipcode with a split size of 5,000, both against a running samapid. Prints the time
# of each, their SAMAPI calls, and the ratio of the zipcode search's time to the time
# of reading its ZI file alone.
#
#   bench/search_bench.sh [BUILD_DIR] [DATA_DIR]
#
# DATA_DIR (default BUILD_DIR/bench-data, shared with the other benchmarks) keeps the
# generated licence files, the database and the ZI files between runs; delete it to
# rebuild them.
set -euo pipefail

if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build}"
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
BIN="$BUILD/bin"
DATA="${2:-$BUILD/bench-data}"
GEN="${GEN_ULS:-$ROOT/../shared/tools/gen_uls.py}"
for tool in samdb samapid search_bench; do
  [[ -x "$BIN/$tool" ]] || { echo "search_bench: $BIN/$tool not found; build first" >&2; exit 1; }
done

mkdir -p "$DATA"
if [[ ! -f "$DATA/uls/HD.dat" ]]; then
  echo "== generating full-size licence files (1,600,000 licences)"
  python3 "$GEN" --out "$DATA/uls"
fi
if [[ ! -f "$DATA/sam.db" ]]; then
  echo "== importing them with samdb"
  mkdir -p "$DATA/zip"
  "$BIN/samdb" import --uls "$DATA/uls" --db "$DATA/sam.db.new" --zip-dir "$DATA/zip/" --stats
  mv "$DATA/sam.db.new" "$DATA/sam.db"
fi

echo "== choosing the most common surname and the most populated zipcode"
read -r SURNAME ZIPCODE < <(python3 - "$DATA/sam.db" <<'PY'
import sqlite3, sys, collections
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
names = collections.Counter()
for (rec,) in db.execute("SELECT record FROM records WHERE country = 0"):
    last = bytes(rec[9:30]).split(b"\0", 1)[0]
    if last and b" " not in last:
        names[last] += 1
zipcode = db.execute("SELECT zip FROM records WHERE country = 0 AND length(zip) = 5 "
                     "GROUP BY zip ORDER BY count(*) DESC LIMIT 1").fetchone()[0]
print(names.most_common(1)[0][0].decode("latin-1"), zipcode)
PY
)
echo "surname $SURNAME, zipcode $ZIPCODE"

socket_in_use() { grep -q "@samapi\.$1\$" /proc/net/unix 2>/dev/null; }
ID=""
for _ in $(seq 1 50); do
  c=$((1000 + RANDOM % 30000))
  socket_in_use "$c" || { ID="$c"; break; }
done
[[ -n "$ID" ]] || { echo "search_bench: no free multiplex id" >&2; exit 1; }

"$BIN/samapid" --db "$DATA/sam.db" --id "$ID" 2>"$DATA/samapid-search.err" &
SAMAPID_PID=$!
trap 'kill "$SAMAPID_PID" 2>/dev/null; wait "$SAMAPID_PID" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do socket_in_use "$ID" && break; sleep 0.1; done
socket_in_use "$ID" || { echo "search_bench: samapid did not start" >&2; cat "$DATA/samapid-search.err" >&2; exit 1; }

echo "== searches (fastest of 3 runs each)"
"$BIN/search_bench" --id "$ID" --zip-dir "$DATA/zip" --surname "$SURNAME" --zipcode "$ZIPCODE" \
  --find-limit 20000 --split 5000 --repeat 3
