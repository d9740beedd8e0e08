#!/usr/bin/env bash
# Takes the README's screenshots of the updater under Xvfb: the offer, the updating
# page with release notes, success and failure. Usage: screens.sh BUILD_DIR [OUT_DIR]
# Installs what it needs (xvfb-run, ImageMagick's import) when it is missing.
set -euo pipefail
usage() {
  echo "usage: tools/artwork/screens.sh BUILD_DIR [OUT_DIR]"
  echo "Takes the updater's screenshots (offer, updating, success, failure) under Xvfb with the"
  echo "updater built in BUILD_DIR, into OUT_DIR (default docs/screens)."
}
refuse() { echo "screens.sh: $1" >&2; usage >&2; exit 2; }
case "${1-}" in
  -h|--help) usage; exit 0 ;;
  -*) refuse "unknown option: $1" ;;
  "") refuse "missing BUILD_DIR" ;;
esac
[ $# -le 2 ] || refuse "unexpected argument: $3"
case "${2-}" in -*) refuse "unknown option: $2" ;; esac
if [ ! -d "$1" ]; then
  echo "screens.sh: cannot use build folder $1: $([ -e "$1" ] && echo 'Not a directory' || echo 'No such file or directory')" >&2
  exit 1
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${2:-$here/../../docs/screens}
mkdir -p "$out"
out=$(cd "$out" && pwd)
updater="$build/Brevindal.app/Contents/MacOS/brevindal_updater"
[ -x "$updater" ] || { echo "no updater at $updater" >&2; exit 1; }

if [ -z "${BREVINDAL_SCREENS_DISPLAY_READY:-}" ]; then
  source "$here/../../scripts/common.sh"
  brevindal_install_missing "${BREVINDAL_SCREENS_PACKAGES[@]}"
  # Run the shots inside a virtual display of the window's exact size.
  BREVINDAL_SCREENS_DISPLAY_READY=1 exec xvfb-run -a -s "-screen 0 680x397x24" "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/trickle_server.py" "$work/port" 0.46 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

notes='<b>本次更新</b><br/>· 课堂白板支持多页切换与板书回放<br/>· 弱网环境下音视频更流畅<br/>· 修复若干已知问题，提升稳定性'

# One manifest per screen: name|forceUpdate|diffPatch|base URL
write_manifest() {
  local file=$1 force=$2 patch=$3
  python3 - "$file" "$force" "$patch" "$notes" <<'PY'
import json, sys
file, force, patch, notes = sys.argv[1:5]
entry = {"version": "2.0.0.0", "date": "2026-12-01", "forceUpdate": force == "1",
         "updateLog": notes, "diffPatchMd5": "0" * 32}
if patch:
    entry.update({"diffPatch": patch, "diffPatchSize": 4000000})
json.dump({"latestVer": "2.0.0.0", "patches": [entry]}, open(file, "w"), ensure_ascii=False)
PY
}

shoot() {
  local name=$1 force=$2 patch=$3 base=$4
  local dir="$work/$name"
  mkdir -p "$dir/Brevindal.app/Contents/MacOS" "$dir/Brevindal.app/Contents/Resources" "$dir/data"
  printf '1.0.0.0' > "$dir/Brevindal.app/Contents/Resources/version"
  write_manifest "$dir/update_info.json" "$force" "$patch"
  BREVINDAL_UPDATE_BASE_URL_MAC="$base" BREVINDAL_INSTANCE_SCOPE="screens_$name" XDG_DATA_HOME="$dir/data" \
    "$updater" "appDir=$dir/Brevindal.app/Contents/MacOS/" "updateInfoPath=$dir/update_info.json" \
    > "$dir/log" 2>&1 &
  local pid=$!
  sleep 3
  import -window root "$out/$name.png"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "wrote $out/$name.png"
}

shoot offer 0 '' "http://127.0.0.1:$port/"
shoot updating 1 patch.zip "http://127.0.0.1:$port/"
shoot success 1 '' "http://127.0.0.1:$port/"
shoot failure 1 patch.zip "http://127.0.0.1:1/"
