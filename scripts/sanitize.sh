#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang) in its own build folder, leak detection on. Any report from our code fails
# its test; reports from third-party code that is not ours are listed, each with its
# reason, in scripts/sanitize/*.supp. Not part of the test command: slow.
#   scripts/sanitize.sh [ctest arguments, e.g. -R updater_]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
  cat <<'EOF'
usage: scripts/sanitize.sh [ctest options, e.g. -R updater_]
Builds everything with AddressSanitizer and UBSan (clang) into build-sanitize/ and runs the
suite there. Exit status: ctest's.
EOF
}
brevindal_check_ctest_args "$@"

build="$BREVINDAL_ROOT/build-sanitize"
supp="$BREVINDAL_ROOT/scripts/sanitize"
flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
# -O1 and line tables only: the instrumented build is long enough; reports keep file:line.
optimise="-O1 -gline-tables-only -DNDEBUG"

brevindal_install_fuzz_packages
# shellcheck disable=SC2046
CC=clang CXX=clang++ cmake -S "$BREVINDAL_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  $(brevindal_launcher_args) \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimise" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimise" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DBREVINDAL_TEST_TIMEOUT_SCALE=4
cmake --build "$build" -j "$(nproc)"

# Absolute paths: the tests' child processes (the programs, the file service) inherit
# these and run in other folders. UB is recoverable in the build, so that the listed
# third-party reports can be suppressed; halt_on_error makes every other one fatal.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp:print_summary=1"

cd "$build"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
