#!/usr/bin/env bash
# Builds the Debian package in a build directory, unpacks it into a scratch directory
# and checks that it holds what a sysop needs and that each program runs from it.
#
#   scripts/check_package.sh [BUILD_DIR]      (default: build)
set -euo pipefail

if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
  echo "usage: $0 [BUILD_DIR]" >&2
  echo "  Builds BUILD_DIR, runs cpack -G DEB there and checks the package." >&2
  exit 0
fi

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build}"
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
fail() {
  echo "check_package: FAILED: $*" >&2
  exit 1
}

if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
echo "== building $BUILD"
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}"

OUT="$BUILD/package"
rm -rf "$OUT"
mkdir -p "$OUT"
echo "== cpack -G DEB"
(cd "$BUILD" && cpack -G DEB -B "$OUT") || fail "cpack"
shopt -s nullglob
debs=("$OUT"/*.deb)
shopt -u nullglob
[[ ${#debs[@]} -eq 1 ]] || fail "expected one .deb in $OUT, found ${#debs[@]}"
DEB="${debs[0]}"
echo "== $(basename "$DEB")"
dpkg-deb --info "$DEB"

X="$(mktemp -d)"
trap 'rm -rf "$X"' EXIT
dpkg-deb -x "$DEB" "$X/root" || fail "dpkg-deb -x"
dpkg-deb -e "$DEB" "$X/control" || fail "dpkg-deb -e"

[[ "$(dpkg-deb -f "$DEB" Package)" == calldesk ]] || fail "package name"
for script in postinst prerm postrm; do
  [[ -x "$X/control/$script" ]] || fail "maintainer script $script missing"
  sh -n "$X/control/$script" || fail "maintainer script $script does not parse"
done
grep -qx /etc/calldesk/calldesk-fbb.conf "$X/control/conffiles" || fail "conffiles"

need() { [[ -e "$X/root$1" ]] || fail "the package lacks $1"; }
for prog in calldesk calldesk-fbb samapid samdb; do
  need "/usr/bin/$prog"
  need "/usr/share/man/man1/$prog.1.gz"
  gzip -t "$X/root/usr/share/man/man1/$prog.1.gz" || fail "man page $prog.1.gz"
  if ! out="$("$X/root/usr/bin/$prog" --help 2>&1)"; then
    echo "$out" >&2
    fail "$prog --help does not exit 0 from the unpacked package"
  fi
  [[ -n "$out" ]] || fail "$prog --help printed nothing"
  echo "   $prog --help: ok"
done
"$X/root/usr/bin/samdb" wp-from-fbb --help >/dev/null || fail "samdb wp-from-fbb --help"
# verify_units PROGRAM SERVICE OTHER: systemd-analyze on a service unit and the unit
# beside it. The service names /usr/bin/PROGRAM: it is checked against the unpacked copy.
verify_units() {
  command -v systemd-analyze >/dev/null || return 0
  mkdir -p "$X/units"
  sed "s#/usr/bin/$1#$X/root/usr/bin/$1#" "$X/root/lib/systemd/system/$2" >"$X/units/$2"
  cp "$X/root/lib/systemd/system/$3" "$X/units/$3"
  systemd-analyze verify "$X/units/$3" "$X/units/$2" 2>&1 | grep -v -e "^$" || true
}
if [[ -f "$ROOT/packaging/samapid.service" ]]; then
  need /lib/systemd/system/samapid.service
  need /lib/systemd/system/samapid.socket
  # systemd holds the service's name: the socket unit must bind the default id's
  # name, and the service must need it.
  grep -qx "ListenStream=@samapi.153" "$X/root/lib/systemd/system/samapid.socket" ||
    fail "samapid.socket does not listen on @samapi.153"
  grep -qx "Requires=samapid.socket" "$X/root/lib/systemd/system/samapid.service" ||
    fail "samapid.service does not require samapid.socket"
  verify_units samapid samapid.service samapid.socket
fi
# The daily licence data update and its timer.
need /lib/systemd/system/samdb-sync.service
need /lib/systemd/system/samdb-sync.timer
"$X/root/usr/bin/samdb" sync --help >/dev/null || fail "samdb sync --help"
verify_units samdb samdb-sync.service samdb-sync.timer
need /etc/default/samapid
need /etc/calldesk/calldesk-fbb.conf
for f in ERROR.DOC sysop.md examples/CALLDESK.CFG examples/MSGCUT.CFG examples/CALLDESK.TRL \
  examples/ROTATE.TRL examples/CALLDESK.REP examples/calldesk-fbb.conf; do
  need "/usr/share/doc/calldesk/$f"
done
echo "== contents"
dpkg-deb --contents "$DEB" | awk '{print "   " $NF}'
echo "== package check passed: $DEB"
