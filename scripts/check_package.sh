#!/usr/bin/env bash
# Builds the Debian package in a build directory, unpacks it into a scratch directory
# and checks that it holds what a sysop needs and that each program runs from it, that
# its copyright file and changelog are made from LICENSE, the version and the
# maintainer (the same bytes for the same date), that its maintainer scripts handle the
# units as debhelper does and make the accounts and directories (and move an old
# installation over; as root also for real, in a private mount namespace), and that
# lintian finds no error or warning in it.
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
# /run/systemd/system, /var/lib/calldesk* and /usr/bin/deb-systemd-helper are
# redirected into the scratch directory, so nothing on this machine changes. The
# accounts calldesk and calldesk-sync are the user running this check; chown does
# nothing, and install leaves out the owner and group.
SIM="$X/sim"
mkdir -p "$SIM/bin" "$SIM/scripts"
for tool in deb-systemd-helper deb-systemd-invoke systemctl adduser addgroup chown getent; do
  cat >"$SIM/bin/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>"$SIM/log"
case "$tool \$*" in
  "getent passwd calldesk"|"getent passwd calldesk-sync"|"getent group calldesk-data")
    [ "\${SIM_USER_MISSING:-0}" = 0 ] || exit "\$SIM_USER_MISSING"
    echo "\$2:x:$(id -u):$(id -g)::/nonexistent:/usr/sbin/nologin" ;;
  "deb-systemd-helper --quiet was-enabled "*) exit \${SIM_WAS_DISABLED:-0} ;;
  "deb-systemd-helper debian-installed "*) exit 1 ;;
esac
exit 0
EOF
done
cat >"$SIM/bin/runuser" <<EOF
#!/bin/sh
echo "runuser \$1 \$2" >>"$SIM/log"
shift 3
exec "\$@"
EOF
cat >"$SIM/bin/install" <<EOF
#!/bin/bash
echo "install \$*" >>"$SIM/log"
keep=()
while [[ \$# -gt 0 ]]; do
  case "\$1" in
    -o|-g) shift 2 ;;
    *) keep+=("\$1"); shift ;;
  esac
done
exec /usr/bin/install "\${keep[@]}"
EOF
chmod +x "$SIM/bin/"*
for script in postinst prerm postrm; do
  sed -e "s#/run/systemd/system#$SIM/run-systemd#g" -e "s#/var/lib/calldesk#$SIM/lib#g" \
    -e "s#/usr/bin/deb-systemd-helper#$SIM/bin/deb-systemd-helper#g" \
    -e "s#/usr/share/calldesk/data#$X/root/usr/share/calldesk/data#g" \
    "$X/control/$script" >"$SIM/scripts/$script"
done
# simulate SYSTEMD(yes|no) ENV SCRIPT ARG...: runs one script as dpkg would (with a
# running systemd or without); its calls go to $SIM/log, its standard error to $SIM/err.
simulate() {
  local systemd="$1" env="$2"
  shift 2
  : >"$SIM/log"
  rm -rf "$SIM/run-systemd"
  [[ "$systemd" == no ]] || mkdir -p "$SIM/run-systemd"
  if ! env $env PATH="$SIM/bin:$PATH" sh "$SIM/scripts/$1" "${@:2}" 2>"$SIM/err"; then
    cat "$SIM/err" >&2
    fail "$* exited non-zero in the simulation"
  fi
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
# mode PATH: its permission bits in octal.
mode() { stat -c %a "$1"; }
# tree: every path under the simulated /var/lib with its type, mode, size and link.
tree() { find "$SIM"/lib* -printf '%p %y %m %s %l\n' | sort; }
echo "== maintainer scripts"
simulate yes SIM_USER_MISSING=2 postinst configure
[[ "$(mode "$SIM/lib")" == 750 ]] || fail "install: /var/lib/calldesk is not 0750"
[[ "$(mode "$SIM/lib-sync")" == 755 ]] || fail "install: /var/lib/calldesk-sync is not 0755"
[[ "$(mode "$SIM/lib-data")" == 1770 ]] || fail "install: /var/lib/calldesk-data is not 1770"
for f in CALLDESK.TRL ROTATE.TRL CALLDESK.REP; do
  cmp -s "$SIM/lib-data/$f" "$ROOT/packaging/examples/$f" ||
    fail "install: the data directory's $f is not the example"
done
[[ "$(mode "$SIM/lib-data/ROTATE.TRL") $(mode "$SIM/lib-data/CALLDESK.REP")" == "664 644" ]] ||
  fail "install: ROTATE.TRL or CALLDESK.REP has the wrong mode"
expect "install" \
  "adduser --system --group --home $SIM/lib --no-create-home --gecos Calldesk licence database calldesk" \
  "adduser --system --group --home $SIM/lib-sync --no-create-home --gecos Calldesk licence data download calldesk-sync" \
  "addgroup --system calldesk-data" \
  "adduser --quiet calldesk calldesk-data" "adduser --quiet calldesk-sync calldesk-data" \
  "chown calldesk:calldesk $SIM/lib" "chown calldesk-sync:calldesk-sync $SIM/lib-sync" \
  "chown root:calldesk-data $SIM/lib-data" \
  "install -o root -g calldesk -m 0664 $X/root/usr/share/calldesk/data/CALLDESK.TRL $SIM/lib-data/CALLDESK.TRL" \
  "install -o root -g root -m 0644 $X/root/usr/share/calldesk/data/CALLDESK.REP $SIM/lib-data/CALLDESK.REP" \
  "deb-systemd-helper enable samapid.socket" "deb-systemd-helper enable samdb-sync.timer" \
  "systemctl --system daemon-reload" "deb-systemd-invoke start samapid.socket samdb-sync.timer" \
  "deb-systemd-helper update-state samapid.service" \
  "deb-systemd-helper update-state samhttpd.service" \
  '!enable samapid.service' '!enable samhttpd.service' '!samhttpd.service.*start' '!restart' \
  '!samdb-sync.service' '!^systemctl [^-]' '!runuser'
chmod 0755 "$SIM/lib"
simulate yes "" postinst configure 1.0.0-1
[[ "$(mode "$SIM/lib")" == 755 ]] || fail "upgrade: the mode of an existing /var/lib/calldesk was changed"
expect "upgrade" \
  "deb-systemd-helper enable samapid.socket" "deb-systemd-invoke start samapid.socket samdb-sync.timer" \
  "deb-systemd-invoke try-restart samapid.service" \
  "deb-systemd-invoke try-restart samhttpd.service" \
  '!adduser --system' '!addgroup' '!^chown' '!^install' '!restart samapid.socket' '!stop' \
  '!^systemctl [^-]'
simulate yes SIM_WAS_DISABLED=1 postinst configure 1.0.0-1
expect "upgrade after the sysop disabled the units" \
  "deb-systemd-helper update-state samapid.socket" "deb-systemd-helper update-state samdb-sync.timer" \
  '!helper enable'

# An installation that kept everything in /var/lib/calldesk, with the old example's
# blank data path (CR LF lines, an empty line among them): the database and the sync's
# files go to calldesk-sync, the zip index, trailers (in any letter case) and run log
# to the data directory, and CALLDESK.CFG names it; a link that calldesk could have
# planted among the downloads stays behind. Done twice, the second changes nothing.
rm -rf "$SIM"/lib*
mkdir -p "$SIM/lib/samdb-sync.d"
printf 'N0BBS\r\n\r\nCALLQS\r\n \r\nWP\\\r\n \r\n2000\r\n5000\r\n' >"$SIM/lib/CALLDESK.CFG"
chmod 0640 "$SIM/lib/CALLDESK.CFG"
for f in sam.db samdb-sync.state samdb-sync.d/l_amat.zip ZI.00 ZI.07 calldesk.trl ROTATE.TRL \
  CALLDESK.REP CALLDESK.LOG CALLQS.IN MSGCUT.CFG; do
  echo "old $f" >"$SIM/lib/$f"
done
ln -s /etc/passwd "$SIM/lib/samdb-sync.d/planted"
simulate yes "" postinst configure 1.0.0-1
expect "move of an old installation" "deb-systemd-invoke stop samdb-sync.service" \
  "runuser -u calldesk" "deb-systemd-invoke start samapid.socket samdb-sync.timer" '!adduser --system'
for f in sam.db samdb-sync.state samdb-sync.d/l_amat.zip; do
  [[ "$(cat "$SIM/lib-sync/$f" 2>/dev/null)" == "old $f" ]] || fail "move: $f is not in /var/lib/calldesk-sync"
done
[[ ! -e "$SIM/lib-sync/samdb-sync.d/planted" && ! -L "$SIM/lib-sync/samdb-sync.d/planted" ]] ||
  fail "move: a link among the downloads went along"
[[ "$(readlink "$SIM/lib/sam.db")" == "$SIM/lib-sync/sam.db" ]] || fail "move: no link at the old database's name"
for f in ZI.00:ZI.00:644 ZI.07:ZI.07:644 CALLDESK.TRL:calldesk.trl:664 ROTATE.TRL:ROTATE.TRL:664 \
  CALLDESK.REP:CALLDESK.REP:644 CALLDESK.LOG:CALLDESK.LOG:640; do
  IFS=: read -r to from want <<<"$f"
  [[ "$(cat "$SIM/lib-data/$to" 2>/dev/null)" == "old $from" ]] ||
    fail "move: $to in the data directory is not the old $from"
  [[ "$(mode "$SIM/lib-data/$to")" == "$want" ]] || fail "move: $to is mode $(mode "$SIM/lib-data/$to"), not $want"
  [[ ! -e "$SIM/lib/$from" ]] || fail "move: $from is still in the working directory"
done
[[ "$(cat "$SIM/lib/CALLQS.IN") $(cat "$SIM/lib/MSGCUT.CFG")" == "old CALLQS.IN old MSGCUT.CFG" ]] ||
  fail "move: the working directory's own files were touched"
want_cfg="$(printf 'N0BBS\r\n\r\nCALLQS\r\n%s/\r\nWP\\\r\n \r\n2000\r\n5000\r\n' "$SIM/lib-data")"
[[ "$(cat "$SIM/lib/CALLDESK.CFG")" == "$want_cfg" && "$(mode "$SIM/lib/CALLDESK.CFG")" == 640 ]] ||
  fail "move: CALLDESK.CFG is not the old one with the data directory on line 3:"$'\n'"$(cat -A "$SIM/lib/CALLDESK.CFG")"
grep -q "^chown -h calldesk-sync:calldesk-sync $SIM/lib-move\.[^/]*/ZI\.07$" "$SIM/log" ||
  fail "move: the zip index was not given to calldesk-sync"
! ls -d "$SIM"/lib-move.* >/dev/null 2>&1 || fail "move: the staging directory is left"
before="$(tree; cksum <"$SIM/lib/CALLDESK.CFG")"
simulate yes "" postinst configure 1.0.0-1
expect "the same move again" '!stop' '!^chown' '!^install'
[[ "$(tree; cksum <"$SIM/lib/CALLDESK.CFG")" == "$before" && ! -s "$SIM/err" ]] ||
  fail "a second configure changed the moved installation or warned: $(cat "$SIM/err")"

# A data path of the sysop's own stays, and so do the files in it; the database moves.
rm -rf "$SIM"/lib*
mkdir -p "$SIM/lib"
printf 'N0BBS\nCALLQS\nC:\\BBS\\DATA\\\nWP\\\n \n2000\n5000\n' >"$SIM/lib/CALLDESK.CFG"
echo db >"$SIM/lib/sam.db"
echo zi >"$SIM/lib/ZI.00"
echo trl >"$SIM/lib/CALLDESK.TRL"
simulate yes "" postinst configure 1.0.0-1
[[ "$(sed -n 3p "$SIM/lib/CALLDESK.CFG")" == 'C:\BBS\DATA\' && -f "$SIM/lib/ZI.00" &&
  -f "$SIM/lib/CALLDESK.TRL" && "$(cat "$SIM/lib-sync/sam.db")" == db ]] ||
  fail "own data path: the data files moved, or the database did not"
grep -q "names a data path of its own" "$SIM/err" || fail "own data path: no word about the zip index"
echo "   an own data path: ok"

rm -rf "$SIM"/lib*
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
[[ -d "$SIM/lib" && -d "$SIM/lib-data" && -d "$SIM/lib-sync" ]] || fail "purge removed a directory of /var/lib"
expect "purge" "deb-systemd-helper purge samapid.service samhttpd.service" \
  "deb-systemd-helper purge samapid.socket samdb-sync.timer" '!deluser'

# The maintainer scripts for real, as root: in a private mount namespace whose /etc,
# /var/lib and /usr/share are overlays that vanish with it, so that the accounts,
# directories and files they make never reach this machine. A new installation, and
# one of the old layout (everything in /var/lib/calldesk) that is moved over; then an
# import as calldesk-sync and a run as calldesk on what postinst left, and what
# calldesk-sync must not be able to do.
# overlays_work: a private mount namespace with an overlay over /etc can be made here
# (not in every container).
overlays_work() {
  local t
  t="$(mktemp -d)"
  mkdir -p "$t/up" "$t/work"
  unshare -m --propagation private sh -c \
    "mount -t overlay overlay -o lowerdir=/etc,upperdir=$t/up,workdir=$t/work /etc" 2>/dev/null
  local rc=$?
  rm -rf "$t"
  return $rc
}
if [[ "$(id -u)" == 0 ]] && command -v unshare >/dev/null && command -v runuser >/dev/null &&
  command -v adduser >/dev/null && overlays_work; then
  echo "== maintainer scripts for real (private mount namespace)"
  chmod 0755 "$X"
  cat >"$X/real.sh" <<'EOF'
set -euo pipefail
scenario="$1" R="$2" C="$3" S="$4" T="$5"
mkdir -p "$T"/{etc,lib,share}-{up,work}
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/etc-up,workdir=$T/etc-work" /etc
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$T/lib-up,workdir=$T/lib-work" /var/lib
mount -t overlay overlay -o "lowerdir=/usr/share,upperdir=$T/share-up,workdir=$T/share-work" /usr/share
rm -rf /var/lib/calldesk /var/lib/calldesk-data /var/lib/calldesk-sync
cp -r "$R/usr/share/calldesk" /usr/share/
B="$R/usr/bin"
fail() { echo "$scenario: $*" >&2; exit 1; }
# owned PATH OWNER:GROUP MODE
owned() {
  [[ "$(stat -c '%U:%G %a' "$1")" == "$2 $3" ]] || fail "$1 is $(stat -c '%U:%G %a' "$1"), not $2 $3"
}
import() {
  runuser -u "$1" -- "$B/samdb" import --no-cty --uls "$S/uls" --ised "$S/ised/amateur_delim.txt" \
    --counties "$S/counties/US.txt" --db "$2" --zip-dir "$3" >/dev/null 2>&1 ||
    fail "samdb import as $1 failed"
}
if [[ "$scenario" == upgrade ]]; then
  # What the version before this layout made.
  mkdir /var/lib/calldesk
  adduser --system --group --home /var/lib/calldesk --no-create-home calldesk >/dev/null
  chown calldesk:calldesk /var/lib/calldesk
  chmod 0750 /var/lib/calldesk
  import calldesk /var/lib/calldesk/sam.db /var/lib/calldesk/
  runuser -u calldesk -- sh -c 'cd /var/lib/calldesk && umask 027 &&
    printf "N0BBS\r\nCALLQS\r\n \r\nNO\r\n \r\n2000\r\n5000\r\n" >CALLDESK.CFG &&
    printf "old trailer\r\n" >CALLDESK.TRL && printf "2   \r\nrotating\r\n" >ROTATE.TRL &&
    printf "old info\r\n" >CALLDESK.REP && mkdir samdb-sync.d && echo x >samdb-sync.d/l_amat.zip &&
    ln -s /etc/shadow samdb-sync.d/planted'
  sh "$C/postinst" configure 1.0.0-1 >/dev/null 2>&1 || fail "postinst configure 1.0.0-1 failed"
  sh "$C/postinst" configure 1.0.0-1 >/dev/null 2>&1 || fail "a second postinst configure failed"
  [[ "$(sed -n 3p /var/lib/calldesk/CALLDESK.CFG)" == $'/var/lib/calldesk-data/\r' ]] ||
    fail "CALLDESK.CFG's data path was not moved"
  [[ "$(cat /var/lib/calldesk-data/CALLDESK.REP)" == $'old info\r' ]] || fail "CALLDESK.REP was not moved"
  [[ ! -e /var/lib/calldesk-sync/samdb-sync.d/planted ]] || fail "a planted link was moved along"
  owned /var/lib/calldesk-sync/samdb-sync.d/l_amat.zip calldesk-sync:calldesk-sync 640
  owned /var/lib/calldesk-data/ZI.01 calldesk-sync:calldesk-sync 644
  [[ -z "$(find /var/lib/calldesk -maxdepth 1 -iname 'ZI.*')" ]] || fail "ZI files were left behind"
else
  sh "$C/postinst" configure >/dev/null 2>&1 || fail "postinst configure failed"
  runuser -u calldesk -- sh -c 'cd /var/lib/calldesk && umask 027 &&
    printf "N0BBS\r\nCALLQS\r\n/var/lib/calldesk-data/\r\nNO\r\n \r\n2000\r\n5000\r\n" >CALLDESK.CFG'
fi
[[ "$(id -nG calldesk)" == "calldesk calldesk-data" ]] || fail "calldesk's groups: $(id -nG calldesk)"
[[ "$(id -nG calldesk-sync)" == "calldesk-sync calldesk-data" ]] ||
  fail "calldesk-sync's groups: $(id -nG calldesk-sync)"
owned /var/lib/calldesk calldesk:calldesk 750
owned /var/lib/calldesk-sync calldesk-sync:calldesk-sync 755
owned /var/lib/calldesk-data root:calldesk-data 1770
owned /var/lib/calldesk-data/CALLDESK.TRL root:calldesk 664
owned /var/lib/calldesk-data/ROTATE.TRL root:calldesk 664
owned /var/lib/calldesk-data/CALLDESK.REP root:root 644
# The daily update's account builds over what is there; calldesk answers from it.
import calldesk-sync /var/lib/calldesk-sync/sam.db /var/lib/calldesk-data/
owned /var/lib/calldesk-sync/sam.db calldesk-sync:calldesk-sync 644
owned /var/lib/calldesk-data/ZI.01 calldesk-sync:calldesk-sync 644
runuser -u calldesk -- sh -c 'cd /var/lib/calldesk && printf "SP CALLQS @ N0BBS < N0SYS \$T1\r\nZ 01101\r\nhi\r\n/EX\r\nSP CALLQS @ N0BBS < N0SYS \$T2\r\nI\r\nhi\r\n/EX\r\n" >CALLQS.IN &&
  SAMDB=/var/lib/calldesk-sync/sam.db '"$B"'/calldesk </dev/null >/dev/null' || fail "the run failed"
grep -aq "Call     = N1SPR" /var/lib/calldesk/CALLQS.OUT || fail "no zipcode answer in CALLQS.OUT"
owned /var/lib/calldesk-data/CALLDESK.LOG calldesk:calldesk 640
for try in "touch /var/lib/calldesk/CALLQS.OUT" "touch /var/lib/calldesk/fbb-1-1.msg" \
  "echo x >>/var/lib/calldesk-data/CALLDESK.REP" "echo x >>/var/lib/calldesk-data/ROTATE.TRL" \
  "echo x >/var/lib/calldesk-data/t && mv -f /var/lib/calldesk-data/t /var/lib/calldesk-data/CALLDESK.TRL" \
  "rm -f /var/lib/calldesk-data/CALLDESK.REP" "rm -f /var/lib/calldesk-data/CALLDESK.LOG"; do
  ! runuser -u calldesk-sync -- sh -c "$try" 2>/dev/null || fail "calldesk-sync could: $try"
done
echo "   $scenario: ok"
EOF
  for scenario in install upgrade; do
    T="$(mktemp -d)"
    unshare -m --propagation private bash "$X/real.sh" "$scenario" "$X/root" "$X/control" \
      "$ROOT/sample" "$T" || fail "the maintainer scripts for real ($scenario)"
    rm -rf "$T"
  done
else
  echo "== maintainer scripts for real: skipped (needs root, a private mount namespace with" \
    "overlays, runuser and adduser)"
fi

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
