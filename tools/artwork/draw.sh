#!/usr/bin/env bash
# Redraws the updater's artwork into updater/Resources (the PNGs and the icon are
# committed; this only runs when the artwork changes). Needs qtbase5-dev.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

g++ -std=c++17 -O1 -fPIC "$here/draw_artwork.cpp" -o "$work/draw_artwork" $(pkg-config --cflags --libs Qt5Gui)
QT_QPA_PLATFORM=offscreen "$work/draw_artwork" "$root/updater/Resources"
echo "artwork written to $root/updater/Resources"
