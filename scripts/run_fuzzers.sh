#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang into build-fuzz (the whole tree
# instrumented, with AddressSanitizer and UndefinedBehaviorSanitizer) and runs every
# build-fuzz/bin/*_fuzz for FUZZ_SECONDS seconds each (default 60). Corpora grow in
# build-fuzz/corpus/<name>, seeded from fuzz/corpus/<name> when that exists; a crash
# leaves its input in build-fuzz/artifacts/ and fails the script. FUZZERS names some
# of them (without _fuzz) to run those alone.
#
#   FUZZ_SECONDS=60 JOBS=4 FUZZERS="licence cty archive journal" scripts/run_fuzzers.sh
set -euo pipefail

if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build-fuzz"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
JOBS="${JOBS:-$(nproc)}"
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"

command -v clang++ >/dev/null || { echo "run_fuzzers: clang++ is missing (Debian package clang)" >&2; exit 1; }

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCALLDESK_FUZZ=ON -DCALLDESK_BENCH=OFF \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" >/dev/null

# Every target whose name ends in _fuzz, whoever added it.
mapfile -t targets < <(ninja -C "$BUILD" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): phony$/\1/p' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run_fuzzers: no *_fuzz targets found" >&2
  exit 1
fi
echo "Building ${targets[*]}"
cmake --build "$BUILD" --target "${targets[@]}" -j "$JOBS"

mkdir -p "$BUILD/artifacts"
failed=()
for bin in "$BUILD"/bin/*_fuzz; do
  [ -x "$bin" ] || continue
  name="$(basename "$bin")"
  if [ -n "${FUZZERS:-}" ] && [[ " $FUZZERS " != *" ${name%_fuzz} "* ]]; then continue; fi
  corpus="$BUILD/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$ROOT/fuzz/corpus/$name" ] && seeds+=("$ROOT/fuzz/corpus/$name")
  echo "== $name for ${SECONDS_EACH}s"
  # The harnesses work in their own temporary directories; run from a scratch one so
  # that nothing lands in the tree.
  scratch="$(mktemp -d)"
  if (cd "$scratch" && TMPDIR="$scratch" ASAN_OPTIONS=detect_leaks=0 \
        "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
        -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$name-" \
        "$corpus" "${seeds[@]}" 2>"$BUILD/$name.log"); then
    grep -E '^stat::number_of_executed_units|^Done' "$BUILD/$name.log" | tail -2 || true
  else
    echo "run_fuzzers: $name failed; see $BUILD/$name.log and $BUILD/artifacts/" >&2
    tail -30 "$BUILD/$name.log" >&2
    failed+=("$name")
  fi
  rm -rf "$scratch"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "run_fuzzers: failures in ${failed[*]}" >&2
  exit 1
fi
echo "All fuzzers ran ${SECONDS_EACH}s without a failure."
