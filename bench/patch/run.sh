#!/usr/bin/env bash
# Patch application benchmark: a generated patch (default 300 MiB in 3,000 files) is
# unpacked and copied over a bundle with ZipUncompress + UpdateFile (journalled), with
# the same copy without journal (CopyDirectoryFiles), and with `unzip -o -q` followed by
# `cp -a`. Prints the ratios of wall times (the journal's cost is the first against the
# second) and peak memory; a smaller patch is run too, to show that memory does not grow
# with the patch. Goal: ratio at most 1.25 (expected within 1.0). A fourth side ends the apply
# on the release's signed tree (removals, modes, the whole-bundle comparison), its tree read
# from a listing made beforehand; the cost of hashing the whole new bundle (what the publisher
# does, and the most a comparison can read) is timed on its own, beside sha256sum of the same
# files. Goal for the tree side: ratio at most 1.0.
#   bench/patch/run.sh BUILD_DIR        (PATCH_MIB / PATCH_FILES override the size,
#                                        REPEAT the runs per side)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../arguments.sh"
bench_take_arguments "$@"
build=${1:?usage: run.sh BUILD_DIR}
bin="$build/bench/patch/bench_patch_apply"
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target bench_patch_apply >/dev/null
fi
for tool in zip unzip /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench/patch: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_patch.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Prints "<wall seconds> <peak KiB>" of a command, from GNU time.
measure() {
  local log="$work/time.log"
  /usr/bin/time -v -o "$log" "$@" >/dev/null
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log" |
    awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  echo "$wall $rss"
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# One round: PATCH_MIB in PATCH_FILES files over a bundle that holds older versions of
# every file (so both sides replace files, as an update does).
round() {
  local mib=$1 files=$2 dir="$work/round_$1"
  mkdir -p "$dir/new" "$dir/old"
  python3 - "$dir" "$mib" "$files" <<'PY'
import os, sys
root, mib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib * 1024 * 1024 // files
for i in range(files):
    rel = ("Contents/MacOS/tool%04d" % i) if i % 100 == 0 else ("Contents/Resources/d%02d/f%04d.bin" % (i % 30, i))
    for tree, data in (("new", os.urandom(size // 2) + bytes(size - size // 2)), ("old", b"old %d\n" % i)):
        path = os.path.join(root, tree, "Brevindal.app", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
PY
  (cd "$dir/new/Brevindal.app" && zip -q -r -1 "$dir/patch.zip" Contents)
  # Each side runs REPEAT times (default 3), the sides taking turns, each after a sync;
  # the median wall time counts, so that a burst of other disk work does not decide the
  # ratio.
  local rep side
  local -a tools_walls=() plain_walls=() ours_walls=() tree_walls=() hash_walls=() sha_walls=()
  for rep in $(seq "${REPEAT:-3}"); do
    # The tree the tree side reads: the listing of the new bundle with every SHA-256.
    sync
    read -r wall rss < <(measure "$bin" --write-tree "$dir/new/Brevindal.app" "$dir/tree.json")
    hash_walls+=("$wall")
    read -r wall rss < <(measure bash -c "cd '$dir/new/Brevindal.app' && find . -type f -print0 | xargs -0 sha256sum")
    sha_walls+=("$wall")
    for side in tools plain ours tree; do
      rm -rf "${dir:?}/$side"
      mkdir -p "$dir/$side"
      cp "$dir/patch.zip" "$dir/$side/patch.zip"
      cp -a "$dir/old/Brevindal.app" "$dir/$side/Brevindal.app"
      cat "$dir/$side/patch.zip" >/dev/null
      sync
      case $side in
        tools) read -r wall rss < <(measure bash -c \
          "unzip -o -q '$dir/tools/patch.zip' -d '$dir/tools/patch' && cp -a '$dir/tools/patch/.' '$dir/tools/Brevindal.app/'")
          tools_walls+=("$wall"); tools_rss=$rss ;;
        plain) read -r wall rss < <(measure "$bin" --no-journal "$dir/plain/patch.zip" "$dir/plain/Brevindal.app/Contents/MacOS/../../")
          plain_walls+=("$wall") ;;
        ours) read -r wall rss < <(measure "$bin" "$dir/ours/patch.zip" "$dir/ours/Brevindal.app/Contents/MacOS/../../")
          ours_walls+=("$wall"); ours_rss=$rss ;;
        tree) read -r wall rss < <(measure "$bin" --tree "$dir/tree.json" "$dir/tree/patch.zip" "$dir/tree/Brevindal.app/Contents/MacOS/../../")
          tree_walls+=("$wall"); tree_rss=$rss ;;
      esac
    done
  done
  tools_wall=$(median "${tools_walls[@]}")
  plain_wall=$(median "${plain_walls[@]}")
  ours_wall=$(median "${ours_walls[@]}")
  tree_wall=$(median "${tree_walls[@]}")
  hash_wall=$(median "${hash_walls[@]}")
  sha_wall=$(median "${sha_walls[@]}")

  for side in ours plain tree; do
    if ! diff -r -q "$dir/$side/Brevindal.app" "$dir/new/Brevindal.app" >/dev/null; then
      echo "bench/patch: the bundle patched by $side differs from the new one" >&2
      exit 1
    fi
  done
  if [ -e "$dir/ours/patch.zip.journal" ]; then
    echo "bench/patch: the journal was left behind" >&2
    exit 1
  fi
  ratio=$(awk -v a="$ours_wall" -v b="$tools_wall" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  plain_ratio=$(awk -v a="$plain_wall" -v b="$tools_wall" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  tree_ratio=$(awk -v a="$tree_wall" -v b="$tools_wall" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%4d MiB in %4d files, median of %d: ZipUncompress+UpdateFile %6.2f s, peak %6d KiB | without journal %6.2f s | unzip+cp -a %6.2f s, peak %6d KiB | ratio %s (without journal %s)\n' \
    "$mib" "$files" "${REPEAT:-3}" "$ours_wall" "$ours_rss" "$plain_wall" "$tools_wall" "$tools_rss" "$ratio" "$plain_ratio"
  printf '%4d MiB in %4d files: ending on the signed tree (removals, modes, whole-bundle comparison) %6.2f s, peak %6d KiB | ratio to unzip+cp -a %s (goal at most 1.0)\n' \
    "$mib" "$files" "$tree_wall" "$tree_rss" "$tree_ratio"
  printf '%4d MiB in %4d files: hashing the whole new bundle (BundleTree::Scan, SHA-256) %6.2f s | sha256sum of the same files %6.2f s (not part of any side above)\n' \
    "$mib" "$files" "$hash_wall" "$sha_wall"
  rm -rf "$dir"
  last_ratio=$ratio
  last_tree_ratio=$tree_ratio
  last_rss=$ours_rss
}

mib=${PATCH_MIB:-300}
files=${PATCH_FILES:-3000}
round $((mib / 10)) $((files / 10))
small_rss=$last_rss
round "$mib" "$files"
echo "peak memory, large patch vs one tenth of it: $last_rss KiB vs $small_rss KiB"
status=0
if awk -v r="$last_ratio" 'BEGIN { exit !(r > 1.25) }'; then
  echo "bench/patch: ratio $last_ratio is above the goal of 1.25"
  status=1
else
  echo "bench/patch: within the goal (ratio $last_ratio <= 1.25)"
fi
if awk -v r="$last_tree_ratio" 'BEGIN { exit !(r > 1.0) }'; then
  echo "bench/patch: ending on the signed tree, ratio $last_tree_ratio is above the goal of 1.0"
  status=1
else
  echo "bench/patch: ending on the signed tree within the goal (ratio $last_tree_ratio <= 1.0)"
fi
exit $status
