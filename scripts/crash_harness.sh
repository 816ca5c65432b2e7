#!/usr/bin/env bash
# The fault harnesses at full size, as the field has them: `calldesk` killed with
# SIGKILL at random instants while the BBS takes, empties or renames the reply file;
# a disk full at random sizes; the database and its zip index replaced by samdb at
# random instants of a run; the bridge killed beside the sysop's cron calls. Every
# message must have exactly one whole reply, and no reply may be wrong. `make test`
# runs short ones; these are the long ones. Some need root (a tmpfs, the bridge's
# work account) and say so when skipped.
#
#   scripts/crash_harness.sh [build-dir] [kills] [messages] [seed]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
export CALLDESK_CRASH_KILLS="${2:-300}"
export CALLDESK_CRASH_MESSAGES="${3:-3000}"
[ -n "${4:-}" ] && export CALLDESK_CRASH_SEED="$4"
export CALLDESK_FULL_DISK_ROUNDS="${CALLDESK_FULL_DISK_ROUNDS:-60}"
export CALLDESK_REPLACEMENT_ROUNDS="${CALLDESK_REPLACEMENT_ROUNDS:-100}"
export CALLDESK_FBB_CRASH_KILLS="${CALLDESK_FBB_CRASH_KILLS:-200}"
export CALLDESK_FBB_CRASH_ROUNDS="${CALLDESK_FBB_CRASH_ROUNDS:-300}"
for t in reliability_e2e_tests database_replacement_e2e_tests calldesk_fbb_e2e_test; do
  if [ ! -x "$build/bin/$t" ]; then
    echo "crash_harness: build first (make build), no $build/bin/$t" >&2
    exit 2
  fi
done
status=0
run() {
  echo "== $1"
  shift
  "$@" --gtest_brief=1 || status=1
}
run "$CALLDESK_CRASH_KILLS kills, $CALLDESK_CRASH_MESSAGES messages, the BBS taking replies" \
  "$build/bin/reliability_e2e_tests" --gtest_filter='ReliabilityE2eTest.KilledAt*'
run "$CALLDESK_FULL_DISK_ROUNDS rounds of a full disk" \
  "$build/bin/reliability_e2e_tests" --gtest_filter='ReliabilityE2eTest.AFullDiskLosesNothing'
run "$CALLDESK_REPLACEMENT_ROUNDS replacements of the database during a run, each path" \
  "$build/bin/database_replacement_e2e_tests"
run "$CALLDESK_FBB_CRASH_KILLS kills of the bridge, $CALLDESK_FBB_CRASH_ROUNDS rounds beside cron" \
  "$build/bin/calldesk_fbb_e2e_test" --gtest_filter='CalldeskFbbTest.*Once'
exit "$status"
