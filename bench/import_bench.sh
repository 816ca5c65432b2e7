#!/usr/bin/env bash
# Import benchmark: `samdb import` of generated FCC files (EN, HD, AM) of 400,000,
# 800,000 and 1,600,000 licences, with every index and the ZI.nn files, and `samdb
# update` of that database with a day's files, each against the sqlite3 shell's plain
# `.import` of the same three files into unindexed tables (ascii mode, "|" and LF),
# measured in the same run.
#
#   bench/import_bench.sh [BUILD_DIR] [LICENCES...]
#
# BUILD_DIR defaults to build (use a Release build); LICENCES to 400000 800000
# 1600000. The licence files are generated once into $BENCH_DATA (default
# BUILD_DIR/bench-data) by $GEN_ULS (default ../shared/tools/gen_uls.py beside the
# tree). SAMDB=path benchmarks another samdb binary (an older build, say).
# Prints, per size, the time, the peak resident memory (getrusage of the child, as
# /usr/bin/time reports it) and the ratio to the shell's .import, for import and
# update. Targets: ratio <= 0.5 for the import, peak memory <= 256 MiB for both.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
source "$src/bench/bench_lib.sh"
build="${1:-$src/build}"
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(400000 800000 1600000)
bench_init import_bench "$build" "${BENCH_DATA:-}" samdb
samdb="${SAMDB:-$BIN/samdb}"
[ -x "$samdb" ] || { echo "no $samdb" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 shell missing (scripts/setup.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing (scripts/setup.sh)" >&2; exit 1; }

# A day's changes: 20,000 licences whose USIs replace the first ones of every set.
daily="$DATA/daily"
if [[ ! -f "$daily/HD.dat" ]]; then
  python3 "${GEN_ULS:-$ROOT/../shared/tools/gen_uls.py}" --out "$daily" --count 20000 --seed 2 \
    >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/import-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cols() { local n=$1 s="c1"; for ((i = 2; i <= n; i++)); do s="$s,c$i"; done; echo "$s"; }
calc() { awk "BEGIN { print $1 }"; }
# timed OUT CMD...: runs CMD with its stderr in OUT.err; sets SECS and RSS_MIB.
timed() {
  local out="$1"
  shift
  /usr/bin/time -f '%e %M' -o "$out.time" "$@" 2>"$out.err" || {
    echo "failed: $* (see below)" >&2
    tail -5 "$out.err" >&2
    exit 1
  }
  read -r SECS rss_kib <"$out.time"
  RSS_MIB=$(calc "$rss_kib / 1024")
}

rows=()
for n in "${sizes[@]}"; do
  bench_uls_data "$n"
  # Warm the page cache so that no run pays for the first read of the files.
  cat "$ULS"/*.dat >/dev/null
  rm -f "$work/plain.db"
  cat >"$work/import.sql" <<SQL
CREATE TABLE en($(cols 30));
CREATE TABLE hd($(cols 59));
CREATE TABLE am($(cols 18));
.mode ascii
.separator "|" "\n"
.import $ULS/EN.dat en
.import $ULS/HD.dat hd
.import $ULS/AM.dat am
SQL
  echo "== $n licences: sqlite3 .import"
  timed "$work/sqlite" sqlite3 "$work/plain.db" ".read $work/import.sql"
  sq_s=$SECS sq_mib=$RSS_MIB
  read -r sq_hd < <(sqlite3 "$work/plain.db" "SELECT count(*) FROM hd;")
  rm -f "$work/plain.db"

  echo "== $n licences: samdb import"
  rm -rf "$work/sam.db" "$work/zi"
  mkdir -p "$work/zi"
  timed "$work/import" "$samdb" import --uls "$ULS" --db "$work/sam.db" --zip-dir "$work/zi" --stats
  im_s=$SECS im_mib=$RSS_MIB
  read -r our_hd active records < <(sqlite3 "$work/sam.db" \
    "SELECT (SELECT count(*) FROM uls_hd), (SELECT count(*) FROM uls_hd WHERE license_status='A'),
            (SELECT count(*) FROM records);" | tr '|' ' ')
  grep 'stats:' "$work/import.err" | sed 's/^/   /'

  echo "== $n licences: samdb update (20,000 licences of a day)"
  timed "$work/update" "$samdb" update "$daily" --db "$work/sam.db" --zip-dir "$work/zi" --stats
  up_s=$SECS up_mib=$RSS_MIB
  grep 'stats:' "$work/update.err" | sed 's/^/   /'
  [[ "$sq_hd" == "$our_hd" && "$active" == "$records" ]] ||
    echo "   counts differ: HD lines $sq_hd, kept $our_hd; active $active, records $records" >&2
  rows+=("$(printf '%-10s %8.2f %8.2f %6.3f %8.0f %8.2f %6.3f %8.0f %9s' "$n" "$sq_s" "$im_s" \
    "$(calc "$im_s / $sq_s")" "$im_mib" "$up_s" "$(calc "$up_s / $sq_s")" "$up_mib" "$records")")
done

printf '\n%-10s %8s | %8s %6s %8s | %8s %6s %8s | %9s\n' "" "sqlite3" "import" "" "" "update" "" "" ""
printf '%-10s %8s | %8s %6s %8s | %8s %6s %8s | %9s\n' licences "time s" "time s" ratio "RSS MiB" \
  "time s" ratio "RSS MiB" records
for r in "${rows[@]}"; do
  read -r a b c d e f g h i <<<"$r"
  printf '%-10s %8s | %8s %6s %8s | %8s %6s %8s | %9s\n' "$a" "$b" "$c" "$d" "$e" "$f" "$g" "$h" "$i"
done
echo "ratio = samdb time / sqlite3 .import time of the same files (import target <= 0.5);"
echo "RSS = peak resident memory of the samdb process (target <= 256 MiB)"
