#!/usr/bin/env bash
# Seeds of fuzz_bundle_tree and fuzz_apply_journal from a real release: the bundle of
# fuzz/updater/BundleFixture.h (release 1.0.0.0) and a release 2.0.0.0 that changes a file,
# removes one, changes a mode, turns a file into a link, adds a folder and moves a framework
# to Versions/B, published by publish_patch; the journals are the real updater's, each
# taken while the updater stood paused before its k-th change to the bundle
# (BREVINDAL_TEST_PAUSE_AT_CHANGE, a development build). Run from the repository with the
# build in build/ (or BUILD_DIR):  fuzz/updater/make_tree_seeds.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$repo/build}
publisher=$build/tools/publish_patch/publish_patch
updater=$build/Brevindal.app/Contents/MacOS/brevindal_updater
service=$build/tools/file_service/brevindal_file_service
work=$(mktemp -d)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

put() { mkdir -p "$(dirname "$1")"; printf "$2" >"$1"; chmod "$3" "$1"; }
old=$work/v1/Brevindal.app/Contents
put "$old/MacOS/brevindal" 'client 1\n' 755
put "$old/Resources/version" '1.0.0.0' 644
put "$old/Resources/a.txt" 'a 1\n' 644
put "$old/Resources/gone.txt" 'gone\n' 644
put "$old/Resources/private.txt" 'private\n' 644
put "$old/Resources/alias.txt" 'alias\n' 644
put "$old/Frameworks/Foo.framework/Versions/A/Foo" 'foo 1\n' 755
ln -s A "$old/Frameworks/Foo.framework/Versions/Current"
ln -s Versions/Current/Foo "$old/Frameworks/Foo.framework/Foo"
cp -a "$work/v1" "$work/v2"
new=$work/v2/Brevindal.app/Contents
put "$new/Resources/version" '2.0.0.0' 644
put "$new/Resources/a.txt" 'a 2\n' 644
rm "$new/Resources/gone.txt"
chmod 600 "$new/Resources/private.txt"
rm "$new/Resources/alias.txt"; ln -s a.txt "$new/Resources/alias.txt"
put "$new/Resources/new/n.txt" 'n\n' 644
rm -r "$new/Frameworks/Foo.framework/Versions/A"
put "$new/Frameworks/Foo.framework/Versions/B/Foo" 'foo 2\n' 755
rm "$new/Frameworks/Foo.framework/Versions/Current"; ln -s B "$new/Frameworks/Foo.framework/Versions/Current"

"$publisher" --old "$work/v1/Brevindal.app" --new "$work/v2/Brevindal.app" --version 2.0.0.0 \
  --out "$work/server" --force-update --no-delta >/dev/null 2>&1
mkdir -p "$repo/fuzz/corpus/fuzz_bundle_tree" "$repo/fuzz/corpus/fuzz_apply_journal"
cp "$work/server/2.0.0.0/tree_2.0.0.0.json" "$repo/fuzz/corpus/fuzz_bundle_tree/release_2.0.0.0.json"

"$service" --listen 127.0.0.1 --port 0 --static "$work/server" >"$work/service.out" 2>/dev/null &
service_pid=$!
for _ in $(seq 100); do grep -q listening "$work/service.out" && break; sleep 0.1; done
url="http://$(sed -n 's/^listening on //p' "$work/service.out" | head -1)/"

export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share QT_QPA_PLATFORM=offscreen
export BREVINDAL_UPDATE_BASE_URL_MAC=$url BREVINDAL_INSTANCE_SCOPE=seeds$$
journal=$work/app/Brevindal.app/.brevindal_apply_journal
# k: before a removal, a folder, a copy, a link and a mode change; last ones after the commit.
for k in 1 3 6 9 12 15 18 21 24 26; do
  rm -rf "$work/app"; mkdir -p "$work/app"; cp -a "$work/v1/Brevindal.app" "$work/app/"
  BREVINDAL_TEST_PAUSE_AT_CHANGE=$k "$updater" "appDir=$work/app/Brevindal.app/Contents/MacOS/" \
    "updateInfoPath=$work/server/update_info" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    state=$(sed 's/.*) \(.\).*/\1/' "/proc/$pid/stat" 2>/dev/null || echo gone)
    [ "$state" = T ] || [ "$state" = gone ] && break
    sleep 0.1
  done
  [ -f "$journal" ] && cp "$journal" "$repo/fuzz/corpus/fuzz_apply_journal/paused_at_$k"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
ls "$repo/fuzz/corpus/fuzz_bundle_tree" "$repo/fuzz/corpus/fuzz_apply_journal"
