#!/usr/bin/env bash
# Upload of a 512 MiB file (536870911 bytes, the largest the engine accepts) to our
# file service on loopback: the engine (probe chunk, then 256 KiB chunks) against one
# curl --data-binary POST of the whole file (a single-range upload), as a ratio of
# throughputs in one run, with the peak memory of both.
# Expected: ratio >= 0.7; the engine's memory does not grow with the file.
# Usage: run.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
bench="$build/bench/upload/bench_upload"
service="$build/tools/file_service/brevindal_file_service"
for program in "$bench" "$service" /usr/bin/time; do
  [ -x "$program" ] || { echo "missing $program (build bench_upload and brevindal_file_service)" >&2; exit 1; }
done

work=$(mktemp -d)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/storage" "$work/data" "$work/config" "$work/credential"

key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$key" > "$work/key"
"$service" --listen 127.0.0.1 --port 0 --storage "$work/storage" --key-file "$work/key" --quiet \
  > "$work/service.out" 2> "$work/service.err" &
service_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/service.out" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the file service did not start" >&2; cat "$work/service.err" >&2; exit 1; }
base="http://127.0.0.1:$port"
config="{\"in_use\":\"bench\",\"write_log\":1,\"bench\":{\"caproxy_url\":\"$base/ask_auth\",\"uploader_url\":\"$base/upload\",\"fileservice_url\":\"$base\",\"secret_key\":\"$key\"}}"
printf '%s' "$config" > "$work/config/upload.json"
printf '%s' "$config" > "$work/credential/upload.json"

size=536870911
file="$work/payload.bin"
head -c "$size" /dev/urandom > "$file"
cat "$file" > /dev/null  # both senders start from the page cache

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
peak_kib() { sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$1"; }

# Engine: digest and hand-over, then the chunked transfer.
t0=$(now)
/usr/bin/time -v -o "$work/engine.time" "$bench" upload "$work/data" "$work/config" "$file" > "$work/engine.out"
t1=$(now)
engine_total=$(calc "$t1 - $t0")
engine_transfer=$(sed -n 's/.*transfer_s=\([0-9.]*\).*/\1/p' "$work/engine.out")

# curl: one POST of the whole file on a fresh session.
read -r session token < <("$bench" credential "$work/credential")
{
  printf 'Session-Id: %s\n' "$session"
  printf 'X-Token: %s\n' "$token"
  printf 'X-Content-Range: bytes 0-%d/%d\n' $((size - 1)) "$size"
  printf 'X-File-Md5: %s\n' "$(printf 'curl-single-range' | md5sum | cut -c1-32)"
  printf 'Content-Disposition: attachment; filename="curl.bin"\n'
  printf 'Content-Type: application/octet-stream\n'
  printf 'X-Key-Biz: bench\n'
  printf 'Expect:\n'
} > "$work/curl.headers"
t0=$(now)
status=$(/usr/bin/time -v -o "$work/curl.time" curl -sS -o "$work/curl.body" -w '%{http_code}' \
  -H @"$work/curl.headers" --data-binary @"$file" "$base/upload")
t1=$(now)
curl_total=$(calc "$t1 - $t0")
[ "$status" = 200 ] || { echo "curl upload answered $status: $(cat "$work/curl.body")" >&2; exit 1; }

# Both copies must have arrived intact.
stored=0
for content in "$work"/storage/files/*/content; do
  cmp -s "$content" "$file" || { echo "stored file $content differs from the payload" >&2; exit 1; }
  stored=$((stored + 1))
done
[ "$stored" = 2 ] || { echo "expected 2 stored files, found $stored" >&2; exit 1; }

mib=$(calc "$size / 1048576")
engine_mibs=$(calc "$mib / $engine_transfer")
engine_total_mibs=$(calc "$mib / $engine_total")
curl_mibs=$(calc "$mib / $curl_total")
printf 'upload of %.0f MiB on loopback:\n' "$mib"
printf '  engine transfer  %.2f s  %.1f MiB/s  (whole run with start-up and digest %.2f s, %.1f MiB/s)\n' \
  "$engine_transfer" "$engine_mibs" "$engine_total" "$engine_total_mibs"
printf '  curl single POST %.2f s  %.1f MiB/s\n' "$curl_total" "$curl_mibs"
printf '  ratio engine/curl %.2f (whole run %.2f; expected >= 0.7)\n' \
  "$(calc "$engine_mibs / $curl_mibs")" "$(calc "$engine_total_mibs / $curl_mibs")"
printf '  peak memory: engine %d KiB, curl %d KiB\n' "$(peak_kib "$work/engine.time")" "$(peak_kib "$work/curl.time")"
