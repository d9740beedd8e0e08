#!/usr/bin/env bash
# Redraws the updater's artwork into updater/Resources (the PNGs and the icon are
# committed; this only runs when the artwork changes). Needs qtbase5-dev.
set -euo pipefail
usage() {
  echo "usage: tools/artwork/draw.sh"
  echo "Redraws the updater's artwork into updater/Resources (needs qtbase5-dev)."
}
case "${1-}" in
  -h|--help) usage; exit 0 ;;
  -*) echo "draw.sh: unknown option: $1" >&2; usage >&2; exit 2 ;;
  ?*) echo "draw.sh: unexpected argument: $1" >&2; usage >&2; exit 2 ;;
esac
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

g++ -std=c++17 -O1 -fPIC "$here/draw_artwork.cpp" -o "$work/draw_artwork" $(pkg-config --cflags --libs Qt5Gui)
QT_QPA_PLATFORM=offscreen "$work/draw_artwork" "$root/updater/Resources"
echo "artwork written to $root/updater/Resources"
