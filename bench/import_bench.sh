#!/usr/bin/env bash
# Import benchmark: `samdb import` of generated full-scale FCC files (EN, HD, AM) with
# every index and the ZI.nn files, against the sqlite3 shell's plain `.import` of the
# same three files into unindexed tables (ascii mode, "|" and LF), in one run.
#
#   bench/import_bench.sh [BUILD_DIR] [LICENCES]
#
# BUILD_DIR defaults to build (use a Release build); LICENCES to 1600000. The data
# generator is found at $GEN_ULS, default ../shared/tools/gen_uls.py beside the tree.
# Prints both times, their ratio (target <= 1.0), the record counts of both and the
# peak resident memory of samdb (target under 1 GiB).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build}"
count="${2:-1600000}"
gen="${GEN_ULS:-$src/../shared/tools/gen_uls.py}"
samdb="$build/bin/samdb"
[ -x "$samdb" ] || { echo "no $samdb: build first" >&2; exit 1; }
[ -f "$gen" ] || { echo "no generator at $gen (set GEN_ULS)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 shell missing" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/import-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
echo "generating $count licences in $work ..."
python3 "$gen" --out "$work/uls" --count "$count" >/dev/null

now() { date +%s.%N; }
cols() { local n=$1 s="c1"; for ((i = 2; i <= n; i++)); do s="$s,c$i"; done; echo "$s"; }

# Warm the page cache so that neither run pays for the first read of the files.
cat "$work"/uls/*.dat >/dev/null

t0=$(now)
sqlite3 "$work/plain.db" 2>"$work/sqlite.err" <<SQL
CREATE TABLE en($(cols 30));
CREATE TABLE hd($(cols 59));
CREATE TABLE am($(cols 18));
.mode ascii
.separator "|" "\n"
.import $work/uls/EN.dat en
.import $work/uls/HD.dat hd
.import $work/uls/AM.dat am
SQL
t1=$(now)
read -r sq_en sq_hd sq_am < <(sqlite3 "$work/plain.db" \
  "SELECT (SELECT count(*) FROM en), (SELECT count(*) FROM hd), (SELECT count(*) FROM am);" | tr '|' ' ')

mkdir -p "$work/zi"
t2=$(now)
"$samdb" import --uls "$work/uls" --db "$work/sam.db" --zip-dir "$work/zi" --stats 2>"$work/samdb.err"
t3=$(now)
read -r our_en our_hd our_am active records < <(sqlite3 "$work/sam.db" \
  "SELECT (SELECT count(*) FROM uls_en), (SELECT count(*) FROM uls_hd), (SELECT count(*) FROM uls_am),
          (SELECT count(*) FROM uls_hd WHERE license_status='A'), (SELECT count(*) FROM records);" | tr '|' ' ')
rss_kib=$(sed -n 's/.*peak RSS \([0-9]*\) KiB.*/\1/p' "$work/samdb.err")
bad=$(grep -c ':[0-9]*: ' "$work/samdb.err" || true)

calc() { awk "BEGIN { print $1 }"; }
sqlite_s=$(calc "$t1 - $t0")
samdb_s=$(calc "$t3 - $t2")
ratio=$(calc "$samdb_s / $sqlite_s")
printf '\n%-34s %10s %10s\n' "" "sqlite3" "samdb"
printf '%-34s %10.2f %10.2f\n' "time (s)" "$sqlite_s" "$samdb_s"
printf '%-34s %10s %10s\n' "EN rows (sqlite: lines)" "$sq_en" "$our_en"
printf '%-34s %10s %10s\n' "HD rows" "$sq_hd" "$our_hd"
printf '%-34s %10s %10s\n' "AM rows" "$sq_am" "$our_am"
printf '%-34s %10s %10s\n' "SAM records (active licences)" "-" "$records"
printf '%-34s %10s %10s\n' "bad lines reported" "-" "$bad"
printf '%-34s %10s %10.0f\n' "samdb peak RSS (MiB)" "-" "$(calc "${rss_kib:-0} / 1024")"
printf '\nratio samdb / sqlite3 .import = %.3f (target <= 1.0)\n' "$ratio"
printf 'licences generated %s; kept by samdb: EN %s HD %s AM %s; active %s = records %s\n' \
  "$count" "$our_en" "$our_hd" "$our_am" "$active" "$records"
tail -2 "$work/samdb.err"
