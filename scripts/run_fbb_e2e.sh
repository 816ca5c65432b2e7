#!/usr/bin/env bash
# End-to-end run under a real LinFBB: a headless xfbbd in a scratch directory calls
# calldesk-fbb for a user's message to CALLQS, Calldesk answers it from a samdb-built
# database served by samapid (with the home BBS that FBB's own wp.sys knows, turned
# into White Pages files by `samdb wp-from-fbb`), and FBB forwards the reply into a
# forward file. Takes about three minutes: FBB imports at the start of each minute
# and forwards a minute after that.
#
#   scripts/run_fbb_e2e.sh [BUILD_DIR]      (default: build)
#
# Installs Debian's fbb package when it is missing and this runs as root; skips
# (exit 0, with a SKIP line) only when xfbbd cannot be had. Set KEEP_FBB_E2E=1 to
# keep the scratch directory for a look afterwards.
set -euo pipefail

usage() {
  echo "usage: $0 [BUILD_DIR]" >&2
  echo "  Runs the LinFBB end-to-end test with the binaries of BUILD_DIR/bin." >&2
}
if [[ "${1:-}" == "-h" || "${1:-}" == "--help" ]]; then
  usage
  exit 0
fi

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build}"
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
BIN="$BUILD/bin"
for tool in samdb samapid calldesk-fbb; do
  if [[ ! -x "$BIN/$tool" ]]; then
    echo "fbb_e2e: $BIN/$tool not found; build first" >&2
    exit 1
  fi
done

T=""
say() { echo "fbb_e2e: $*"; }
fail() {
  echo "fbb_e2e: FAILED: $*" >&2
  for f in "$T"/data/ERROR.SYS "$T"/xfbbd.log "$T"/samapid.err "$T"/work/ERROR.LOG; do
    if [[ -s "$f" ]]; then
      echo "---- $f (last lines)" >&2
      tail -n 30 "$f" >&2
    fi
  done
  exit 1
}

# --- xfbbd from Debian's fbb package ---------------------------------------------
XFBBD="$(command -v xfbbd || true)"
[[ -z "$XFBBD" && -x /usr/sbin/xfbbd ]] && XFBBD=/usr/sbin/xfbbd
if [[ -z "$XFBBD" ]]; then
  if [[ "$(id -u)" -eq 0 ]] && command -v apt-get >/dev/null; then
    say "installing Debian's fbb package"
    DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y -qq fbb >/dev/null 2>&1 ||
      { DEBIAN_FRONTEND=noninteractive timeout 300 apt-get update -qq >/dev/null 2>&1 &&
        DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y -qq fbb >/dev/null 2>&1; } ||
      true
  fi
  [[ -x /usr/sbin/xfbbd ]] && XFBBD=/usr/sbin/xfbbd
fi
if [[ -z "$XFBBD" ]]; then
  echo "fbb_e2e: SKIP: xfbbd is not installed and Debian's fbb package cannot be installed here"
  exit 0
fi

# Lower-case throughout: FBB lower-cases the path of its forward file.
SCRATCH="${TMPDIR:-/tmp}"
[[ "$SCRATCH" == "$(tr '[:upper:]' '[:lower:]' <<<"$SCRATCH")" ]] || SCRATCH=/tmp
T=""
for _ in $(seq 1 20); do
  candidate="$SCRATCH/fbb-e2e-$$-$RANDOM"
  mkdir -m 700 "$candidate" 2>/dev/null && { T="$candidate"; break; }
done
[[ -n "$T" ]] || { echo "fbb_e2e: cannot create a scratch directory in $SCRATCH" >&2; exit 1; }
XFBBD_PID=""
SAMAPID_PID=""
CRON_PID=""

TIMEOUT="$(command -v timeout)"

# Stops one process by its pid: TERM, a few seconds, then KILL. For a `timeout -k 5`
# process, TERM goes on to its child, which gets KILL 5 seconds later.
stop_pid() {
  local pid="$1" seconds="$2"
  [[ -n "$pid" ]] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 $((seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$CRON_PID" 5
  stop_pid "$XFBBD_PID" 10  # xfbbd ignores TERM for a while
  stop_pid "$SAMAPID_PID" 10
  if [[ "${KEEP_FBB_E2E:-}" == 1 ]]; then
    echo "fbb_e2e: kept $T"
  else
    rm -rf "$T"
  fi
}
trap cleanup EXIT

# Waits up to $1 seconds for the command in the other arguments to succeed.
wait_for() {
  local seconds="$1"
  shift
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    "$@" && return 0
    sleep 1
  done
  "$@"
}

# --- the licence database, from licence files of our own making ---------------------
# N0CALL is the callsign the user asks for; only its licence is in the database.
mkdir -p "$T/uls" "$T/work"
fields() { local IFS='|'; echo "$*"; }
{
  # EN: 30 fields.
  fields EN 3200001 "" "" N0CALL L L00200001 "SAMPLE, JOHN Q" JOHN Q SAMPLE "" "" "" "" \
    "12 OAK ST" SPRINGFIELD IL 62701 "" "" 000 0003200001 I "" "" "" "" "" ""
} >"$T/uls/EN.dat"
{
  # HD: 59 fields; grant, expiry, then effective and last action at 43 and 44.
  hd=(HD 3200001 0006300001 "" N0CALL A HA 06/01/2019 06/01/2029)
  while ((${#hd[@]} < 42)); do hd+=(""); done
  hd+=(06/01/2019 06/01/2019)
  while ((${#hd[@]} < 59)); do hd+=(""); done
  fields "${hd[@]}"
} >"$T/uls/HD.dat"
{
  # AM: 18 fields; General class.
  am=(AM 3200001 "" "" N0CALL G D 5)
  while ((${#am[@]} < 18)); do am+=(""); done
  fields "${am[@]}"
} >"$T/uls/AM.dat"
[[ "$(tr -cd '|' <"$T/uls/EN.dat")" == "$(printf '%029d' 0 | tr 0 '|')" ]] || fail "EN.dat field count"
[[ "$(tr -cd '|' <"$T/uls/HD.dat")" == "$(printf '%058d' 0 | tr 0 '|')" ]] || fail "HD.dat field count"
[[ "$(tr -cd '|' <"$T/uls/AM.dat")" == "$(printf '%017d' 0 | tr 0 '|')" ]] || fail "AM.dat field count"

# Run as root, the working directory belongs to an unprivileged account, as
# /var/lib/calldesk belongs to calldesk, and calldesk-fbb works there as that account.
WORK_USER=""
if [[ "$(id -u)" -eq 0 ]] && id -u nobody >/dev/null 2>&1; then WORK_USER=nobody; fi
give_work_dir() { [[ -z "$WORK_USER" ]] || chown -R "$WORK_USER:" "$T/work"; }
# samdb run as root in a directory of that account's works as that account, which
# must then reach it.
[[ -z "$WORK_USER" ]] || chmod 711 "$T"

say "building the database in $T"
"$BIN/samdb" import --no-cty --uls "$T/uls" --db "$T/sam.db" --zip-dir "$T/work/" >"$T/samdb.log" 2>&1 ||
  { cat "$T/samdb.log" >&2; fail "samdb import"; }

# A multiplex id above the range the unit tests take (1000 + 8 * (pid % 20000) + 0..7).
socket_in_use() { grep -q "@samapi\.$1\$" /proc/net/unix 2>/dev/null; }
ID=""
for _ in $(seq 1 50); do
  candidate=$((170000 + RANDOM % 100000))
  # The registers carry the low byte: samapid refuses an id whose low byte is 0.
  ((candidate & 255)) || continue
  socket_in_use "$candidate" || { ID="$candidate"; break; }
done
[[ -n "$ID" ]] || fail "no free multiplex id"
# Every background process runs under `timeout`, so that none outlives the test even
# when the test itself is killed; stopping the timeout process stops its child.
LIFETIME=390
# The service admits the account that calldesk-fbb works as.
ALLOW=()
[[ -z "$WORK_USER" ]] || ALLOW=(--allow-group "$(id -g "$WORK_USER")")
"$TIMEOUT" -k 5 "$LIFETIME" env -i PATH=/usr/bin:/bin LC_ALL=C TZ=UTC0 \
  "$BIN/samapid" --db "$T/sam.db" --id "$ID" "${ALLOW[@]}" \
  </dev/null >/dev/null 2>"$T/samapid.err" &
SAMAPID_PID=$!
wait_for 10 socket_in_use "$ID" || fail "samapid did not start listening on id $ID"
say "samapid (pid $SAMAPID_PID) serves id $ID"

# --- Calldesk's working directory ---------------------------------------------------
# Data path without ":" = the working directory; White Pages in WP\ below it.
printf '%s\r\n' N0BBS CALLQS NONE 'WP\' N 2000 5000 >"$T/work/CALLDESK.CFG"
printf 'Sent by the Calldesk service of N0BBS\r\n' >"$T/work/CALLDESK.TRL"
give_work_dir

# --- a headless FBB -------------------------------------------------------------------
PORT=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 30000))
  if ! grep -qi ":$(printf '%04X' "$candidate") " /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
    PORT="$candidate"
    break
  fi
done
[[ -n "$PORT" ]] || fail "no free telnet port"

mkdir -p "$T/conf" "$T/data/wp" "$T/data/sat" "$T/data/docs" "$T/data/fbbdos/yapp" \
  "$T/sdir" "$T/out"
for i in 0 1 2 3 4 5 6 7 8 9; do mkdir -p "$T/mail/mail$i" "$T/binmail/mail$i"; done
cp -R /etc/ax25/fbb/. "$T/conf/"
rm -f "$T/conf/port.sys" "$T/conf/fbb.conf"
cat >"$T/conf/port.sys" <<EOF
# One telnet port: FBB refuses a port file without a TNC.
  1      1
#Com Interface Adress (Hex)  Baud
 1   9        $(printf '%04X' "$PORT")         0
#TNC NbCh Com MultCh   Pacln Maxfr NbFwd MxBloc M/P-Fwd  Mode  Freq
  0   0    0   0        0     0     0     0      00/01   ----  File-fwd.
  1   4    1   0        250   2     4     10     00/01   TUY   Telnet
EOF
cat >"$T/conf/fbb.conf" <<EOF
version = FBB7.0.11
callsign = N0BBS.#TEST.USA.NOAM
ssid = 1
qraloc = FN42AA
city = Testtown
name = Sysop
sysop = N0SYS
sysmail = N0SYS
wpcalls = N0SYS
upbatch =
dwbatch =
server = CALLQS  calldesk-fbb  Callsign lookup
data = $T/data
config = $T/conf
messages = $T/mail
compressed = $T/binmail
fbbdos = *,*,$T/data/fbbdos,*,*,*,*,*
yapp = $T/data/fbbdos/yapp
docs = $T/data/docs
pg = $T/sdir
fdir = $T/sdir
sdir = $T/sdir
tdir = $T/sdir
import = $T/mail/mail.in
logs = OK
test = NO
fbbfwd = OK 160
fbbcomp = OK 3
askinfo = OK
mask = 3616
security = 0 4 59
warning = 255
housekeeping = 99
timeout = 10 20
maxdownload = 0 0
localtime = 0
beacon = 8
scroll = 1500 1500 1500
fwdheader = [\$c] \$\$:\$R
maxbids = 30000
lifetime = 30
zipcode = 00000
unprotoes = 500 5 P
EOF
# Everything for N0OUT goes into a file (FBB lower-cases the path: keep it lower-case).
OUT="$T/out/n0out.txt"
cat >"$T/conf/forward.sys" <<EOF
A N0OUT
  P @
  C $OUT
  B N0OUT
--------
EOF
{ echo "01 N0OUT"; for i in $(seq -w 2 80); do echo "$i "; done; } >"$T/conf/bbs.sys"

# The server, under the name fbb.conf gives: a wrapper that names its settings
# (calldesk-fbb reads none from FBB's sdir). The import file comes from fbb.conf
# through $FBBCONF. Settings must belong to root and be writable by nobody else.
mkdir -m 755 "$T/etc"
cat >"$T/etc/calldesk-fbb.conf" <<EOF
work_dir = $T/work
samapi = $ID
user = ${WORK_USER:-calldesk}
EOF
chmod 644 "$T/etc/calldesk-fbb.conf"
cat >"$T/sdir/calldesk-fbb" <<EOF
#!/bin/sh
exec "$BIN/calldesk-fbb" --config "$T/etc/calldesk-fbb.conf" "\$@"
EOF
chmod 755 "$T/sdir/calldesk-fbb"

# FBB and the bridge see only what this test gives them, whatever the caller's
# environment holds (SAMAPI, SAMDB, a locale, a time zone).
CLEAN_ENV=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C
  TZ=UTC0 "TMPDIR=$T" "FBBCONF=$T/conf/fbb.conf")
cd "$T"
say "creating FBB's files"
for attempt in 1 2 3; do
  set +e
  yes Y 2>/dev/null | timeout 60 "${CLEAN_ENV[@]}" "$XFBBD" -i 2>&1 | head -c 2000000 >"$T/xfbbd-init.log"
  rc=${PIPESTATUS[1]}
  set -e
  [[ "$rc" == 2 ]] && break
done
[[ "$rc" == 2 ]] || fail "xfbbd -i did not complete its set-up (status $rc)"

"$TIMEOUT" -k 5 "$LIFETIME" "${CLEAN_ENV[@]}" "$XFBBD" -n </dev/null >"$T/xfbbd.log" 2>&1 &
XFBBD_PID=$!
say "xfbbd (pid $XFBBD_PID) runs on telnet port $PORT"
wait_for 20 grep -q "ready and running" "$T/xfbbd.log" || fail "xfbbd did not start"

# Appends a message to FBB's import file while holding FBB's lock file.
import_message() {
  local lock="$T/mail/mail.lck"
  wait_for 30 test ! -e "$lock" || fail "mail.lck stays"
  : >"$lock"
  printf '%s\n' "$@" >>"$T/mail/mail.in"
  rm -f "$lock"
}

# 1. FBB learns N0CALL's home BBS from a White Pages update message.
say "sending a White Pages update for N0CALL"
import_message "SP WP @ WW < N0SYS \$WPN0SYS01" "WP Update" \
  "On $(date -u +%y%m%d) N0CALL/U @ N0CBBS.#TEST.USA.NOAM zip 62701 John Springfield" "/EX"
wp_has_n0call() { [[ -s "$T/data/wp/wp.sys" ]] && grep -q N0CALL "$T/data/wp/wp.sys"; }
wait_for 150 wp_has_n0call || fail "FBB did not record N0CALL in wp.sys"
"$BIN/samdb" wp-from-fbb "$T/data/wp/wp.sys" --to "$T/work/WP" >"$T/wp.log" 2>&1 ||
  { cat "$T/wp.log" >&2; fail "samdb wp-from-fbb"; }
give_work_dir
grep -q "C~N0CALL .*Q~N0CBBS.#TEST.USA.NOAM " "$T/work/WP/5L.WP" || fail "no N0CALL entry in 5L.WP"
say "$(cat "$T/wp.log")"

# 2. A user whose home BBS is N0OUT asks CALLQS for N0CALL.
say "sending N1ABC's request to CALLQS"
import_message "SP CALLQS @ N0BBS < N1ABC \$REQN1ABC01" "N0CALL" \
  "R:$(date -u +%y%m%d/%H%MZ) @:N0OUT.#TEST.USA.NOAM #:1 [Outtown] Z:00000" "Please look up" "/EX"

# The sysop's cron calls of the bridge (without a file) go on beside FBB's call.
(
  while :; do
    "${CLEAN_ENV[@]}" "$T/sdir/calldesk-fbb" </dev/null >/dev/null 2>>"$T/cron.err"
    sleep 0.3
  done
) &
CRON_PID=$!

reply_out() { [[ -s "$OUT" ]] && grep -q "Accepted > QTH N0CALL" "$OUT"; }
wait_for 200 reply_out || fail "no reply in FBB's forward file $OUT"
sleep 2  # let FBB finish the message it is writing
stop_pid "$CRON_PID" 5
CRON_PID=""
[[ ! -s "$T/cron.err" ]] || { cat "$T/cron.err" >&2; fail "the cron calls reported failures"; }
[[ "$(grep -c "Accepted > QTH N0CALL" "$OUT")" == 1 ]] || fail "the reply was forwarded more than once"
say "the reply FBB forwarded:"
tr -d '\r' <"$OUT" | sed 's/^/    /'

# 3. What the reply holds, and what is left behind.
expect() { grep -q -- "$1" "$OUT" || fail "the reply lacks: $1"; }
expect "SP N1ABC @ N0OUT.#TEST.USA.NOAM < CALLQS"
expect "SAMPLE"
expect "Home BBS = N0CBBS.#TEST.USA.NOAM"
expect "Sent by the Calldesk service of N0BBS"
for left in "$T/data/l_serv01.in" "$T/work/CALLQS.IN" "$T/work/CALLQS.OUT" "$T/mail/mail.lck" \
  "$T/work/calldesk-fbb.jnl" "$T/work/CALLQS.JNL" "$T/work/CALLQS.RPL"; do
  [[ ! -e "$left" ]] || fail "$left was left behind"
done
if ls "$T/work"/fbb-*.msg >/dev/null 2>&1; then fail "a spooled message was left behind"; fi
if ls "$T/work"/fbb-*.tmp >/dev/null 2>&1; then fail "a spool's temporary file was left behind"; fi
[[ ! -s "$T/work/ERROR.LOG" ]] || fail "Calldesk recorded an execution error"
if [[ -n "$WORK_USER" ]]; then
  [[ "$(stat -c %U "$T/work/CALLDESK.LOG")" == "$WORK_USER" ]] ||
    fail "Calldesk did not run as $WORK_USER"
fi
say "PASSED"
