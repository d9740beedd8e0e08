#!/usr/bin/env bash
# The updater's part of the demo: a version 1 bundle in a temporary folder, a version 2
# patch published with our publisher tool, served by our file service on loopback, and
# a forced update by brevindal_updater (offscreen when there is no display).
# Usage: scripts/demo_updater.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: demo_updater.sh BUILD_DIR}" && pwd)
macos="$build/Brevindal.app/Contents/MacOS"
updater="$macos/brevindal_updater"
client="$macos/brevindal"
publisher="$build/tools/publish_patch/publish_patch"
service_bin="$build/tools/file_service/brevindal_file_service"
for f in "$updater" "$publisher" "$service_bin"; do
  [ -x "$f" ] || { echo "demo_updater: missing $f (build first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brevindal-update-demo.XXXXXX")
service_pid="" updater_pid=""
scope="demo_$$"
cleanup() {
  set +e
  # Ask the updater to quit through its command channel, so it releases its single-instance
  # key; a plain kill would leave the key's segment and socket behind.
  if [ -n "$updater_pid" ] && kill -0 "$updater_pid" 2>/dev/null; then
    python3 - "${TMPDIR:-/tmp}/brevindal_updater_$scope" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(2)
s.connect(sys.argv[1])
s.sendall(b"app_exit")
s.close()
PY
    for _ in $(seq 30); do kill -0 "$updater_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for pid in $updater_pid $service_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Version 1 as installed, version 2 as released.
make_bundle() {  # dir version lesson-text
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  [ -x "$client" ] && cp "$client" "$1/Contents/MacOS/brevindal"
  printf '%s' "$2" > "$1/Contents/Resources/version"
  printf '%s\n' "$3" > "$1/Contents/Resources/lesson_theme.txt"
}
installed="$work/installed/Brevindal.app"
make_bundle "$installed" 1.0.0.0 "theme: classic"
make_bundle "$work/release2/Brevindal.app" 2.0.0.0 "theme: whiteboard with pages"
mkdir -p "$work/release2/Brevindal.app/Contents/Resources/sounds"
printf 'bell' > "$work/release2/Brevindal.app/Contents/Resources/sounds/bell.wav"
printf '<b>2.0</b> whiteboard pages and a class bell\n' > "$work/notes.txt"

echo "== publishing version 2.0.0.0 with publish_patch"
"$publisher" --old "$installed" --new "$work/release2/Brevindal.app" --version 2.0.0.0 \
  --out "$work/server" --update-log "$work/notes.txt" --force-update

"$service_bin" --listen 127.0.0.1 --port 0 --static "$work/server" --quiet > "$work/service.out" 2>&1 &
service_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/service.out" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "demo_updater: file service did not start" >&2; cat "$work/service.out" >&2; exit 1; }
echo "== update server: file service on 127.0.0.1:$port serving $work/server"

echo "bundle version before: $(cat "$installed/Contents/Resources/version")"
[ -n "${DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
BREVINDAL_UPDATE_BASE_URL_MAC="http://127.0.0.1:$port/" BREVINDAL_INSTANCE_SCOPE="$scope" \
  XDG_DATA_HOME="$work/data" \
  "$updater" "appDir=$installed/Contents/MacOS/" "updateInfoPath=$work/server/update_info" \
  > "$work/updater.log" 2>&1 &
updater_pid=$!

result=""
for _ in $(seq 600); do
  if grep -q 'updateResult succ' "$work/updater.log"; then result=succeeded; break; fi
  if grep -q 'updateResult failed' "$work/updater.log"; then result=failed; break; fi
  kill -0 "$updater_pid" 2>/dev/null || break
  sleep 0.1
done
echo "bundle version after:  $(cat "$installed/Contents/Resources/version")"
if [ "$result" != succeeded ]; then
  echo "demo_updater: the update did not succeed (${result:-no result})" >&2
  tail -n 20 "$work/updater.log" >&2
  exit 1
fi
echo "== update ${result}: $(grep -c 'httpReadFinish finish' "$work/updater.log" || true) download(s)," \
  "new file present: $([ -f "$installed/Contents/Resources/sounds/bell.wav" ] && echo yes || echo no)"
