#!/usr/bin/env bash
# Builds the Debian package in a build directory, unpacks it into a scratch directory
# and checks that it holds what a sysop needs and that each program runs from it, that
# its copyright file and changelog are made from LICENSE, the version and the
# maintainer (the same bytes for the same date), that its maintainer scripts handle the
# units as debhelper does, and that lintian finds no error or warning in it.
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
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
export LC_ALL=C

# The changelog is dated from SOURCE_DATE_EPOCH when it is set: a build with a fixed
# one must write that date, and a second build the same bytes without touching them.
echo "== copyright file and changelog for SOURCE_DATE_EPOCH=1700000000"
DOCS="$BUILD/packaging/debian-docs"
SOURCE_DATE_EPOCH=1700000000 cmake --build "$BUILD" --target calldesk_package_docs >/dev/null ||
  fail "building calldesk_package_docs"
[[ -f "$DOCS/changelog.Debian.gz" && -f "$DOCS/copyright" ]] || fail "no changelog or copyright in $DOCS"
want_date="$(date -u -R -d @1700000000)"
zcat "$DOCS/changelog.Debian.gz" | tail -n 1 | grep -q -F -e "  $want_date" ||
  fail "the changelog is not dated $want_date: $(zcat "$DOCS/changelog.Debian.gz" | tail -n 1)"
first="$(cksum "$DOCS/changelog.Debian.gz" "$DOCS/copyright"; stat -c %Y "$DOCS/changelog.Debian.gz")"
sleep 1
SOURCE_DATE_EPOCH=1700000000 cmake --build "$BUILD" --target calldesk_package_docs >/dev/null ||
  fail "building calldesk_package_docs again"
again="$(cksum "$DOCS/changelog.Debian.gz" "$DOCS/copyright"; stat -c %Y "$DOCS/changelog.Debian.gz")"
[[ "$first" == "$again" ]] || fail "a second build changed the changelog or the copyright file"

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
for prog in calldesk calldesk-fbb samapid samdb samhttpd; do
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
# The callbook over HTTP, installed disabled.
need /lib/systemd/system/samhttpd.service
verify_units samhttpd samhttpd.service samdb-sync.timer
need /etc/default/samapid
need /etc/default/samhttpd
need /etc/calldesk/calldesk-fbb.conf
for f in ERROR.DOC sysop.md examples/CALLDESK.CFG examples/MSGCUT.CFG examples/CALLDESK.TRL \
  examples/ROTATE.TRL examples/CALLDESK.REP examples/calldesk-fbb.conf; do
  need "/usr/share/doc/calldesk/$f"
done
# The copyright file: DEP-5, its Files: * paragraph and the stand-alone licence made
# from LICENSE (the holders, the short name, the text as continuation lines).
copyright="$X/root/usr/share/doc/calldesk/copyright"
need /usr/share/doc/calldesk/copyright
head -n 1 "$copyright" | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
  fail "the copyright file is not in the machine-readable format"
holders="$(sed -n '/^$/q;s/^Copyright:[ ]*//p' "$ROOT/LICENSE")"
licence="$(sed -n '/^$/q;s/^License:[ ]*//p' "$ROOT/LICENSE")"
[[ -n "$holders" && -n "$licence" ]] || fail "LICENSE does not begin with Copyright: and License: lines"
text="$(sed '1,/^$/d' "$ROOT/LICENSE" | sed 's/[ ]*$//; s/^$/./; s/^/ /')"
[[ "$(cat "$copyright")" == *$'\n\nFiles: *\nCopyright: '"$holders"$'\nLicense: '"$licence"$'\n\nLicense: '"$licence"$'\n'"$text"$'\n'* ]] ||
  fail "the copyright file's Files: * paragraph or its licence does not match LICENSE"

# The changelog: the package's version and maintainer, a valid date.
need /usr/share/doc/calldesk/changelog.Debian.gz
changelog="$(zcat "$X/root/usr/share/doc/calldesk/changelog.Debian.gz")" || fail "changelog.Debian.gz"
version="$(dpkg-deb -f "$DEB" Version)"
maintainer="$(dpkg-deb -f "$DEB" Maintainer)"
[[ "$version" == *-* ]] || fail "version $version has no Debian revision (changelog.Debian.gz is for those)"
[[ "$(head -n 1 <<<"$changelog")" == "calldesk ($version) unstable; urgency=medium" ]] ||
  fail "the changelog's first line is not for $version: $(head -n 1 <<<"$changelog")"
trailer="$(tail -n 1 <<<"$changelog")"
[[ "$trailer" == " -- $maintainer  "* ]] || fail "the changelog is not signed by $maintainer: $trailer"
date -d "${trailer#" -- $maintainer  "}" >/dev/null 2>&1 || fail "the changelog's date: $trailer"
echo "   copyright ($licence) and changelog ($version, $maintainer): ok"

# The maintainer scripts, run against stand-ins that record each call: the scripts'
# /run/systemd/system, /var/lib/calldesk and /usr/bin/deb-systemd-helper are redirected
# into the scratch directory, so nothing on this machine changes.
SIM="$X/sim"
mkdir -p "$SIM/bin" "$SIM/scripts"
for tool in deb-systemd-helper deb-systemd-invoke systemctl adduser chown getent; do
  cat >"$SIM/bin/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>"$SIM/log"
case "$tool \$*" in
  "getent passwd calldesk") exit \${SIM_USER_MISSING:-0} ;;
  "deb-systemd-helper --quiet was-enabled "*) exit \${SIM_WAS_DISABLED:-0} ;;
  "deb-systemd-helper debian-installed "*) exit 1 ;;
esac
exit 0
EOF
  chmod +x "$SIM/bin/$tool"
done
for script in postinst prerm postrm; do
  sed -e "s#/run/systemd/system#$SIM/run-systemd#g" -e "s#/var/lib/calldesk#$SIM/lib#g" \
    -e "s#/usr/bin/deb-systemd-helper#$SIM/bin/deb-systemd-helper#g" \
    "$X/control/$script" >"$SIM/scripts/$script"
done
# simulate SYSTEMD(yes|no) ENV SCRIPT ARG...: runs one script as dpkg would (with a
# running systemd or without); its calls go to $SIM/log.
simulate() {
  local systemd="$1" env="$2"
  shift 2
  : >"$SIM/log"
  rm -rf "$SIM/run-systemd"
  [[ "$systemd" == no ]] || mkdir -p "$SIM/run-systemd"
  env $env PATH="$SIM/bin:$PATH" sh "$SIM/scripts/$1" "${@:2}" || fail "$* exited $? in the simulation"
}
# expect CASE LINE...: the log holds each LINE, in this order; a LINE "!PATTERN" says
# that no call matches the grep pattern.
expect() {
  local name="$1" from=0 line at
  shift
  for line in "$@"; do
    if [[ "$line" == '!'* ]]; then
      ! grep -q -e "${line#!}" "$SIM/log" || fail "$name: called ${line#!}:"$'\n'"$(cat "$SIM/log")"
      continue
    fi
    at="$(grep -n -x -F -e "$line" "$SIM/log" | cut -d: -f1 | awk -v f="$from" '$1 > f {print; exit}' || true)"
    [[ -n "$at" ]] || fail "$name: no \"$line\" after line $from of:"$'\n'"$(cat "$SIM/log")"
    from="$at"
  done
  echo "   $name: ok"
}
echo "== maintainer scripts"
simulate yes SIM_USER_MISSING=2 postinst configure
[[ "$(stat -c %a "$SIM/lib")" == 750 ]] || fail "install: /var/lib/calldesk is not 0750"
expect "install" \
  "adduser --system --group --home $SIM/lib --no-create-home --gecos Calldesk licence database calldesk" \
  "chown calldesk:calldesk $SIM/lib" \
  "deb-systemd-helper enable samapid.socket" "deb-systemd-helper enable samdb-sync.timer" \
  "systemctl --system daemon-reload" "deb-systemd-invoke start samapid.socket samdb-sync.timer" \
  "deb-systemd-helper update-state samapid.service" \
  "deb-systemd-helper update-state samhttpd.service" \
  '!enable samapid.service' '!enable samhttpd.service' '!samhttpd.service.*start' '!restart' '!samdb-sync.service' '!^systemctl [^-]'
chmod 0755 "$SIM/lib"
simulate yes "" postinst configure 1.0.0-1
[[ "$(stat -c %a "$SIM/lib")" == 755 ]] || fail "upgrade: the mode of an existing /var/lib/calldesk was changed"
expect "upgrade" \
  "deb-systemd-helper enable samapid.socket" "deb-systemd-invoke start samapid.socket samdb-sync.timer" \
  "deb-systemd-invoke try-restart samapid.service" \
  "deb-systemd-invoke try-restart samhttpd.service" \
  '!adduser' '!chown' '!restart samapid.socket' '!stop' '!^systemctl [^-]'
simulate yes SIM_WAS_DISABLED=1 postinst configure 1.0.0-1
expect "upgrade after the sysop disabled the units" \
  "deb-systemd-helper update-state samapid.socket" "deb-systemd-helper update-state samdb-sync.timer" \
  '!helper enable'
rm -rf "$SIM/lib"
simulate no SIM_USER_MISSING=2 postinst configure
expect "install without a running systemd" \
  "deb-systemd-helper enable samapid.socket" "deb-systemd-helper enable samdb-sync.timer" \
  '!deb-systemd-invoke' '!systemctl'
simulate yes "" prerm remove
expect "remove" "deb-systemd-invoke stop samapid.socket samdb-sync.timer" \
  "deb-systemd-invoke stop samapid.service samhttpd.service samdb-sync.service"
simulate yes "" prerm upgrade 1.0.0-2
expect "prerm on upgrade" '!.'
simulate yes "" postrm remove
expect "postrm remove" "systemctl --system daemon-reload" '!purge'
simulate yes "" postrm purge
[[ -d "$SIM/lib" ]] || fail "purge removed /var/lib/calldesk"
expect "purge" "deb-systemd-helper purge samapid.service samhttpd.service" \
  "deb-systemd-helper purge samapid.socket samdb-sync.timer" '!deluser'

# lintian: an error or a warning fails the check; info and pedantic tags are shown.
echo "== lintian"
if ! report="$(lintian --fail-on error,warning --display-info --pedantic "$DEB" 2>&1)"; then
  echo "$report" | grep -v "^running with root privileges is not recommended!$"
  fail "lintian reports errors or warnings (above)"
fi
echo "$report" | grep -v "^running with root privileges is not recommended!$" || true
echo "   lintian: no error or warning"

echo "== contents"
dpkg-deb --contents "$DEB" | awk '{print "   " $NF}'
echo "== package check passed: $DEB"
