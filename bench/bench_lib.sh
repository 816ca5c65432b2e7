# Shared by the bench scripts (sourced, not run): the build's binaries, the full-size
# licence data kept between runs, and a samapid on a free multiplex id.

# bench_init NAME BUILD_DIR DATA_DIR TOOL...: sets ROOT, BUILD, BIN, DATA and checks
# that the tools are built.
bench_init() {
  BENCH_NAME="$1"
  ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  BUILD="${2:-build}"
  [[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
  BIN="$BUILD/bin"
  DATA="${3:-$BUILD/bench-data}"
  shift 3
  local tool
  for tool in "$@"; do
    [[ -x "$BIN/$tool" ]] || { echo "$BENCH_NAME: $BIN/$tool not found; build first" >&2; exit 1; }
  done
  mkdir -p "$DATA"
}

# bench_full_data: DATA/uls (1,600,000 generated licences) and DATA/sam.db with the
# ZI files in DATA/zip, made once and kept.
bench_full_data() {
  local gen="${GEN_ULS:-$ROOT/../shared/tools/gen_uls.py}"
  if [[ ! -f "$DATA/uls/HD.dat" ]]; then
    echo "== generating full-size licence files (1,600,000 licences)"
    python3 "$gen" --out "$DATA/uls"
  fi
  if [[ ! -f "$DATA/sam.db" ]]; then
    echo "== importing them with samdb"
    mkdir -p "$DATA/zip"
    "$BIN/samdb" import --uls "$DATA/uls" --db "$DATA/sam.db.new" --zip-dir "$DATA/zip/" --stats
    mv "$DATA/sam.db.new" "$DATA/sam.db"
  fi
}

# bench_uls_data COUNT: generated licence files of COUNT licences, made once and kept
# (1,600,000 shares DATA/uls with bench_full_data); sets ULS to their directory.
bench_uls_data() {
  local gen="${GEN_ULS:-$ROOT/../shared/tools/gen_uls.py}"
  ULS="$DATA/uls-$1"
  [[ "$1" != 1600000 ]] || ULS="$DATA/uls"
  if [[ ! -f "$ULS/HD.dat" ]]; then
    echo "== generating $1 licences into $ULS"
    python3 "$gen" --out "$ULS" --count "$1" >/dev/null
  fi
}

bench_socket_in_use() { grep -q "@samapi\.$1\$" /proc/net/unix 2>/dev/null; }

# bench_start_samapid ERR_FILE: serves DATA/sam.db on a free id; sets ID and
# SAMAPID_PID. The caller's EXIT trap must call bench_stop_samapid.
bench_start_samapid() {
  local err="$1" c
  ID=""
  for _ in $(seq 1 50); do
    c=$((1000 + RANDOM % 30000))
    ((c % 256 != 0)) || continue
    bench_socket_in_use "$c" || { ID="$c"; break; }
  done
  [[ -n "$ID" ]] || { echo "$BENCH_NAME: no free multiplex id" >&2; exit 1; }
  "$BIN/samapid" --db "$DATA/sam.db" --id "$ID" 2>"$err" &
  SAMAPID_PID=$!
  for _ in $(seq 1 100); do bench_socket_in_use "$ID" && break; sleep 0.1; done
  bench_socket_in_use "$ID" || {
    echo "$BENCH_NAME: samapid did not start" >&2
    cat "$err" >&2
    exit 1
  }
}

bench_stop_samapid() {
  [[ -n "${SAMAPID_PID:-}" ]] || return 0
  kill "$SAMAPID_PID" 2>/dev/null
  wait "$SAMAPID_PID" 2>/dev/null || true
}
