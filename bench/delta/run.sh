#!/usr/bin/env bash
# Delta patches against full-file patches, on releases of our own programs. Each release is
# a pair of bundles holding our programs and libraries built at two fixed commits of this
# tree, plus generated resources, published with publish_patch. Prints the full-file and the
# delta patch's bytes (all files and binaries only), publish time, apply time of the
# full-file patch (ZipUncompress + UpdateFile), of the delta (Rebuild + UpdateFile) and of
# `unzip -o -q` + `cp -a`, and peak memory against the delta's bound. Goals: the binaries'
# delta at most 1/5 of their full-file patch, delta apply at most 1.5x the full-file apply,
# its peak memory within 2 x MAX_DELTA_FILE_BYTES + 16 MiB; both applies must give the new
# bundle exactly (a difference ends the run).
# The binaries are laid into the bundles as a release ships them: without their debugging
# information (on macOS it travels apart, in a dSYM), which moves wherever code changes.
# Then each changed binary of the releases, each binary of pairs of Debian package versions
# (DEBIAN_PAIRS, fetched with `apt-get download PKG=VERSION` when the registry still offers
# both) and a generated 60 MiB file with a few edits, side by side: our delta frame, bsdiff,
# xdelta3 -9 and zstd -19 --long=27 --patch-from, the ratio of ours to the smallest, make and
# apply time and peak memory of each. Goals: at most 1.0 of the smallest tool on every pair,
# a geometric mean of at most 0.8.
#   bench/delta/run.sh BUILD_DIR   (PAIRS chooses the commit pairs ("none" for none), REPEAT the
#                                   runs per side,
#                                   BENCH_CACHE where the built programs are kept,
#                                   KEEP_DEBUG=1 keeps the debugging information in,
#                                   DEBIAN_PAIRS="PKG=OLD:NEW ..." (versions with their epoch,
#                                   "none" for none),
#                                   LARGE_MIB the generated file's size, 0 for none,
#                                   COMPARE=0 leaves the side-by-side table out)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../arguments.sh"
bench_take_arguments "$@"
build=${1:?usage: run.sh BUILD_DIR}
build=$(cd "$build" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/scripts/common.sh"

# Two releases, each a pair of fixed commits: a small one (28 commits apart, 9 source files of
# the updater and the upload engine, 144 lines added and 142 removed) and a large one (71
# commits apart, 33 files of the updater, the upload engine, the client runtime and the log
# uploader, about 1,970 lines added and 660 removed). PAIRS="OLD:NEW ..." chooses others.
pairs=${PAIRS:-"1fa93a559f33b117251e4f44b6867968fe8a014a:485d33e4179cec64c24091400dfb4295061790c8
9153900e422669cafbfe80fbefef0f5d67745abb:485d33e4179cec64c24091400dfb4295061790c8"}
[ "$pairs" = none ] && pairs=""
old_version=2.0.0.0
new_version=2.1.0.0
repeat=${REPEAT:-3}
cache=${BENCH_CACHE:-$build/bench/delta-cache}
# DeltaPatch::MAX_DELTA_FILE_BYTES is 64 MiB: a rebuild holds an old file and the new
# one's window; 16 MiB more for the decoder and the process itself.
bound_kib=$(((2 * 64 + 16) * 1024))

# The standard tools our delta is measured against: installed here, for this benchmark only.
compare=${COMPARE:-1}
if [ "$compare" = 1 ]; then
  brevindal_install_missing bsdiff xdelta3 zstd
fi
for tool in git unzip /usr/bin/time python3 cmp strip; do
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

# The programs and libraries of each commit, built once into the cache. Every build uses
# the same source and build folders (later ones incrementally), as a release machine would,
# so that paths in the debugging information do not differ between versions.
build_commit() {
  local commit=$1 bin="$cache/bin-${1:0:12}" name found target
  [ -f "$bin/complete" ] && return 0
  git -C "$root" cat-file -e "$commit^{commit}" 2>/dev/null ||
    { echo "bench/delta: $root does not hold commit $commit" >&2; exit 1; }
  if [ -z "$tree" ]; then
    # A folder left by an interrupted run goes first (--force: it may still be registered).
    git -C "$root" worktree remove --force "$cache/src" >/dev/null 2>&1 || true
    rm -rf "$cache/src"
    tree="$cache/src"
    git -C "$root" worktree add --force --quiet --detach "$tree" "$commit"
  else
    git -C "$tree" checkout -q --detach "$commit"
  fi
  echo "bench/delta: building ${commit:0:12} ..."
  # shellcheck disable=SC2046
  cmake -S "$tree" -B "$cache/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    $(brevindal_launcher_args) >"$cache/configure-${commit:0:12}.log" 2>&1
  # The updater's library was split in two (updater_core, updater_window); a commit before the
  # split has updater_lib, whose name later became an alias that is no target of its own.
  local -a libraries=(updater_lib upload_engine client_runtime)
  if grep -q 'add_library(updater_core' "$tree/updater/CMakeLists.txt"; then
    libraries=(updater_core updater_window upload_engine client_runtime)
  fi
  local -a binaries=(brevindal_updater brevindal_loguploader)
  for target in "${libraries[@]}"; do binaries+=("lib$target.a"); done
  cmake --build "$cache/build" -j "$(nproc)" --target brevindal_updater brevindal_loguploader "${libraries[@]}" \
    >"$cache/build-${commit:0:12}.log" 2>&1 ||
    { echo "bench/delta: the build of ${commit:0:12} failed, see $cache/build-${commit:0:12}.log" >&2; exit 1; }
  rm -rf "$bin"
  mkdir -p "$bin"
  for name in "${binaries[@]}"; do
    found=$(find "$cache/build" -name "$name" -type f ! -path '*/CMakeFiles/*' | head -1)
    [ -n "$found" ] || { echo "bench/delta: ${commit:0:12} built no $name" >&2; exit 1; }
    cp "$found" "$bin/$name"
  done
  touch "$bin/complete"
}
mkdir -p "$cache"
for pair in $pairs; do
  build_commit "${pair%%:*}"
  build_commit "${pair##*:}"
done
if [ -n "$tree" ]; then
  git -C "$root" worktree remove --force "$tree"
  tree=""
  rm -rf "$cache/build"
fi

# Runs a command under GNU time; "<wall seconds> <peak KiB>" go to $work/measured.
measure() {
  local log="$work/time.log"
  /usr/bin/time -v -o "$log" "$@" >"$work/measure.out" 2>&1 ||
    { echo "bench/delta: failed: $*" >&2; cat "$work/measure.out" >&2; exit 1; }
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log" |
    awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  echo "$wall $rss" >"$work/measured"
}
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'
}
max() { if [ "$1" -gt "$2" ]; then echo "$1"; else echo "$2"; fi; }
# Every entry below a folder with its type and mode, then the digest of every file.
listing() {
  (cd "$1" && find . -printf '%P %y %m\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}

# The bundles of a pair: programs in MacOS, libraries in Frameworks, resources of which
# some are the same in both versions, some changed a little, one changed throughout and
# one is new.
make_bundles() {
  local old_bin=$1 new_bin=$2 dir=$3 side bin app
  for side in old new; do
    bin=$old_bin
    [ "$side" = new ] && bin=$new_bin
    app="$dir/$side/Brevindal.app"
    mkdir -p "$app/Contents/MacOS" "$app/Contents/Frameworks" "$app/Contents/Resources"
    install -m 0755 "$bin/brevindal_updater" "$bin/brevindal_loguploader" "$app/Contents/MacOS/"
    install -m 0644 "$bin"/lib*.a "$app/Contents/Frameworks/"
    if [ "${KEEP_DEBUG:-0}" != 1 ]; then
      strip --strip-debug "$app/Contents/MacOS/"* "$app/Contents/Frameworks/"*
    fi
  done
  printf '%s' "$old_version" >"$dir/old/Brevindal.app/Contents/Resources/version"
  printf '%s' "$new_version" >"$dir/new/Brevindal.app/Contents/Resources/version"
  python3 - "$dir" <<'PY'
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
# Changed a little: a locale table with some lines reworded and some added, a style sheet.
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
}

# Publishes one pair and applies it three ways; prints the figures and clears `ok` when a
# goal is missed.
ok=1
run_pair() {
  local old_commit=$1 new_commit=$2 dir="$work/pair"
  rm -rf "$dir"
  mkdir -p "$dir"
  make_bundles "$cache/bin-${old_commit:0:12}" "$cache/bin-${new_commit:0:12}" "$dir"
  local old_app="$dir/old/Brevindal.app" new_app="$dir/new/Brevindal.app"
  local publish_wall publish_rss zip_only_wall wall rss
  measure "$publisher" --old "$old_app" --new "$new_app" --version "$new_version" --out "$dir/out" \
    --date 2026-12-16 --json
  read -r publish_wall publish_rss <"$work/measured"
  measure "$publisher" --old "$old_app" --new "$new_app" --version "$new_version" --out "$dir/out_zip_only" \
    --date 2026-12-16 --no-delta
  read -r zip_only_wall _ <"$work/measured"
  local full="$dir/out/$new_version/patch_$new_version.zip"
  local delta="$dir/out/$new_version/delta_$new_version.bdelta"
  [ -f "$full" ] || { echo "bench/delta: publish_patch wrote no $full" >&2; exit 1; }
  [ -f "$delta" ] || { echo "bench/delta: publish_patch wrote no $delta" >&2; exit 1; }

  local full_bytes delta_bytes full_bin delta_bin new_bin bin_deltas bin_files
  full_bytes=$(stat -c %s "$full")
  delta_bytes=$(stat -c %s "$delta")
  # Binaries: whatever lies in MacOS or Frameworks. The zip's compressed size of each entry
  # against the length of the delta's frame of it.
  local binary_re='^Contents/(MacOS|Frameworks)/'
  full_bin=$(unzip -v "$full" | awk -v re="$binary_re" '$8 ~ re { s += $3 } END { print s + 0 }')
  "$driver" index "$delta" >"$dir/index.tsv"
  delta_bin=$(awk -F'\t' -v re="$binary_re" '$1 ~ re { s += $4 } END { print s + 0 }' "$dir/index.tsv")
  new_bin=$(awk -F'\t' -v re="$binary_re" '$1 ~ re { s += $5 } END { print s + 0 }' "$dir/index.tsv")
  bin_deltas=$(awk -F'\t' -v re="$binary_re" '$1 ~ re && ($3 == "delta" || $3 == "approx") { n++ } END { print n + 0 }' "$dir/index.tsv")
  bin_files=$(awk -F'\t' -v re="$binary_re" '$1 ~ re { n++ } END { print n + 0 }' "$dir/index.tsv")

  # Each side runs REPEAT times on a fresh copy of the old bundle, the sides taking turns,
  # each after a sync; the median wall time counts.
  local -a full_walls=() delta_walls=() tools_walls=()
  local full_rss=0 delta_rss=0 tools_rss=0 side apply
  for _ in $(seq "$repeat"); do
    for side in full delta tools; do
      apply="$dir/apply_$side"
      rm -rf "$apply"
      mkdir -p "$apply"
      cp -a "$old_app" "$apply/Brevindal.app"
      case $side in
        full | tools) cp "$full" "$apply/patch.zip" ;;
        delta) cp "$delta" "$apply/patch.bdelta" ;;
      esac
      cat "$apply"/patch.* >/dev/null
      sync
      case $side in
        full) measure "$driver" full "$apply/patch.zip" "$apply/Brevindal.app" ;;
        delta) measure "$driver" delta "$apply/patch.bdelta" "$apply/Brevindal.app" "$new_version" ;;
        tools) measure bash -c \
          "unzip -o -q '$apply/patch.zip' -d '$apply/patch' && cp -a '$apply/patch/.' '$apply/Brevindal.app/'" ;;
      esac
      read -r wall rss <"$work/measured"
      case $side in
        full) full_walls+=("$wall"); full_rss=$(max "$full_rss" "$rss") ;;
        delta) delta_walls+=("$wall"); delta_rss=$(max "$delta_rss" "$rss") ;;
        tools) tools_walls+=("$wall"); tools_rss=$(max "$tools_rss" "$rss") ;;
      esac
    done
    # Removals are not the copy's: the updater makes them when it brings the bundle to the
    # release's signed tree (a pair across the updater library's split removes
    # libupdater_lib.a). The delta's index lists them; they go here the same way, and nothing
    # else may differ.
    for side in full delta; do
      while IFS=$'\t' read -r rel action _; do
        if [ "$action" = remove ]; then rm -rf "${dir:?}/apply_$side/Brevindal.app/$rel"; fi
      done <"$dir/index.tsv"
    done
    # Both of the updater's ways must give the new bundle exactly: content, types and modes.
    for side in full delta; do
      if ! diff <(listing "$dir/apply_$side/Brevindal.app") <(listing "$new_app") >"$dir/diff.txt"; then
        echo "bench/delta: the bundle patched by the $side patch differs from the new one:" >&2
        head -20 "$dir/diff.txt" >&2
        exit 1
      fi
    done
    for journal in "$dir/apply_full/patch.zip.journal" "$dir/apply_delta/patch.bdelta.journal"; do
      [ ! -e "$journal" ] || { echo "bench/delta: $journal was left behind" >&2; exit 1; }
    done
  done
  local full_wall delta_wall tools_wall all_ratio bin_ratio apply_ratio tools_ratio
  full_wall=$(median "${full_walls[@]}")
  delta_wall=$(median "${delta_walls[@]}")
  tools_wall=$(median "${tools_walls[@]}")
  all_ratio=$(ratio "$delta_bytes" "$full_bytes")
  bin_ratio=$(ratio "$delta_bin" "$full_bin")
  apply_ratio=$(ratio "$delta_wall" "$full_wall")
  tools_ratio=$(ratio "$full_wall" "$tools_wall")

  local debug="without debugging information"
  [ "${KEEP_DEBUG:-0}" = 1 ] && debug="with debugging information"
  echo "-- ${old_commit:0:12} ($old_version) -> ${new_commit:0:12} ($new_version): $bin_files binaries of $((new_bin / 1024)) KiB ($debug), $bin_deltas of them as deltas"
  printf 'all files:     full-file patch %10d B | delta patch  %10d B | ratio %s\n' "$full_bytes" "$delta_bytes" "$all_ratio"
  printf 'binaries only: full-file patch %10d B | delta frames %10d B | ratio %s (goal <= 0.2)\n' \
    "$full_bin" "$delta_bin" "$bin_ratio"
  printf 'publish: %.2f s, peak %d KiB (full-file patch only, --no-delta: %.2f s)\n' \
    "$publish_wall" "$publish_rss" "$zip_only_wall"
  printf 'apply, median of %d: full-file %.2f s, peak %d KiB | delta %.2f s, peak %d KiB | unzip+cp -a %.2f s, peak %d KiB\n' \
    "$repeat" "$full_wall" "$full_rss" "$delta_wall" "$delta_rss" "$tools_wall" "$tools_rss"
  echo "apply ratios: delta/full-file $apply_ratio (goal <= 1.5), full-file/unzip+cp $tools_ratio"
  echo "memory: bound $bound_kib KiB (2 x MAX_DELTA_FILE_BYTES + 16 MiB); delta apply $delta_rss, full-file apply $full_rss, publisher $publish_rss KiB"
  if awk -v r="$bin_ratio" 'BEGIN { exit !(r > 0.2) }'; then
    echo "bench/delta: the binaries' delta is $bin_ratio of the full-file patch, above the goal of 0.2"
    ok=0
  fi
  if awk -v r="$apply_ratio" 'BEGIN { exit !(r > 1.5) }'; then
    echo "bench/delta: the delta applies in $apply_ratio of the full-file time, above the goal of 1.5"
    ok=0
  fi
  if [ "$delta_rss" -gt "$bound_kib" ]; then
    echo "bench/delta: the delta apply peaked at $delta_rss KiB, above the bound of $bound_kib KiB"
    ok=0
  fi
  if [ "$compare" = 1 ]; then
    local rel
    while IFS= read -r rel; do
      if [ -f "$old_app/$rel" ] && ! cmp -s "$old_app/$rel" "$new_app/$rel"; then
        compare_file "$old_app/$rel" "$new_app/$rel" "${old_commit:0:7}>${new_commit:0:7} $(basename "$rel")"
      fi
    done < <(cd "$new_app" && find Contents/MacOS Contents/Frameworks -type f | sort)
  fi
  rm -rf "$dir"
}

# One changed file by every tool: sizes, make and apply wall time and peak memory; each result
# must equal the new file. Rows go to $work/compare.tsv.
compare_file() {
  local old=$1 new=$2 label=$3 dir="$work/cmp" name
  rm -rf "$dir"
  mkdir -p "$dir/bundle" "$dir/new"
  name=$(basename "$new")
  cp "$new" "$dir/new/$name"
  cp "$old" "$dir/bundle/$name"
  local -a sizes=() makes=() applies=() peaks=()
  local tool wall rss make_rss out enc="" ours_line=""
  for tool in ours bsdiff xdelta3 zstd; do
    out="$dir/out_$tool"
    case $tool in
      ours) measure "$driver" make "$old" "$dir/new/$name" "$dir/p.bdelta"
            ours_line=$(grep -E "^(whole|delta|approx)$(printf '\t')" "$work/measure.out" | tail -1)
            enc=${ours_line%%$'\t'*} ;;
      bsdiff) measure bsdiff "$old" "$new" "$dir/p.bsdiff" ;;
      xdelta3) measure xdelta3 -9 -e -f -s "$old" "$new" "$dir/p.xd3" ;;
      zstd) measure zstd -q -f -19 --long=27 --patch-from="$old" "$new" -o "$dir/p.zst" ;;
    esac
    read -r wall make_rss <"$work/measured"
    makes+=("$wall")
    case $tool in
      ours) sizes+=("${ours_line##*$'\t'}")
            measure "$driver" rebuild "$dir/p.bdelta" "$dir/bundle" "$dir/rebuilt"
            out="$dir/rebuilt/$name" ;;
      bsdiff) sizes+=("$(stat -c %s "$dir/p.bsdiff")"); measure bspatch "$old" "$out" "$dir/p.bsdiff" ;;
      xdelta3) sizes+=("$(stat -c %s "$dir/p.xd3")"); measure xdelta3 -d -f -s "$old" "$dir/p.xd3" "$out" ;;
      zstd) sizes+=("$(stat -c %s "$dir/p.zst")")
            measure zstd -q -f -d --long=27 --patch-from="$old" "$dir/p.zst" -o "$out" ;;
    esac
    read -r wall rss <"$work/measured"
    applies+=("$wall")
    peaks+=("$(max "$make_rss" 0)/$rss")
    cmp -s "$out" "$new" || { echo "bench/delta: $tool did not give $label back" >&2; exit 1; }
  done
  local best=${sizes[1]} r
  for r in "${sizes[2]}" "${sizes[3]}"; do [ "$r" -lt "$best" ] && best=$r; done
  r=$(ratio "${sizes[0]}" "$best")
  printf '%s\t%d\t%d\t%s\t%d\t%d\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" \
    "$(stat -c %s "$new")" "${sizes[0]}" "$enc" "${sizes[1]}" "${sizes[2]}" "${sizes[3]}" "$r" \
    "${makes[0]}" "${makes[1]}" "${makes[2]}" "${makes[3]}" "${applies[0]}" "${applies[1]}" "${applies[2]}" \
    "${applies[3]}" "${peaks[0]}" "${peaks[1]}" "${peaks[3]}" >>"$work/compare.tsv"
  rm -rf "$dir"
}

for pair in $pairs; do
  run_pair "${pair%%:*}" "${pair##*:}"
done

# Pairs of versions of Debian libraries and programs (security updates of bookworm): the
# binaries of each package that changed, 64 KiB or more.
debian_pairs=${DEBIAN_PAIRS:-"libssl3=3.0.20-1~deb12u2:3.0.22-1~deb12u2 libcurl4=7.88.1-10+deb12u5:7.88.1-10+deb12u15
libxml2=2.9.14+dfsg-1.3~deb12u4:2.9.14+dfsg-1.3~deb12u6 libc6=2.36-9+deb12u14:2.36-9+deb12u15
libsystemd0=252.38-1~deb12u1:252.39-1~deb12u2 zstd=1.5.4+dfsg2-5:1.5.4+dfsg2-5+deb12u1
git=1:2.39.5-0+deb12u2:1:2.39.5-0+deb12u3"}
[ "$debian_pairs" = none ] && debian_pairs=""
if [ "$compare" = 1 ]; then
  for pair in $debian_pairs; do
    pkg=${pair%%=*}
    # Either version may carry an epoch ("1:2.39.5-0+deb12u2"): digits and a colon before it.
    [[ ${pair#*=} =~ ^(([0-9]+:)?[^:]+):(([0-9]+:)?[^:]+)$ ]] ||
      { echo "bench/delta: DEBIAN_PAIRS takes PKG=OLD:NEW, not $pair" >&2; exit 1; }
    old_v=${BASH_REMATCH[1]}
    new_v=${BASH_REMATCH[3]}
    debs="$cache/debian/$pkg"
    mkdir -p "$debs"
    fetched=1
    for v in "$old_v" "$new_v"; do
      if [ ! -d "$debs/$v" ]; then
        if (cd "$debs" && apt-get download "$pkg=$v" >/dev/null 2>&1); then
          mkdir -p "$debs/$v"
          # The file's name writes the epoch's colon as %3a.
          dpkg-deb -x "$(ls "$debs/${pkg}_${v/:/%3a}"_*.deb | head -1)" "$debs/$v"
        else
          fetched=0
        fi
      fi
    done
    if [ $fetched = 0 ]; then
      echo "bench/delta: skipping $pkg $old_v -> $new_v: the registry does not offer both versions"
      continue
    fi
    # A package may ship the same program twice (git in /usr/bin and /usr/lib/git-core): once.
    declare -A seen=()
    while IFS= read -r rel; do
      f_old="$debs/$old_v/$rel"
      f_new="$debs/$new_v/$rel"
      if [ -f "$f_old" ] && [ ! -L "$f_old" ] && ! cmp -s "$f_old" "$f_new" && head -c 4 "$f_new" | grep -q ELF; then
        digest=$(cat "$f_old" "$f_new" | sha256sum | cut -c1-64)
        [ -z "${seen[$digest]-}" ] || continue
        seen[$digest]=1
        compare_file "$f_old" "$f_new" "$pkg $old_v>$new_v $(basename "$rel")"
      fi
    done < <(cd "$debs/$new_v" && find . -type f -size +64k | sed 's|^\./||' | sort)
    unset seen
  done
  # One large file with a few edits (moved and replaced runs), as a resource pack changes.
  large_mib=${LARGE_MIB:-60}
  if [ "$large_mib" -gt 0 ]; then
    python3 - "$work/large_old.bin" "$work/large_new.bin" "$large_mib" <<'PY'
import random, sys
size = int(sys.argv[3]) << 20
r = random.Random(60)
words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9))) for _ in range(5000)]
# Half text, half incompressible, in 1 MiB blocks.
blocks = []
for i in range(size >> 20):
    if i % 2:
        blocks.append(r.randbytes(1 << 20))
    else:
        t = b" ".join(r.choice(words) for _ in range(250000))
        blocks.append(t[: 1 << 20].ljust(1 << 20, b"."))
old = b"".join(blocks)
new = bytearray(old)
for k in range(40):
    at = r.randrange(len(new) - 200)
    new[at:at + 100] = r.randbytes(100)
new[size // 3:size // 3] = r.randbytes(4096)
del new[2 * size // 3:2 * size // 3 + 8192]
open(sys.argv[1], "wb").write(old)
open(sys.argv[2], "wb").write(bytes(new))
PY
    compare_file "$work/large_old.bin" "$work/large_new.bin" "generated ${large_mib} MiB file"
  fi
  if [ -s "$work/compare.tsv" ]; then
    echo "-- each changed file side by side (bytes; make and apply wall seconds; peak KiB make/apply)"
    printf '%-52s %10s %9s %-6s %9s %9s %9s %6s | %-23s | %-23s | %s\n' pair size ours enc bsdiff xdelta3 zstd ratio \
      "make ours/bsd/xd3/zst" "apply ours/bsd/xd3/zst" "peak ours, bsdiff, zstd"
    awk -F'\t' '{ printf "%-52s %10d %9d %-6s %9d %9d %9d %6.3f | %5.1f %5.1f %5.1f %5.1f | %5.2f %5.2f %5.2f %5.2f | %s %s %s\n",
      $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19 }' "$work/compare.tsv"
    read -r geo worst over < <(awk -F'\t' '{ s += log($8); n++; if ($8 > w) w = $8; if ($8 > 1.0) o++ }
      END { printf "%.3f %.3f %d\n", exp(s / n), w, o + 0 }' "$work/compare.tsv")
    echo "ours against the smallest standard tool: geometric mean $geo (goal <= 0.8), worst $worst (goal <= 1.0), $over pairs above 1.0"
    if awk -v g="$geo" -v w="$worst" 'BEGIN { exit !(g > 0.8 || w > 1.0) }'; then
      echo "bench/delta: our delta misses the smallest standard tool's goal"
      ok=0
    fi
  fi
fi
if [ $ok -eq 1 ]; then
  echo "bench/delta: every pair within the goals (binaries <= 0.2 of the full-file patch, apply <= 1.5x, memory within the bound)"
  exit 0
fi
exit 1
