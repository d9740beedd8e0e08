#!/usr/bin/env bash
# Fleet benchmark of the log uploader (not part of the test suite): what the file service
# sees when a fleet of log uploaders meets an outage.
#  1. FLEET_CLIENTS log uploaders per fleet (each its own bundle, data folder, queue and
#     instance scope; FLEET_FILES_BEFORE small files queued at once and FLEET_FILES_AFTER
#     released during the outage), two fleets side by side, each with its own file service:
#     one with today's engine, one with the plain doubling schedule (BREVINDAL_FIXED_BACKOFF=1);
#  2. scenario "down": the services are stopped FLEET_OUTAGE_S seconds and started again;
#     scenario "busy": they answer every request 503 with Retry-After: FLEET_RETRY_AFTER
#     for FLEET_OUTAGE_S seconds instead.
# Printed per scenario: requests per second over time, the peak one-second rate after the
# return divided by the mean over the first two minutes after it, the time until every file
# is delivered, requests per delivered MiB, byte-identical delivery, and requests that came
# earlier than a Retry-After allowed.
#  3. the engine's schedule for fleets this machine cannot run as processes (fleet_schedule:
#     one engine object per client, pass by pass in simulated time, the service down as in
#     "down"): first at the process fleet's size, as a check of the simulation, then for
#     10,000 and 100,000 clients.
# Usage: bench/fleet/run.sh BUILD_DIR    (defaults: 40 clients, 1 + 3 files of 1-48 KiB,
#        30 s lead, 60 s outage, Retry-After 30, both scenarios, at most 420 s after the return)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../arguments.sh"
bench_take_arguments "$@"
BUILD=${1:?usage: run.sh BUILD_DIR}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

python3 "$HERE/fleet.py" "$BUILD"

SCHEDULE=$BUILD/bench/fleet/fleet_schedule
[ -x "$SCHEDULE" ] || { echo "missing $SCHEDULE (build target fleet_schedule)" >&2; exit 1; }
echo "== the engine's schedule in simulated time (files released 5 s into a 60 s outage)"
for clients in "${FLEET_CLIENTS:-40}" 10000 100000; do
  "$SCHEDULE" "$clients" "${FLEET_FILES_AFTER:-3}" "${FLEET_SEED:-11}"
done
