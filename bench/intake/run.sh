#!/usr/bin/env bash
# Intake of a long queue by the log uploader (not part of the test suite): with 200, 10,000 and
# 100,000 queued 1 KiB log files (INTAKE_ROWS), the time from the uploader's start to the first
# chunk the file service answers, its peak resident memory, and the time from "app_exit" (sent
# INTAKE_EXIT_AFTER_S seconds after that first chunk, while the queue is still being taken in) to
# its end; beside a plain bulk insert of the same rows into a table of the resume database's layout.
# Usage: bench/intake/run.sh BUILD_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../arguments.sh"
bench_take_arguments "$@"
BUILD=${1:?usage: run.sh BUILD_DIR}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for program in Brevindal.app/Contents/MacOS/brevindal_loguploader Brevindal.app/Contents/MacOS/brevindal \
               tools/file_service/brevindal_file_service; do
  [ -x "$BUILD/$program" ] || { echo "missing $program (build it first)" >&2; exit 1; }
done
python3 "$HERE/intake.py" "$BUILD"
