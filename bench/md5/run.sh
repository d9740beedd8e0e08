#!/usr/bin/env bash
# Digest of a 512 MiB file: MD5::md5file (bench_md5) against md5sum, as a ratio of
# throughputs. Expected: at least 0.9. Usage: run.sh BUILD_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../arguments.sh"
bench_take_arguments "$@"
build=${1:?usage: run.sh BUILD_DIR}
bench="$build/bench/md5/bench_md5"
[ -x "$bench" ] || { echo "missing $bench (build the target bench_md5)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
size_mib=512
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null  # both readers start from the page cache

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
best_engine=""; best_md5sum=""; engine_digest=""; md5sum_digest=""
for round in 1 2 3; do
  t0=$(now); engine_digest=$("$bench" "$file" | cut -d' ' -f1); t1=$(now)
  md5sum_digest=$(md5sum "$file" | cut -d' ' -f1); t2=$(now)
  e=$(calc "$t1 - $t0"); m=$(calc "$t2 - $t1")
  if [ -z "$best_engine" ] || [ "$(calc "$e < $best_engine")" = 1 ]; then best_engine=$e; fi
  if [ -z "$best_md5sum" ] || [ "$(calc "$m < $best_md5sum")" = 1 ]; then best_md5sum=$m; fi
done

if [ "$engine_digest" != "$md5sum_digest" ]; then
  echo "digests differ: engine $engine_digest, md5sum $md5sum_digest" >&2
  exit 1
fi
engine_mibs=$(calc "$size_mib / $best_engine")
md5sum_mibs=$(calc "$size_mib / $best_md5sum")
ratio=$(calc "$engine_mibs / $md5sum_mibs")
printf 'md5 of %d MiB: MD5::md5file %.1f MiB/s, md5sum %.1f MiB/s, ratio %.2f (expected >= 0.9)\n' \
  "$size_mib" "$engine_mibs" "$md5sum_mibs" "$ratio"
