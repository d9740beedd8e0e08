#!/usr/bin/env bash
# Soak benchmark of the log uploader (not part of the test suite):
#  1. SOAK_FILES log files of mixed sizes (1 byte to SOAK_MAX_BYTES), the file service
#     injecting SOAK_FAIL_RATE HTTP 500 answers and SOAK_DROP_RATE dropped connections,
#     the uploader killed with SIGKILL at SOAK_KILLS random moments and restarted, the file
#     service killed SOAK_SERVICE_KILLS times and restarted on its storage: half at random
#     moments, half at a random step of a completion (its own fault injection);
#  2. the same files without faults or kills, for the wall time to compare against;
#  3. the CPU and wall cost of one timer tick with SOAK_TICK_ROWS released rows of SOAK_TICK_MIB MiB
#     already queued in the engine, against the same number of 1 KiB rows and an empty queue.
# Usage: bench/soak/run.sh BUILD_DIR    (defaults: 200 files, 20 MiB, 10%, 5%, 10 + 10 kills, 50 x 20 MiB)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../arguments.sh"
bench_take_arguments "$@"
BUILD=${1:?usage: run.sh BUILD_DIR}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

python3 "$HERE/soak.py" "$BUILD"

echo "== tick cost"
TICK=$BUILD/bench/soak/TickCost.app/Contents/MacOS/soak_tick_cost
[ -x "$TICK" ] || { echo "missing $TICK (build target soak_tick_cost)" >&2; exit 1; }
work=$(mktemp -d /tmp/brevindal-tick-XXXXXX)
trap 'rm -rf "$work"' EXIT
XDG_DATA_HOME=$work HOME=$work BREVINDAL_INSTANCE_SCOPE=tick_$$ QT_QPA_PLATFORM=offscreen \
  "$TICK" "${SOAK_TICK_ROWS:-50,1000,10000}" "${SOAK_TICK_MIB:-20}" "${SOAK_TICK_REPEAT:-5}" "${SOAK_IDLE_S:-60}" 2>/dev/null
