#!/usr/bin/env bash
# The crash harness at full size: a batch of a few thousand mixed requests, `calldesk`
# killed with SIGKILL after a random delay and run again, many times; every message
# must have exactly one whole reply and one run-log entry. `make test` runs a short
# one; this is the long one.
#
#   scripts/crash_harness.sh [build-dir] [kills] [messages] [seed]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
export CALLDESK_CRASH_KILLS="${2:-300}"
export CALLDESK_CRASH_MESSAGES="${3:-3000}"
[ -n "${4:-}" ] && export CALLDESK_CRASH_SEED="$4"
if [ ! -x "$build/bin/reliability_e2e_tests" ]; then
  echo "crash_harness: build first (make build), no $build/bin/reliability_e2e_tests" >&2
  exit 2
fi
echo "== $CALLDESK_CRASH_KILLS kills of a $CALLDESK_CRASH_MESSAGES-message batch"
exec "$build/bin/reliability_e2e_tests" \
  --gtest_filter='ReliabilityE2eTest.KilledAtAnyInstant*' --gtest_brief=1
