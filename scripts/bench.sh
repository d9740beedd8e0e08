#!/usr/bin/env bash
# Builds the project and runs every benchmark under bench/ (each bench folder has
# a run.sh taking the build folder). Not part of the test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

brevindal_install_packages
brevindal_build
status=0
for run in "$BREVINDAL_ROOT"/bench/*/run.sh; do
  [ -f "$run" ] || continue
  if [ $# -gt 0 ] && [[ " $* " != *" $(basename "$(dirname "$run")") "* ]]; then continue; fi
  echo "== $(basename "$(dirname "$run")")"
  bash "$run" "$BREVINDAL_BUILD" || status=1
done
exit $status
