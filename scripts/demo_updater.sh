#!/usr/bin/env bash
# The updater's part of the demo: a version 1 bundle in a temporary folder, a version 2
# patch published and signed with our publisher tool, checked with its --verify, served
# by our file service on loopback, and forced updates by brevindal_updater (offscreen when there is no display):
#   1. a tampered release (one byte of the patch and of the delta patch changed, digests
#      recomputed in the manifest, signatures not) is refused;
#   2. the genuine release, its delta patch cut at 40 % on its first download, is resumed by
#      the next run of the updater and applied; the bytes the server sent are counted;
#   3. version 3.0.0.0 changes a few bytes of the large files: its delta patch is a small
#      fraction of the full-file patch, and that is all the updater fetches;
#   4. version 4.0.0.0 removes a file, changes a mode and adds a framework with its links: the
#      patched bundle equals release 4 path by path (kind, mode, SHA-256, link target);
#   5. with 5.0.0.0 left out of the manifest, 6.0.0.0 (made from 5.0.0.0) ends on the failure
#      page and the bundle stays 4.0.0.0, unchanged; --verify names the missing entry.
# Usage: scripts/demo_updater.sh [--keep] BUILD_DIR
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/demo_updater.sh [--keep] BUILD_DIR
Runs the updater's demo with the programs built in BUILD_DIR (scripts/demo.sh builds them
and runs this after the log uploader's demo). --keep keeps the working folder (bundles,
releases, logs, the updater's data folder) and prints where it is. Exit status: 0 when the
tampered release was refused, the genuine one applied after a resumed download and the next
one applied from its delta patch alone, 1 otherwise.
EOF
}
refuse() { echo "demo_updater.sh: $1" >&2; usage >&2; exit 2; }
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
  esac
done
keep=0
if [ "${1-}" = --keep ]; then
  keep=1
  shift
fi
case "${1-}" in
  -*) refuse "unknown option: $1" ;;
  "") refuse "missing BUILD_DIR" ;;
esac
[ $# -eq 1 ] || refuse "unexpected argument: $2"
if [ ! -d "$1" ]; then
  reason="No such file or directory"
  [ -e "$1" ] && reason="Not a directory"
  echo "demo_updater.sh: cannot use build folder $1: $reason" >&2
  exit 1
fi
build=$(cd "$1" && pwd)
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

# Asks the updater to quit through its command channel, so it releases its single-instance
# key; a plain kill would leave the key's segment and socket behind.
quit_updater() {
  [ -n "$updater_pid" ] || return 0
  if kill -0 "$updater_pid" 2>/dev/null; then
    python3 - "${TMPDIR:-/tmp}/brevindal_updater_$scope" <<'PY' 2>/dev/null || true
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(2)
s.connect(sys.argv[1])
s.sendall(b"app_exit")
s.close()
PY
    for _ in $(seq 30); do kill -0 "$updater_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  kill "$updater_pid" 2>/dev/null || true
  wait "$updater_pid" 2>/dev/null || true
  updater_pid=""
}
stop_service() {
  [ -n "$service_pid" ] || return 0
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}
cleanup() {
  set +e
  quit_updater
  stop_service
  if [ "$keep" = 1 ]; then
    echo "== working folder kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# Starts the file service on the server tree with extra options; sets $port.
start_service() {
  "$service_bin" --listen 127.0.0.1 --port 0 --static "$work/server" --quiet "$@" > "$work/service.out" 2>&1 &
  service_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/service.out" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "demo_updater: file service did not start" >&2; cat "$work/service.out" >&2; exit 1; }
}

# Runs the updater against the service until its result page; sets $result and quits it.
# The run-time key setting stands in for a bundle built with -DUPDATE_PUBLIC_KEY=….
run_updater() {  # log-file
  [ -n "${DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
  BREVINDAL_UPDATE_BASE_URL_MAC="http://127.0.0.1:$port/" BREVINDAL_UPDATE_PUBLIC_KEY="$public_key" \
    BREVINDAL_INSTANCE_SCOPE="$scope" XDG_DATA_HOME="$work/data" \
    "$updater" "appDir=$installed/Contents/MacOS/" "updateInfoPath=$work/server/update_info" > "$1" 2>&1 &
  updater_pid=$!
  result=""
  for _ in $(seq 600); do
    if grep -q 'updateResult succ' "$1"; then result=succeeded; break; fi
    if grep -q 'updateResult failed' "$1"; then result=failed; break; fi
    kill -0 "$updater_pid" 2>/dev/null || break
    sleep 0.1
  done
  quit_updater
}

# Version 1 as installed, version 2 as released (with a 4 MiB lesson video, so that a
# broken download has something to lose).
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
head -c $((4 * 1024 * 1024)) /dev/urandom > "$work/release2/Brevindal.app/Contents/Resources/intro.mov"
printf '<b>2.0</b> whiteboard pages and a class bell\n' > "$work/notes.txt"

echo "== signing key: publish_patch --generate-key (the secret half stays with the publisher)"
public_key=$("$publisher" --generate-key "$work/keys/release")
echo "   public key for the updater (UPDATE_PUBLIC_KEY): $public_key"
echo "   secret key file mode: $(stat -c %a "$work/keys/release")"

echo "== publishing version 2.0.0.0 with publish_patch, signed"
"$publisher" --old "$installed" --new "$work/release2/Brevindal.app" --version 2.0.0.0 \
  --out "$work/server" --update-log "$work/notes.txt" --force-update --signing-key "$work/keys/release"
echo "== checking the tree before serving it: publish_patch --verify (signatures with the public key,"
echo "   and the chain replayed from version 1 with the updater's own patch code must give version 2)"
"$publisher" --verify --out "$work/server" --public-key "$work/keys/release.pub" \
  --old "$installed" --new "$work/release2/Brevindal.app"
patch="$work/server/2.0.0.0/patch_2.0.0.0.zip"
patch_size=$(stat -c %s "$patch")

echo
delta="$work/server/2.0.0.0/delta_2.0.0.0.bdelta"
delta_size=$(stat -c %s "$delta")
echo "== 1. whoever holds the update host changes one byte of the patch, of the delta patch and"
echo "   their digests"
cp "$patch" "$work/patch.genuine"
cp "$delta" "$work/delta.genuine"
cp "$work/server/update_info" "$work/update_info.genuine"
python3 - "$patch" "$delta" "$work/server/update_info" <<'PY'
import hashlib, json, sys
patch, delta, manifest = sys.argv[1], sys.argv[2], sys.argv[3]
digests = {}
for key, path in (("diffPatchMd5", patch), ("deltaPatchMd5", delta)):
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0x01
    open(path, "wb").write(data)
    digests[key] = hashlib.md5(data).hexdigest()
doc = json.load(open(manifest))
for entry in doc["patches"]:
    if entry["version"] == "2.0.0.0":
        entry.update(digests)
json.dump(doc, open(manifest, "w"), indent=4)
PY
if "$publisher" --verify --out "$work/server" --public-key "$work/keys/release.pub" > "$work/verify-tampered.out" 2>&1; then
  echo "demo_updater: --verify passed a tampered tree" >&2
  cat "$work/verify-tampered.out" >&2
  exit 1
fi
echo "   publish_patch --verify would have stopped it: $(grep -m 1 '^problem:' "$work/verify-tampered.out")"
echo "   served anyway, to show what the updater does:"
start_service
run_updater "$work/updater-tampered.log"
stop_service
echo "   updater result: ${result:-none}; bundle version: $(cat "$installed/Contents/Resources/version")"
if [ "$result" != failed ] || [ "$(grep -c 'signature check failed' "$work/updater-tampered.log")" -lt 2 ]; then
  echo "demo_updater: the tampered patches were not both refused by their signatures" >&2
  tail -n 20 "$work/updater-tampered.log" >&2
  exit 1
fi
grep -o 'signature check failed for the[^,]*' "$work/updater-tampered.log" | tr -d '"' | sed 's/^/   refused: /'
cp "$work/patch.genuine" "$patch"
cp "$work/delta.genuine" "$delta"
cp "$work/update_info.genuine" "$work/server/update_info"

echo
echo "== 2. the genuine release: the updater fetches its delta patch ($delta_size bytes; the"
echo "   new 4 MiB video travels whole in it); the network cuts it at 40 %, and the full-file"
echo "   patch the updater falls back to as well"
# Three answers: the release's tree (shorter than the cut, whole), the delta, the full-file patch.
start_service --cut-after $((delta_size * 40 / 100)) --cut-times 3 --request-log "$work/requests.jsonl"
echo "   update server: file service on 127.0.0.1:$port serving $work/server"
run_updater "$work/updater-cut.log"
held=$(find "$work/data" -path '*update_patch*' -name '*_2.0.0.0.*' -printf '%f %s bytes, ' | sed 's/, $//')
echo "   first run: ${result:-no result} (downloads cut), held with resume records: ${held:-none}"
if [ "$result" != failed ] || ! grep -q 'delta patch of "2.0.0.0" not used' "$work/updater-cut.log"; then
  echo "demo_updater: the cut delta patch did not fall back to the full-file patch" >&2
  tail -n 20 "$work/updater-cut.log" >&2
  exit 1
fi
echo "bundle version before: $(cat "$installed/Contents/Resources/version")"
run_updater "$work/updater.log"
stop_service
echo "bundle version after:  $(cat "$installed/Contents/Resources/version")"
if [ "$result" != succeeded ]; then
  echo "demo_updater: the update did not succeed (${result:-no result})" >&2
  tail -n 20 "$work/updater.log" >&2
  exit 1
fi
served=$(python3 - "$work/requests.jsonl" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
print(" + ".join("%s %d (%d)" % (l["path"].rsplit("/", 1)[-1], l["sent"], l["status"]) for l in lines))
PY
)
echo "== update ${result}: resumed with $(grep -o 'resuming.*' "$work/updater.log" | head -n 1 | tr -d '"')"
echo "   bytes served: $served; the delta patch has $delta_size;" \
  "new file present: $([ -f "$installed/Contents/Resources/sounds/bell.wav" ] && echo yes || echo no)"
if ! grep -q 'delta patch of "2.0.0.0" applied' "$work/updater.log"; then
  echo "demo_updater: version 2.0.0.0 did not come from its delta patch" >&2
  tail -n 20 "$work/updater.log" >&2
  exit 1
fi

echo
echo "== 3. version 3.0.0.0 changes a few bytes of the client program and of the video"
cp -a "$work/release2" "$work/release3"
r3="$work/release3/Brevindal.app"
printf '3.0.0.0' > "$r3/Contents/Resources/version"
python3 - "$r3/Contents/Resources/intro.mov" "$r3/Contents/MacOS/brevindal" <<'PY'
import sys
for path in sys.argv[1:]:
    try:
        data = bytearray(open(path, "rb").read())
    except FileNotFoundError:
        continue
    middle = len(data) // 2
    data[middle:middle] = b"3.0.0.0 edit"
    data[100:108] = b"version3"
    open(path, "wb").write(data)
PY
"$publisher" --old "$work/release2/Brevindal.app" --new "$r3" --version 3.0.0.0 \
  --out "$work/server" --force-update --signing-key "$work/keys/release"
"$publisher" --verify --out "$work/server" --public-key "$work/keys/release.pub" \
  --old "$work/release2/Brevindal.app" --new "$r3"
full3=$(stat -c %s "$work/server/3.0.0.0/patch_3.0.0.0.zip")
delta3=$(stat -c %s "$work/server/3.0.0.0/delta_3.0.0.0.bdelta")
echo "   full-file patch $full3 bytes, delta patch $delta3 bytes"
start_service --request-log "$work/requests3.jsonl"
run_updater "$work/updater3.log"
stop_service
fetched=$(python3 -c 'import json,sys; print(" ".join("%s (%d bytes)" % (r["path"], r["sent"]) for r in (json.loads(l) for l in open(sys.argv[1]) if l.strip())))' "$work/requests3.jsonl")
echo "   fetched: $fetched"
echo "bundle version after:  $(cat "$installed/Contents/Resources/version")"
if [ "$result" != succeeded ] || ! grep -q 'delta patch of "3.0.0.0" applied' "$work/updater3.log" ||
  ! cmp -s "$installed/Contents/Resources/intro.mov" "$r3/Contents/Resources/intro.mov" ||
  grep -q 'patch_3.0.0.0.zip' "$work/requests3.jsonl"; then
  echo "demo_updater: version 3.0.0.0 was not applied from its delta patch alone" >&2
  tail -n 20 "$work/updater3.log" >&2
  exit 1
fi
echo "== update succeeded from the delta patch: $delta3 bytes fetched instead of $full3"

# Kind, permission bits, content digest or link target of every path of a bundle, hidden
# names apart: equal for two bundles exactly when one is the other's release.
tree_of() {
  python3 - "$1" <<'PY'
import hashlib, os, stat, sys
root = sys.argv[1]
for base, dirs, files in os.walk(root):
    dirs[:] = sorted(d for d in dirs if not d.startswith("."))
    for name in sorted(dirs + [f for f in files if not f.startswith(".")]):
        p = os.path.join(base, name)
        st = os.lstat(p)
        rel = os.path.relpath(p, root)
        if stat.S_ISLNK(st.st_mode):
            print(rel, "link", os.readlink(p))
        elif stat.S_ISDIR(st.st_mode):
            print(rel, "folder", oct(st.st_mode & 0o7777))
        else:
            print(rel, "file", oct(st.st_mode & 0o7777), hashlib.sha256(open(p, "rb").read()).hexdigest())
PY
}

echo
echo "== 4. version 4.0.0.0 removes a file, makes one private (mode 0600) and adds a framework"
echo "   with its links: removals, modes and links travel in the signed tree of the release"
cp -a "$work/release3" "$work/release4"
r4="$work/release4/Brevindal.app"
printf '4.0.0.0' > "$r4/Contents/Resources/version"
rm "$r4/Contents/Resources/sounds/bell.wav"
chmod 0600 "$r4/Contents/Resources/lesson_theme.txt"
fw="$r4/Contents/Frameworks/Whiteboard.framework"
mkdir -p "$fw/Versions/A/Resources"
printf 'whiteboard library 4' > "$fw/Versions/A/Whiteboard"
printf 'pens: 12\n' > "$fw/Versions/A/Resources/pens.txt"
ln -s A "$fw/Versions/Current"
ln -s Versions/Current/Whiteboard "$fw/Whiteboard"
ln -s Versions/Current/Resources "$fw/Resources"
"$publisher" --old "$r3" --new "$r4" --version 4.0.0.0 --out "$work/server" --force-update \
  --signing-key "$work/keys/release"
"$publisher" --verify --out "$work/server" --public-key "$work/keys/release.pub" --old "$r3" --new "$r4"
start_service
run_updater "$work/updater4.log"
stop_service
if [ "$result" != succeeded ] || [ "$(tree_of "$installed")" != "$(tree_of "$r4")" ]; then
  echo "demo_updater: the patched bundle is not version 4.0.0.0" >&2
  diff <(tree_of "$installed") <(tree_of "$r4") >&2 || true
  tail -n 20 "$work/updater4.log" >&2
  exit 1
fi
echo "== update succeeded; the patched bundle equals release 4 path by path (kind, mode, SHA-256, link):"
echo "   bell.wav present: $([ -e "$installed/Contents/Resources/sounds/bell.wav" ] && echo yes || echo no)," \
  "lesson_theme.txt mode $(stat -c %a "$installed/Contents/Resources/lesson_theme.txt")," \
  "Whiteboard.framework/Versions/Current -> $(readlink "$installed/Contents/Frameworks/Whiteboard.framework/Versions/Current")"

echo
echo "== 5. versions 5.0.0.0 and 6.0.0.0 are published, then 5.0.0.0 is left out of the manifest"
echo "   (withdrawn, trimmed by hand, or by whoever holds the host): 6.0.0.0 was made from 5.0.0.0"
for v in 5 6; do
  prev=$((v - 1))
  cp -a "$work/release$prev" "$work/release$v"
  printf '%s.0.0.0' "$v" > "$work/release$v/Brevindal.app/Contents/Resources/version"
  printf 'theme: release %s\n' "$v" > "$work/release$v/Brevindal.app/Contents/Resources/lesson_theme.txt"
  "$publisher" --old "$work/release$prev/Brevindal.app" --new "$work/release$v/Brevindal.app" \
    --version "$v.0.0.0" --out "$work/server" --force-update --signing-key "$work/keys/release" > /dev/null
done
python3 - "$work/server/update_info" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["patches"] = [e for e in doc["patches"] if e["version"] != "5.0.0.0"]
json.dump(doc, open(sys.argv[1], "w"), indent=1)
PY
if "$publisher" --verify --out "$work/server" --public-key "$work/keys/release.pub" > "$work/verify5.out" 2>&1; then
  echo "demo_updater: --verify passed a manifest with an entry left out" >&2
  exit 1
fi
echo "   publish_patch --verify: $(grep -m 1 'an entry is missing' "$work/verify5.out")"
before=$(tree_of "$installed")
start_service
run_updater "$work/updater5.log"
stop_service
if [ "$result" != failed ] || [ "$(tree_of "$installed")" != "$before" ]; then
  echo "demo_updater: the release made from a missing entry was not withheld" >&2
  tail -n 20 "$work/updater5.log" >&2
  exit 1
fi
echo "== update failed, as it must: $(grep -m 1 'not for this bundle' "$work/updater5.log")"
echo "   the failure page names Contents/Resources/version; the bundle is unchanged at" \
  "$(cat "$installed/Contents/Resources/version")"
