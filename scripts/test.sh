#!/usr/bin/env bash
# The whole test suite from a fresh Debian machine: packages, build, ctest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

brevindal_install_packages
brevindal_build
cd "$BREVINDAL_BUILD"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
