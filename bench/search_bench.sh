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

source "$(dirname "$0")/bench_lib.sh"
bench_init search_bench "${1:-}" "${2:-}" samdb samapid search_bench
bench_full_data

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

bench_start_samapid "$DATA/samapid-search.err"
trap bench_stop_samapid EXIT

echo "== searches (fastest of 3 runs each)"
"$BIN/search_bench" --id "$ID" --zip-dir "$DATA/zip" --surname "$SURNAME" --zipcode "$ZIPCODE" \
  --find-limit 20000 --split 5000 --repeat 3
