#!/usr/bin/env bash
# Builds the project and runs the named benchmarks (all when none is named). Each
# benchmark is a folder under bench/ with a run.sh taking the build folder; its name is the
# folder's, and the second line of its run.sh says what it measures. A new folder is a
# new benchmark: nothing here lists them by hand. Not part of the test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

known_benchmarks() {
  local run
  for run in "$BREVINDAL_ROOT"/bench/*/run.sh; do
    [ -f "$run" ] && basename "$(dirname "$run")"
  done
}

# The first sentence of the comment that opens a run.sh (after the #! line).
summary() {
  awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); text = text (text == "" ? "" : " ") $0; if (text ~ /(\.( |$))|:$/) exit; next } { exit }
       END { sub(/\. .*/, ".", text); if (length(text) > 100) text = substr(text, 1, 97) "..."; print text }' "$1"
}

usage() {
  echo "usage: scripts/bench.sh [BENCHMARK...]"
  echo "Builds into \$BREVINDAL_BUILD (default build/) and runs the named benchmarks, all when none"
  echo "is named. Exit status: 0 when every benchmark met its goal, 1 otherwise."
  echo "benchmarks:"
  local name
  for name in $(known_benchmarks); do
    printf '  %-8s %s\n' "$name" "$(summary "$BREVINDAL_ROOT/bench/$name/run.sh")"
  done
}

selected=()
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    -*) brevindal_refuse "unknown option: $arg" ;;
    *) grep -qx -- "$arg" < <(known_benchmarks) || brevindal_refuse "unknown benchmark: $arg"
       selected+=("$arg") ;;
  esac
done
[ ${#selected[@]} -gt 0 ] || mapfile -t selected < <(known_benchmarks)

brevindal_install_packages
brevindal_build
status=0
for name in "${selected[@]}"; do
  echo "== $name"
  bash "$BREVINDAL_ROOT/bench/$name/run.sh" "$BREVINDAL_BUILD" || status=1
done
exit $status
