#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer, UBSan) in build-fuzz and runs
# each for N seconds on a scratch copy of its seed corpus fuzz/corpus/<harness>/.
# Prints runs, executions per second and the outcome per harness; exits non-zero when
# any harness found a crash (its input is kept under build-fuzz/crashes/<harness>/).
# Not part of the test command.
#   scripts/fuzz.sh [HARNESS…] [--seconds N]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
  echo "usage: scripts/fuzz.sh [HARNESS...] [--seconds N]"
  echo "harnesses: $(known_harnesses | tr '\n' ' ')"
  sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
}
# The harnesses are the fuzz_*.cpp sources under fuzz/, one target each.
known_harnesses() {
  grep -rl --include='fuzz_*.cpp' LLVMFuzzerTestOneInput "$BREVINDAL_ROOT/fuzz" | sed 's|.*/||; s/\.cpp$//' | sort
}

seconds=60
harnesses=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) [ $# -ge 2 ] || brevindal_refuse "missing value after --seconds"; seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#--seconds=}; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) brevindal_refuse "unknown option: $1" ;;
    # Not a pipe into grep -q: grep ends at the first match, and with pipefail the writer's
    # broken pipe would refuse a known harness now and then.
    *) grep -qx -- "$1" <<<"$(known_harnesses)" || brevindal_refuse "unknown harness: $1"
       harnesses+=("$1"); shift ;;
  esac
done
case "$seconds" in ''|*[!0-9]*) brevindal_refuse "--seconds takes a whole number, not '$seconds'" ;; esac

build="$BREVINDAL_ROOT/build-fuzz"
supp="$BREVINDAL_ROOT/scripts/sanitize"

brevindal_install_fuzz_packages
# shellcheck disable=SC2046
CC=clang CXX=clang++ cmake -S "$BREVINDAL_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  $(brevindal_launcher_args) -DBREVINDAL_FUZZ=ON >/dev/null
if [ ${#harnesses[@]} -gt 0 ]; then
  cmake --build "$build" -j "$(nproc)" --target "${harnesses[@]}"
else
  cmake --build "$build" -j "$(nproc)"
  for exe in "$build"/fuzzers/*; do
    [ -x "$exe" ] && harnesses+=("$(basename "$exe")")
  done
fi
[ ${#harnesses[@]} -gt 0 ] || { echo "no harnesses in $build/fuzzers" >&2; exit 1; }

# UB is recoverable in the build so that the listed third-party reports can be
# suppressed; halt_on_error turns every other report into a crash.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The harnesses write their files under TMPDIR: memory is faster than the disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
mkdir -p "$build/fuzz-logs"

status=0
summary=()
for h in "${harnesses[@]}"; do
  exe="$build/fuzzers/$h"
  [ -x "$exe" ] || { echo "no harness $h" >&2; status=1; continue; }
  corpus="$scratch/$h"
  mkdir -p "$corpus"
  [ -d "$BREVINDAL_ROOT/fuzz/corpus/$h" ] && cp -r "$BREVINDAL_ROOT/fuzz/corpus/$h/." "$corpus/"
  crashes="$build/crashes/$h"
  mkdir -p "$crashes"
  log="$build/fuzz-logs/$h.log"
  echo "== $h: $seconds s"
  rc=0
  "$exe" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$corpus" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    outcome="clean"
  else
    status=1
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    outcome="CRASH (exit $rc) ${artifact:-see $log}"
    grep -m1 -E "ERROR: |runtime error|deadly signal|ALARM" "$log" || true
  fi
  summary+=("$(printf '%-28s runs %-10s exec/s %-8s %s' "$h" "${runs:-?}" "${rate:-?}" "$outcome")")
done

echo
printf '%s\n' "${summary[@]}"
exit $status
