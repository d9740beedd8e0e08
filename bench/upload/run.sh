#!/usr/bin/env bash
# Upload of a 512 MiB file (536870911 bytes, the largest the engine accepts) to one file
# service on loopback, in one run, by three clients:
#   engine           probe chunk, then 256 KiB chunks (digest, database, log, telemetry)
#   minimal chunked  the same chunk sequence from one bare libcurl handle (bench_upload chunked):
#                    what the engine adds per chunk is the difference to this one
#   curl -T          one streaming POST of the whole file as a single range
# Printed: throughput, CPU seconds per GiB of each client (the engine's admission digest is
# measured apart and not counted in its transfer; its digest of the bytes sent is counted in the
# transfer and also given on a line of its own), the service's CPU per GiB for each, peak memory
# (the engine also for a 32 MiB file: memory must not grow with the file).
# Expected: engine >= 0.9x minimal chunked throughput, engine CPU/GiB <= 1.5x minimal's,
# engine >= 0.5x curl -T.
# Each client runs BENCH_ROUNDS times (default 2), in turn; the best figures count.
# Usage: run.sh BUILD_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../arguments.sh"
bench_take_arguments "$@"
build=${1:?usage: run.sh BUILD_DIR}
bench="$build/bench/upload/bench_upload"
service="$build/tools/file_service/brevindal_file_service"
for program in "$bench" "$service" /usr/bin/time /usr/bin/curl; do
  [ -x "$program" ] || { echo "missing $program (build bench_upload and brevindal_file_service)" >&2; exit 1; }
done

work=$(mktemp -d)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/storage" "$work/data" "$work/data-small" "$work/config" "$work/credential"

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
small_size=33554432
file="$work/payload.bin"
small="$work/small.bin"
head -c "$size" /dev/urandom > "$file"
head -c "$small_size" /dev/urandom > "$small"
cat "$file" "$small" > /dev/null  # every sender starts from the page cache
# The service stores a file only when it hashes to the X-File-Md5 announced: MD5 of the content's
# MD5 text followed by X-Key-Filekey. The plain clients announce theirs computed here, untimed.
file_md5=$(md5sum "$file" | cut -c1-32)
chunked_x_md5=$(printf '%s' "$file_md5" | md5sum | cut -c1-32)
curl_x_md5=$(printf '%scurl-single-range' "$file_md5" | md5sum | cut -c1-32)

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" "$2"; }
peak_kib() { sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$1"; }
time_cpu() {
  awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ { s += $2 } END { print s }' "$1"
}
# CPU seconds the service has used so far (user + system).
service_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$service_pid/stat"
}

# Engine: the small file for the memory comparison first.
/usr/bin/time -v -o "$work/engine-small.time" "$bench" upload "$work/data-small" "$work/config" "$small" \
  > "$work/engine-small.out"

# Rounds of the three clients in turn; the best time and the lowest CPU of each count, so that
# a moment of load from elsewhere on the machine does not decide the comparison.
rounds=${BENCH_ROUNDS:-2}
best() { if [ -z "$1" ] || awk "BEGIN { exit !($2 < $1) }"; then echo "$2"; else echo "$1"; fi; }
engine_s=""; engine_cpu=""; digest_s=""; digest_cpu=""; chunked_s=""; chunked_cpu=""; curl_s=""; curl_cpu=""
engine_svc=""; chunked_svc=""; curl_svc=""; engine_peak=0; chunked_peak=0; curl_peak=0
max() { [ "$1" -gt "$2" ] && echo "$1" || echo "$2"; }
for round in $(seq "$rounds"); do
  # The engine asks the service first whether it holds the file: a name of its own per round
  # (the file key) makes each round a new file. A hard link costs no copy.
  ln "$file" "$work/payload-$round.bin"
  s0=$(service_cpu)
  /usr/bin/time -v -o "$work/engine.time" "$bench" upload "$work/data" "$work/config" "$work/payload-$round.bin" \
    > "$work/engine.out"
  s1=$(service_cpu)
  engine_s=$(best "$engine_s" "$(field transfer_s "$work/engine.out")")
  engine_cpu=$(best "$engine_cpu" "$(field transfer_cpu_s "$work/engine.out")")
  digest_s=$(best "$digest_s" "$(field queue_s "$work/engine.out")")
  digest_cpu=$(best "$digest_cpu" "$(field queue_cpu_s "$work/engine.out")")
  engine_svc=$(best "$engine_svc" "$(calc "$s1 - $s0")")
  engine_peak=$(max "$engine_peak" "$(peak_kib "$work/engine.time")")

  # Minimal chunked client on a session of its own.
  "$bench" credential "$work/credential" > "$work/chunked.credential"
  /usr/bin/time -v -o "$work/chunked.time" "$bench" chunked "$base" "$work/chunked.credential" "$file" \
    "$chunked_x_md5" > "$work/chunked.out"
  s2=$(service_cpu)
  chunked_s=$(best "$chunked_s" "$(field transfer_s "$work/chunked.out")")
  chunked_cpu=$(best "$chunked_cpu" "$(field transfer_cpu_s "$work/chunked.out")")
  chunked_svc=$(best "$chunked_svc" "$(calc "$s2 - $s1")")
  chunked_peak=$(max "$chunked_peak" "$(peak_kib "$work/chunked.time")")

  # curl: one streaming POST of the whole file on a session of its own.
  read -r session token < <("$bench" credential "$work/credential")
  {
    printf 'Session-Id: %s\n' "$session"
    printf 'X-Token: %s\n' "$token"
    printf 'X-Content-Range: bytes 0-%d/%d\n' $((size - 1)) "$size"
    printf 'X-File-Md5: %s\n' "$curl_x_md5"
    printf 'X-Key-Filekey: curl-single-range\n'
    printf 'Content-Disposition: attachment; filename="curl.bin"\n'
    printf 'Content-Type: application/octet-stream\n'
    printf 'X-Key-Biz: bench\n'
    printf 'Expect:\n'
  } > "$work/curl.headers"
  t0=$(now)
  status=$(/usr/bin/time -v -o "$work/curl.time" curl -sS -o "$work/curl.body" -w '%{http_code}' \
    -H @"$work/curl.headers" -T "$file" -X POST "$base/upload")
  t1=$(now)
  s3=$(service_cpu)
  [ "$status" = 200 ] || { echo "curl upload answered $status: $(cat "$work/curl.body")" >&2; exit 1; }
  curl_s=$(best "$curl_s" "$(calc "$t1 - $t0")")
  curl_cpu=$(best "$curl_cpu" "$(time_cpu "$work/curl.time")")
  curl_svc=$(best "$curl_svc" "$(calc "$s3 - $s2")")
  curl_peak=$(max "$curl_peak" "$(peak_kib "$work/curl.time")")
done

# The digest both the engine's admission and the service's completion compute, on this machine.
t0=$(now)
md5sum "$file" > /dev/null
md5_s=$(calc "$(now) - $t0")

# The engine's digest of the bytes the service acknowledged (which proves that what it sent is the
# content announced) is a digest too: counted in its transfer above, and given here on its own.
sent_digest_cpu=$(field sent_digest_cpu_s <("$bench" sent_digest "$file"))

# Every copy must have arrived intact.
stored=0
for content in "$work"/storage/files/*/content; do
  if ! cmp -s "$content" "$file" && ! cmp -s "$content" "$small"; then
    echo "stored file $content differs from the payloads" >&2; exit 1
  fi
  stored=$((stored + 1))
done
[ "$stored" = $((1 + 3 * rounds)) ] || { echo "expected $((1 + 3 * rounds)) stored files, found $stored" >&2; exit 1; }

mib=$(calc "$size / 1048576")
gib=$(calc "$size / 1073741824")
rate() { calc "$mib / $1"; }
per_gib() { calc "$1 / $gib"; }
engine_mibs=$(rate "$engine_s"); chunked_mibs=$(rate "$chunked_s"); curl_mibs=$(rate "$curl_s")
engine_cpg=$(per_gib "$engine_cpu"); chunked_cpg=$(per_gib "$chunked_cpu"); curl_cpg=$(per_gib "$curl_cpu")
printf 'upload of %.0f MiB to one file service on loopback (%s cores):\n' "$mib" "$(nproc)"
printf '  %-16s %7s %9s %14s %14s %12s\n' client "time s" "MiB/s" "client cpu/GiB" "service cpu/GiB" "peak KiB"
printf '  %-16s %7.2f %9.1f %14.3f %14.3f %12d\n' engine "$engine_s" "$engine_mibs" "$engine_cpg" \
  "$(per_gib "$engine_svc")" "$engine_peak"
printf '  %-16s %7.2f %9.1f %14.3f %14.3f %12d\n' "minimal chunked" "$chunked_s" "$chunked_mibs" "$chunked_cpg" \
  "$(per_gib "$chunked_svc")" "$chunked_peak"
printf '  %-16s %7.2f %9.1f %14.3f %14.3f %12d\n' "curl -T stream" "$curl_s" "$curl_mibs" "$curl_cpg" \
  "$(per_gib "$curl_svc")" "$curl_peak"
printf '  (best of %d rounds; each time includes the service digesting the completed file:\n' "$rounds"
printf '   md5sum of the %.0f MiB takes %.2f s here)\n' "$mib" "$md5_s"
printf '  engine digest before the transfer (not counted above): %.2f s, %.3f cpu s/GiB\n' \
  "$digest_s" "$(per_gib "$digest_cpu")"
printf '  engine digest of the bytes sent (counted above, within its transfer): %.3f cpu s/GiB;\n' \
  "$(per_gib "$sent_digest_cpu")"
printf '   engine / minimal chunked cpu per GiB without it %.2f\n' \
  "$(calc "($engine_cpg - $(per_gib "$sent_digest_cpu")) / $chunked_cpg")"
printf '  engine peak memory for %d MiB: %d KiB (for %.0f MiB: %d KiB)\n' $((small_size / 1048576)) \
  "$(peak_kib "$work/engine-small.time")" "$mib" "$engine_peak"
printf '  engine / minimal chunked throughput %.2f (expected >= 0.9)\n' "$(calc "$engine_mibs / $chunked_mibs")"
printf '  engine / minimal chunked cpu per GiB %.2f (expected <= 1.5)\n' "$(calc "$engine_cpg / $chunked_cpg")"
printf '  engine / curl -T throughput %.2f (expected >= 0.5)\n' "$(calc "$engine_mibs / $curl_mibs")"
chunks=$(( (size - 1024 + 262143) / 262144 + 1 ))
printf '  what limits it: one request per 256 KiB chunk (%d requests here), each waiting for its answer;\n' "$chunks"
printf '  on loopback the per-request cost of client and service sets the figure, on a network the round\n'
printf '  trip does: at 50 ms it allows at most 256 KiB / 50 ms = 5 MiB/s, whatever the client.\n'
