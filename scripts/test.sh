#!/usr/bin/env bash
# The whole test suite from a fresh Debian machine: packages, build, ctest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
  cat <<'EOF'
usage: scripts/test.sh [ctest options, e.g. -R updater_ -j2 --repeat until-fail:5]
Installs the missing Debian packages, configures and builds everything into $BREVINDAL_BUILD
(default build/) and runs the whole suite with ctest. Exit status: ctest's.
EOF
}
brevindal_check_ctest_args "$@"

brevindal_install_packages
brevindal_build
cd "$BREVINDAL_BUILD"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
