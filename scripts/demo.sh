#!/usr/bin/env bash
# The log uploader's whole job on loopback: our file service, a bundle whose upload.json
# points at it, the stand-in main client queueing log files (one held back) and a crash
# report, the log uploader emptying the queue and leaving after the client has ended.
# Prints what was queued beside what the service received. Leaves nothing running.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [--keep]
Installs the missing Debian packages, builds only the demo's programs into $BREVINDAL_BUILD
(default build/) and runs the log uploader's demo, then the updater's
(scripts/demo_updater.sh), all on loopback under temporary folders. Leaves nothing running.
  --keep  keep the working folders (bundles, logs, data folders, the service's storage and
          request log) and print where they are; without it they are removed at the end.
Exit status: 0 when both demos showed what they should, 1 otherwise.
EOF
}
keep=0
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
  esac
done
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    -*) brevindal_refuse "unknown option: $arg" ;;
    *) brevindal_refuse "unexpected argument: $arg" ;;
  esac
done

demo_started=$(date +%s)
brevindal_install_packages
brevindal_build_demo
echo "== demo programs built in $(( $(date +%s) - demo_started )) s"

B=$BREVINDAL_BUILD
SERVICE=$B/tools/file_service/brevindal_file_service
for program in "$SERVICE" "$B/Brevindal.app/Contents/MacOS/brevindal_loguploader" "$B/Brevindal.app/Contents/MacOS/brevindal"; do
  [ -x "$program" ] || { echo "missing program: $program" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/brevindal-demo-XXXXXX)
service_pid="" client_pid="" uploader_pid=""
cleanup() {
  local pid
  for pid in $uploader_pid $client_pid $service_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  wait 2>/dev/null || true
  if [ "$keep" = 1 ]; then
    echo "== working folder kept: $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

# Everything this run touches stays under $WORK, and its single-instance keys are its own.
export XDG_DATA_HOME=$WORK/data HOME=$WORK/home BREVINDAL_INSTANCE_SCOPE=demo_$$
mkdir -p "$HOME" "$WORK/logs"

echo "== file service on loopback"
python3 -c 'import secrets; print(secrets.token_hex(32))' > "$WORK/service.key"
chmod 600 "$WORK/service.key"
"$SERVICE" --listen 127.0.0.1 --port 0 --storage "$WORK/storage" --key-file "$WORK/service.key" \
  --request-log "$WORK/requests.jsonl" --quiet > "$WORK/service.out" 2> "$WORK/service.err" &
service_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/service.out" | head -n1)
  [ -n "$port" ] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "file service did not start" >&2; cat "$WORK/service.err" >&2; exit 1; }
echo "   listening on 127.0.0.1:$port"

echo "== bundle with upload.json pointing at it"
APP=$WORK/Brevindal.app
mkdir -p "$APP/Contents/MacOS" "$APP/Contents/Resources"
cp "$B/Brevindal.app/Contents/MacOS/brevindal_loguploader" "$B/Brevindal.app/Contents/MacOS/brevindal" "$APP/Contents/MacOS/"
url=http://127.0.0.1:$port
cat > "$APP/Contents/Resources/upload.json" <<JSON
{"in_use":"pd","write_log":1,"pd":{"caproxy_url":"$url/ask_auth","uploader_url":"$url/upload","fileservice_url":"$url","secret_key":"$(cat "$WORK/service.key")"}}
JSON

echo "== log files"
make_log() {  # text lines of random words, like a log
  python3 -c 'import base64, os, sys
n = int(sys.argv[2]); out = open(sys.argv[1], "wb")
while n > 0:
    line = base64.b64encode(os.urandom(90)) + b"\n"; out.write(line[:n]); n -= len(line)' "$WORK/logs/$1" "$2"
}
make_log client.log 1258291
make_log network.log 307200
make_log media.log 2621440
make_log brevindal.crash 40960
: > "$WORK/logs/empty.log"
python3 - "$WORK/logs" > "$WORK/queued.json" <<'PY'
import hashlib, json, os, sys
d = sys.argv[1]
print(json.dumps({n: {"size": os.path.getsize(os.path.join(d, n)),
                      "md5": hashlib.md5(open(os.path.join(d, n), "rb").read()).hexdigest()}
                  for n in sorted(os.listdir(d))}))
PY

echo "== stand-in main client queues them (media.log held back while it runs)"
L=$WORK/logs
"$APP/Contents/MacOS/brevindal" --env pd --client-version 1.3.0 --key demo --uid 42 --phone 13800000000 \
  --user-name demo --log-type 11 --add "$L/client.log" --order-id ORD-20260101 --add "$L/network.log" \
  --flag 0 --add "$L/media.log" --flag 1 --log-type 16 --add "$L/brevindal.crash" --add "$L/empty.log" \
  --ready-file "$WORK/client.ready" > "$WORK/client.out" 2>&1 &
client_pid=$!
for _ in $(seq 100); do [ -s "$WORK/client.ready" ] && break; sleep 0.1; done
[ -s "$WORK/client.ready" ] || { echo "stand-in client did not start" >&2; cat "$WORK/client.out" >&2; exit 1; }

echo "== log uploader runs"
start=$(date +%s)
"$APP/Contents/MacOS/brevindal_loguploader" > "$WORK/uploader.out" 2>&1 &
uploader_pid=$!

completed() { ls "$WORK/storage/files" 2>/dev/null | grep -c '^[0-9]' || true; }
for _ in $(seq 300); do [ "$(completed)" -ge 3 ] && break; sleep 0.1; done
echo "   released files received while the client runs: $(completed)"

echo "== main client ends; the uploader releases the held file, uploads it and leaves"
kill -TERM "$client_pid"
wait "$client_pid" || true
client_pid=""
uploader_status=timeout
for _ in $(seq 400); do
  if ! kill -0 "$uploader_pid" 2>/dev/null; then
    uploader_status=0
    wait "$uploader_pid" || uploader_status=$?
    uploader_pid=""
    break
  fi
  sleep 0.1
done
echo "   log uploader exit status: $uploader_status after $(( $(date +%s) - start )) s"

echo "== queued beside received"
status=0
python3 - "$WORK" "$XDG_DATA_HOME" <<'PY' || status=1
import glob, json, os, sqlite3, sys
work, data = sys.argv[1], sys.argv[2]
queued = json.load(open(os.path.join(work, "queued.json")))
received = {}
for meta in glob.glob(os.path.join(work, "storage", "files", "*", "meta.json")):
    m = json.load(open(meta))
    received[m["file_name"]] = m
ok = True
print(f"{'file':<17}{'queued size':>12}  {'queued md5':<34}{'received':>10}  {'order id':<20}{'on disk':<8}")
for name, q in queued.items():
    r = received.get(name)
    on_disk = os.path.exists(os.path.join(work, "logs", name))
    if r:
        got = "match" if (r["size"] == q["size"] and r["md5"] == q["md5"]) else "MISMATCH"
    else:
        got = "-"
    print(f"{name:<17}{q['size']:>12}  {q['md5']:<34}{got:>10}  {(r or {}).get('order_id', ''):<20}{'yes' if on_disk else 'removed':<8}")
    expect_sent = q["size"] > 0
    if (r is None) == expect_sent or got == "MISMATCH":
        ok = False
    if name.lower().endswith("crash") == on_disk:
        ok = False
rows = -1
for db in glob.glob(os.path.join(data, "*", "log", "upload_info")):
    rows = sqlite3.connect(db).execute("select count(*) from LogUploadRecord_v2").fetchone()[0]
print(f"queue rows left: {rows}; empty file rejected and its row dropped; crash report removed after upload")
ok = ok and rows == 0
print("DEMO OK" if ok else "DEMO FAILED")
sys.exit(0 if ok else 1)
PY
[ "$uploader_status" = 0 ] || status=1
requests=$(wc -l < "$WORK/requests.jsonl")
echo "   the service answered $requests requests"

kill -TERM "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
service_pid=""

if [ -f "$BREVINDAL_ROOT/scripts/demo_updater.sh" ]; then
  echo
  keep_option=()
  [ "$keep" = 1 ] && keep_option=(--keep)
  bash "$BREVINDAL_ROOT/scripts/demo_updater.sh" "${keep_option[@]}" "$BREVINDAL_BUILD" || status=1
fi
echo
echo "== demo finished in $(( $(date +%s) - demo_started )) s (status $status)"
exit $status
