#!/usr/bin/env bash
# Exit latency of the log uploader after "app_exit" (not part of the test suite): 1, 200 and
# 10,000 queued rows (EXIT_ROWS) against a service that stalls mid-chunk, never answers, never
# reads, or answers 503 with Retry-After: 3600 (EXIT_MODES); the queue rows stay queued.
# Usage: bench/exit/run.sh BUILD_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../arguments.sh"
bench_take_arguments "$@"
BUILD=${1:?usage: run.sh BUILD_DIR}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for program in brevindal_loguploader brevindal; do
  [ -x "$BUILD/Brevindal.app/Contents/MacOS/$program" ] || { echo "missing $program (build it first)" >&2; exit 1; }
done
python3 "$HERE/exit.py" "$BUILD"
