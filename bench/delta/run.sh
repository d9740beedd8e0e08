#!/usr/bin/env bash
# Delta patch benchmark: a release pair made from our own programs and libraries built at
# two fixed commits of this tree, plus generated resources, published with publish_patch.
# Prints the full-file and the delta patch's bytes (all files and binaries only), publish
# time, apply time of the full-file patch (ZipUncompress + UpdateFile), of the delta
# (Rebuild + UpdateFile) and of `unzip -o -q` + `cp -a`, and peak memory against the
# delta's bound. Goals: delta at most 1/5 of the full-file patch for the binaries, delta
# apply at most 1.5x the full-file apply, its peak memory within 2 x MAX_DELTA_FILE_BYTES
# + 16 MiB.
#   bench/delta/run.sh BUILD_DIR   (OLD_COMMIT / NEW_COMMIT choose the pair, REPEAT the runs
#                                   per side, BENCH_CACHE where the built pair is kept)
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
build=$(cd "$build" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/scripts/common.sh"

# The pair: 30 commits apart, touching the updater, the upload engine, the client runtime
# and the log uploader (33 files, about 2,000 lines added and 650 removed).
old_commit=${OLD_COMMIT:-9153900e422669cafbfe80fbefef0f5d67745abb}
new_commit=${NEW_COMMIT:-485d33e4179cec64c24091400dfb4295061790c8}
old_version=2.0.0.0
new_version=2.1.0.0
repeat=${REPEAT:-3}
cache=${BENCH_CACHE:-$build/bench/delta-cache}
# DeltaPatch::MAX_DELTA_FILE_BYTES is 64 MiB: a rebuild holds an old file and the new
# one's window; 16 MiB more for the decoder and the process itself.
bound_kib=$(((2 * 64 + 16) * 1024))

for tool in git unzip /usr/bin/time python3 cmp; do
  command -v "$tool" >/dev/null || { echo "bench/delta: $tool is missing" >&2; exit 1; }
done
driver="$build/bench/delta/bench_delta_apply"
publisher="$build/tools/publish_patch/publish_patch"
if [ ! -x "$driver" ] || [ ! -x "$publisher" ]; then
  cmake --build "$build" --target bench_delta_apply publish_patch >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_delta.XXXXXX")
tree=""
cleanup() {
  if [ -n "$tree" ]; then git -C "$root" worktree remove --force "$tree" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The programs and libraries of both commits, built once into the cache. Both builds use
# the same source and build folders (the newer one incrementally), as a release machine
# would, so that paths in the debugging information do not differ between the two.
binaries=(brevindal_updater brevindal_loguploader libupdater_lib.a libupload_engine.a libclient_runtime.a)
build_pair() {
  local stamp="$cache/pair-${old_commit:0:12}-${new_commit:0:12}/complete"
  [ -f "$stamp" ] && return 0
  git -C "$root" cat-file -e "$old_commit^{commit}" 2>/dev/null && git -C "$root" cat-file -e "$new_commit^{commit}" \
    2>/dev/null || { echo "bench/delta: $root does not hold commits $old_commit and $new_commit" >&2; exit 1; }
  local pair="$cache/pair-${old_commit:0:12}-${new_commit:0:12}"
  rm -rf "$pair" "$cache/src" "$cache/build"
  mkdir -p "$pair"
  tree="$cache/src"
  git -C "$root" worktree add --quiet --detach "$tree" "$old_commit"
  local side commit name found
  for side in old new; do
    commit=$old_commit
    [ "$side" = new ] && commit=$new_commit && git -C "$tree" checkout -q --detach "$new_commit"
    echo "bench/delta: building ${commit:0:12} ($side) ..."
    # shellcheck disable=SC2046
    cmake -S "$tree" -B "$cache/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      $(brevindal_launcher_args) >"$cache/configure-$side.log" 2>&1
    cmake --build "$cache/build" -j "$(nproc)" --target brevindal_updater brevindal_loguploader updater_lib \
      upload_engine client_runtime >"$cache/build-$side.log" 2>&1 ||
      { echo "bench/delta: the build of ${commit:0:12} failed, see $cache/build-$side.log" >&2; exit 1; }
    mkdir -p "$pair/$side"
    for name in "${binaries[@]}"; do
      found=$(find "$cache/build" -name "$name" -type f ! -path '*/CMakeFiles/*' | head -1)
      [ -n "$found" ] || { echo "bench/delta: ${commit:0:12} built no $name" >&2; exit 1; }
      cp "$found" "$pair/$side/$name"
    done
  done
  git -C "$root" worktree remove --force "$tree"
  tree=""
  rm -rf "$cache/build"
  touch "$stamp"
}
build_pair
pair="$cache/pair-${old_commit:0:12}-${new_commit:0:12}"

# The bundles: programs in MacOS, libraries in Frameworks, resources of which some are the
# same in both versions, some changed a little, one changed throughout and one is new.
for side in old new; do
  app="$work/$side/Brevindal.app"
  mkdir -p "$app/Contents/MacOS" "$app/Contents/Frameworks" "$app/Contents/Resources"
  install -m 0755 "$pair/$side/brevindal_updater" "$pair/$side/brevindal_loguploader" "$app/Contents/MacOS/"
  install -m 0644 "$pair/$side"/lib*.a "$app/Contents/Frameworks/"
done
printf '%s' "$old_version" >"$work/old/Brevindal.app/Contents/Resources/version"
printf '%s' "$new_version" >"$work/new/Brevindal.app/Contents/Resources/version"
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
def put(side, rel, data):
    path = os.path.join(work, side, "Brevindal.app", "Contents", "Resources", rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
rng = random.Random(2026)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
def text(lines, seed):
    r = random.Random(seed)
    return b"".join(b"%d\t" % i + b" ".join(r.choice(words) for _ in range(12)) + b"\n" for i in range(lines))
# The same in both.
for i in range(3):
    lesson = text(2000, 10 + i)
    put("old", "lessons/lesson%d.txt" % i, lesson)
    put("new", "lessons/lesson%d.txt" % i, lesson)
sounds = random.Random(3).randbytes(512 * 1024)
put("old", "sounds.bin", sounds)
put("new", "sounds.bin", sounds)
# Changed a little: a locale table with some lines reworded and some added.
locale = text(6000, 20).split(b"\n")
put("old", "locale.txt", b"\n".join(locale))
for i in range(0, len(locale), 150):
    locale[i] = locale[i] + b" (reworded)"
locale[3000:3000] = text(40, 21).split(b"\n")
put("new", "locale.txt", b"\n".join(locale))
style = text(800, 30)
put("old", "style.qss", style)
put("new", "style.qss", style.replace(b"a", b"A", 40))
# Changed throughout: artwork redrawn.
put("old", "artwork.bin", random.Random(40).randbytes(768 * 1024))
put("new", "artwork.bin", random.Random(41).randbytes(768 * 1024))
# New in this version.
put("new", "whatsnew.txt", text(300, 50))
PY

# Prints "<wall seconds> <peak KiB>" of a command, from GNU time.
measure() {
  local log="$work/time.log"
  /usr/bin/time -v -o "$log" "$@" >"$work/measure.out" 2>&1 ||
    { echo "bench/delta: failed: $*" >&2; cat "$work/measure.out" >&2; exit 1; }
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log" |
    awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  echo "$wall $rss"
}
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'
}
# Every entry below a folder with its type, mode and content digest.
listing() {
  (cd "$1" && find . -printf '%P %y %m\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}

old_app="$work/old/Brevindal.app"
new_app="$work/new/Brevindal.app"
read -r publish_wall publish_rss < <(measure "$publisher" --old "$old_app" --new "$new_app" \
  --version "$new_version" --out "$work/out" --date 2026-12-16 --json)
full="$work/out/$new_version/patch_$new_version.zip"
delta="$work/out/$new_version/delta_$new_version.bdelta"
[ -f "$full" ] || { echo "bench/delta: publish_patch wrote no $full" >&2; exit 1; }
[ -f "$delta" ] || { echo "bench/delta: publish_patch wrote no $delta" >&2; exit 1; }
if "$publisher" --help | grep -q -- --no-delta; then
  read -r zip_only_wall _ < <(measure "$publisher" --old "$old_app" --new "$new_app" \
    --version "$new_version" --out "$work/out_zip_only" --date 2026-12-16 --no-delta)
else
  zip_only_wall=""
fi

full_bytes=$(stat -c %s "$full")
delta_bytes=$(stat -c %s "$delta")
# Binaries: whatever lies in MacOS or Frameworks. The zip's compressed size of each entry
# against the length of the delta's frame of it.
binary_re='^Contents/(MacOS|Frameworks)/'
full_bin=$(unzip -v "$full" | awk -v re="$binary_re" '$8 ~ re { s += $3 } END { print s + 0 }')
"$driver" index "$delta" >"$work/index.tsv"
delta_bin=$(awk -F'\t' -v re="$binary_re" '$1 ~ re { s += $4 } END { print s + 0 }' "$work/index.tsv")
new_bin=$(awk -F'\t' -v re="$binary_re" '$1 ~ re { s += $5 } END { print s + 0 }' "$work/index.tsv")
bin_deltas=$(awk -F'\t' -v re="$binary_re" '$1 ~ re && $3 == "delta" { n++ } END { print n + 0 }' "$work/index.tsv")
bin_files=$(awk -F'\t' -v re="$binary_re" '$1 ~ re { n++ } END { print n + 0 }' "$work/index.tsv")

# Each side runs REPEAT times on a fresh copy of the old bundle, the sides taking turns,
# each after a sync; the median wall time counts.
declare -a full_walls=() delta_walls=() tools_walls=()
full_rss=0
delta_rss=0
tools_rss=0
max() { [ "$1" -gt "$2" ] && echo "$1" || echo "$2"; }
for rep in $(seq "$repeat"); do
  for side in full delta tools; do
    dir="$work/apply_$side"
    rm -rf "$dir"
    mkdir -p "$dir"
    cp -a "$old_app" "$dir/Brevindal.app"
    case $side in
      full | tools) cp "$full" "$dir/patch.zip" ;;
      delta) cp "$delta" "$dir/patch.bdelta" ;;
    esac
    cat "$dir"/patch.* >/dev/null
    sync
    case $side in
      full)
        read -r wall rss < <(measure "$driver" full "$dir/patch.zip" "$dir/Brevindal.app")
        full_walls+=("$wall")
        full_rss=$(max "$full_rss" "$rss")
        ;;
      delta)
        read -r wall rss < <(measure "$driver" delta "$dir/patch.bdelta" "$dir/Brevindal.app" "$new_version")
        delta_walls+=("$wall")
        delta_rss=$(max "$delta_rss" "$rss")
        ;;
      tools)
        read -r wall rss < <(measure bash -c \
          "unzip -o -q '$dir/patch.zip' -d '$dir/patch' && cp -a '$dir/patch/.' '$dir/Brevindal.app/'")
        tools_walls+=("$wall")
        tools_rss=$(max "$tools_rss" "$rss")
        ;;
    esac
  done
  # Both of the updater's ways must give the new bundle exactly: content, types and modes.
  for side in full delta; do
    if ! diff <(listing "$work/apply_$side/Brevindal.app") <(listing "$new_app") >"$work/diff.txt"; then
      echo "bench/delta: the bundle patched by the $side patch differs from the new one:" >&2
      head -20 "$work/diff.txt" >&2
      exit 1
    fi
  done
  for journal in "$work/apply_full/patch.zip.journal" "$work/apply_delta/patch.bdelta.journal"; do
    [ ! -e "$journal" ] || { echo "bench/delta: $journal was left behind" >&2; exit 1; }
  done
done
full_wall=$(median "${full_walls[@]}")
delta_wall=$(median "${delta_walls[@]}")
tools_wall=$(median "${tools_walls[@]}")

all_ratio=$(ratio "$delta_bytes" "$full_bytes")
bin_ratio=$(ratio "$delta_bin" "$full_bin")
apply_ratio=$(ratio "$delta_wall" "$full_wall")
tools_ratio=$(ratio "$full_wall" "$tools_wall")
echo "pair: ${old_commit:0:12} ($old_version) -> ${new_commit:0:12} ($new_version), $bin_files binaries of $((new_bin / 1024)) KiB, $bin_deltas of them as deltas"
printf 'all files:     full-file patch %10d B | delta patch %10d B | ratio %s\n' "$full_bytes" "$delta_bytes" "$all_ratio"
printf 'binaries only: full-file patch %10d B | delta frames %9d B | ratio %s (goal <= 0.2)\n' "$full_bin" "$delta_bin" "$bin_ratio"
printf 'publish: %.2f s, peak %d KiB%s\n' "$publish_wall" "$publish_rss" \
  "${zip_only_wall:+ (without the delta, --no-delta: $zip_only_wall s)}"
printf 'apply, median of %d: full-file %.2f s, peak %d KiB | delta %.2f s, peak %d KiB | unzip+cp -a %.2f s, peak %d KiB\n' \
  "$repeat" "$full_wall" "$full_rss" "$delta_wall" "$delta_rss" "$tools_wall" "$tools_rss"
echo "apply ratios: delta/full-file $apply_ratio (goal <= 1.5), full-file/unzip+cp $tools_ratio"
echo "memory bound (2 x MAX_DELTA_FILE_BYTES + 16 MiB): $bound_kib KiB; publisher $publish_rss, full-file apply $full_rss, delta apply $delta_rss KiB"

status=0
if awk -v r="$bin_ratio" 'BEGIN { exit !(r > 0.2) }'; then
  echo "bench/delta: the binaries' delta is $bin_ratio of the full-file patch, above the goal of 0.2"
  status=1
fi
if awk -v r="$apply_ratio" 'BEGIN { exit !(r > 1.5) }'; then
  echo "bench/delta: the delta applies in $apply_ratio of the full-file time, above the goal of 1.5"
  status=1
fi
if [ "$delta_rss" -gt "$bound_kib" ]; then
  echo "bench/delta: the delta apply peaked at $delta_rss KiB, above the bound of $bound_kib KiB"
  status=1
fi
[ $status -eq 0 ] && echo "bench/delta: within the goals (binaries $bin_ratio <= 0.2, apply $apply_ratio <= 1.5, memory within the bound)"
exit $status
