#!/usr/bin/env bash
# Download memory: the updater's transfer (bench_download) fetches a 1 MiB and a 512 MiB
# file from our file service on loopback, once with Content-Length and once chunked (no
# length), with the published size given as the updater gives it. Prints the wall time and
# the peak resident memory of each download. Goal: the 512 MiB download peaks within 8 MiB
# of the 1 MiB one, with and without a length (memory does not grow with the file).
#   bench/download/run.sh BUILD_DIR        (BIG_MIB overrides the large size)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../arguments.sh"
bench_take_arguments "$@"
build=${1:?usage: run.sh BUILD_DIR}
bin="$build/bench/download/bench_download"
service="$build/tools/file_service/brevindal_file_service"
for target in bench_download brevindal_file_service; do
  case $target in bench_download) p=$bin ;; *) p=$service ;; esac
  [ -x "$p" ] || cmake --build "$build" --target "$target" >/dev/null
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_download.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/static"
small=$((1024 * 1024))
big=$((${BIG_MIB:-512} * 1024 * 1024))
head -c "$small" /dev/urandom > "$work/static/small.bin"
head -c "$big" /dev/urandom > "$work/static/big.bin"
cat "$work/static/small.bin" "$work/static/big.bin" > /dev/null

# Starts a static service with the given extra options; prints its base URL.
serve() {
  local name=$1
  shift
  "$service" --listen 127.0.0.1 --port 0 --static "$work/static" --quiet --no-keep-alive "$@" \
    > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$name.out" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the file service did not start" >&2; cat "$work/$name.err" >&2; exit 1; }
  echo "http://127.0.0.1:$port"
}
plain=$(serve plain)
chunked=$(serve chunked --chunked)

status=0
for mode in plain chunked; do
  base=$plain
  [ "$mode" = chunked ] && base=$chunked
  declare -A peak=()
  for file in small big; do
    size=$small
    [ "$file" = big ] && size=$big
    rm -rf "$work/out"
    line=$("$bin" "$base/$file.bin" "$work/out/" "$size") || { echo "download $mode $file: $line" >&2; status=1; continue; }
    cmp -s "$work/out/$file.bin" "$work/static/$file.bin" || { echo "download $mode $file: bytes differ" >&2; status=1; }
    peak[$file]=$(sed -n 's/.*peak \([0-9]*\) KiB/\1/p' <<<"$line")
    printf '%-8s %4d MiB: %s\n' "$mode" $((size / 1024 / 1024)) "$line"
  done
  if [ -n "${peak[small]:-}" ] && [ -n "${peak[big]:-}" ]; then
    growth=$((peak[big] - peak[small]))
    met=yes
    [ "$growth" -le 8192 ] || { met=no; status=1; }
    printf '%-8s peak growth from 1 MiB to %d MiB: %d KiB (goal <= 8192 KiB): %s\n' "$mode" \
      $((big / 1024 / 1024)) "$growth" "$met"
  fi
  unset peak
done
exit $status
