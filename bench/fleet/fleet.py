#!/usr/bin/env python3
"""Fleet benchmark: many log uploaders, one file service per fleet, an outage (the service
stopped, or answering 503 with Retry-After), and what the service sees. Two fleets run side
by side on the same timeline: "new" with the engine's own back-off, "old" with the plain
doubling schedule (BREVINDAL_FIXED_BACKOFF=1, read by the engine for this comparison only).
Driven by run.sh."""
import glob
import hashlib
import json
import os
import random
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# Help before anything is started; run.sh passes the build folder.
if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
    print("usage: fleet.py BUILD_DIR\n" + __doc__)
    sys.exit(0)
if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
    print("fleet.py: expected one argument, BUILD_DIR\nusage: fleet.py BUILD_DIR", file=sys.stderr)
    sys.exit(2)
BUILD = os.path.abspath(sys.argv[1])
CLIENTS = int(os.environ.get("FLEET_CLIENTS", 40))
FILES_BEFORE = int(os.environ.get("FLEET_FILES_BEFORE", 1))
FILES_AFTER = int(os.environ.get("FLEET_FILES_AFTER", 3))
MAX_BYTES = int(os.environ.get("FLEET_MAX_BYTES", 48 * 1024))
LEAD_S = float(os.environ.get("FLEET_LEAD_S", 30))
OUTAGE_S = float(os.environ.get("FLEET_OUTAGE_S", 60))
RETRY_AFTER = int(os.environ.get("FLEET_RETRY_AFTER", 30))
AFTER_S = float(os.environ.get("FLEET_AFTER_S", 420))
WINDOW_S = int(os.environ.get("FLEET_WINDOW_S", 120))
SCENARIOS = os.environ.get("FLEET_SCENARIOS", "down,busy").split(",")
SEED = int(os.environ.get("FLEET_SEED", 11))
COLUMN_S = int(os.environ.get("FLEET_PLOT_S", 10))

MACOS = os.path.join(BUILD, "Brevindal.app", "Contents", "MacOS")
SERVICE = os.path.join(BUILD, "tools", "file_service", "brevindal_file_service")
FLEETS = ("old", "new")
# Fixed ports of the test suite (the address fallback), never ours.
TAKEN_PORTS = {9501, 11001, 23620}


def md5_bytes(data):
    return hashlib.md5(data).hexdigest()


def free_ports(count, taken):
    """Ports below the ephemeral range, free now. The service is restarted on the same ports:
    a port it had picked itself (port 0) lies in the ephemeral range, where the clients' own
    connections may hold it at the moment of the restart."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    low = max(1024, ephemeral_low - 12000)
    candidates = list(range(low, ephemeral_low))
    random.Random(os.getpid()).shuffle(candidates)
    ports = []
    for port in candidates:
        if len(ports) == count:
            break
        if port in taken:
            continue
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.bind(("127.0.0.1", port))
            ports.append(port)
            taken.add(port)
        except OSError:
            pass
        finally:
            probe.close()
    if len(ports) != count:
        raise RuntimeError("not enough free ports")
    return ports


def link_or_copy(source, target):
    # A hard link keeps the program's own path inside the client's bundle (a symbolic link
    # would lead the program to the build's bundle and its upload.json).
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


class Fleet:
    def __init__(self, name, root, scenario, rng):
        self.name, self.scenario = name, scenario
        self.dir = os.path.join(root, scenario, name)
        os.makedirs(self.dir)
        self.log = os.path.join(self.dir, "requests.jsonl")
        self.storage = os.path.join(self.dir, "storage")
        self.key = os.path.join(self.dir, "service.key")
        with open(self.key, "w") as f:
            f.write(secrets.token_hex(32))
        os.chmod(self.key, 0o600)
        self.ports = free_ports(CLIENTS, TAKEN_PORTS)  # port i is client i: the log tells clients apart
        self.service = None
        self.clients = []
        self.files = []  # (client index, size, md5)
        self.procs = []
        for i in range(CLIENTS):
            logs = os.path.join(self.dir, f"c{i:03d}", "logs")
            os.makedirs(logs)
            paths = []
            for k in range(FILES_BEFORE + FILES_AFTER):
                data = rng.randbytes(rng.randint(1024, MAX_BYTES))
                path = os.path.join(logs, f"fleet-{i:03d}-{k}.log")
                with open(path, "wb") as f:
                    f.write(data)
                paths.append(path)
                self.files.append((i, len(data), md5_bytes(data)))
            self.clients.append({"dir": os.path.join(self.dir, f"c{i:03d}"), "paths": paths})

    def start_service(self, extra=(), attempts=1):
        for attempt in range(attempts):
            try:
                return self.start_service_once(extra)
            except RuntimeError:
                self.stop_service()
                if attempt + 1 == attempts:
                    raise
                time.sleep(1)

    def start_service_once(self, extra=()):
        args = [SERVICE, "--listen", "127.0.0.1", "--storage", self.storage, "--key-file", self.key,
                "--request-log", self.log, "--quiet", *extra]
        for p in self.ports:
            args += ["--port", str(p)]
        self.service = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ports = []
        text = b""
        fd = self.service.stdout.fileno()
        deadline = time.monotonic() + 30
        while len(ports) < CLIENTS and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 1)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            text += chunk
            *lines, text = text.split(b"\n")
            for line in lines:
                line = line.decode()
                if not line.startswith("listening on 127.0.0.1:"):
                    break
                ports.append(int(line.strip().rsplit(":", 1)[1]))
        if len(ports) != CLIENTS:
            raise RuntimeError(f"file service of fleet {self.name} did not start")
        self.ports = ports

    def stop_service(self):
        if self.service and self.service.poll() is None:
            self.service.terminate()
            try:
                self.service.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()

    def client_env(self, i):
        c = self.clients[i]
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(c["dir"], "data"), HOME=os.path.join(c["dir"], "home"),
                   BREVINDAL_INSTANCE_SCOPE=f"fleet_{self.scenario}_{self.name}_{i}_{os.getpid()}",
                   QT_QPA_PLATFORM="offscreen")
        env.pop("BREVINDAL_FIXED_BACKOFF", None)
        if self.name == "old":
            env["BREVINDAL_FIXED_BACKOFF"] = "1"
        return env

    def lay_out_bundles(self):
        for i, c in enumerate(self.clients):
            app = os.path.join(c["dir"], "Fleet.app", "Contents")
            os.makedirs(os.path.join(app, "MacOS"))
            os.makedirs(os.path.join(app, "Resources"))
            for program in ("brevindal_loguploader", "brevindal"):
                link_or_copy(os.path.join(MACOS, program), os.path.join(app, "MacOS", program))
            url = f"http://127.0.0.1:{self.ports[i]}"
            with open(os.path.join(app, "Resources", "upload.json"), "w") as f:
                json.dump({"in_use": "pd", "write_log": 1,
                           "pd": {"caproxy_url": url + "/ask_auth", "uploader_url": url + "/upload",
                                  "fileservice_url": url, "secret_key": open(self.key).read().strip()}}, f)
            c["macos"] = os.path.join(app, "MacOS")

    def spawn(self, i, program, args=()):
        c = self.clients[i]
        out = open(os.path.join(c["dir"], program + ".out"), "ab")
        p = subprocess.Popen([os.path.join(c["macos"], program), *args], env=self.client_env(i), stdout=out,
                             stderr=subprocess.STDOUT, cwd=c["dir"])
        self.procs.append(p)
        return p

    def start_standin(self, i, release_at):
        """The main client: queues the first files released and the rest held back, releases
        those at `release_at` (during the outage) and quits a little later, so the uploader
        leaves once its queue is empty."""
        c = self.clients[i]
        release_ms = max(1, int((release_at - time.time()) * 1000))
        args = ["--uid", "7", "--phone", "13800000000"]
        for path in c["paths"][:FILES_BEFORE]:
            args += ["--add", path]
        args += ["--flag", "0"]
        for path in c["paths"][FILES_BEFORE:]:
            args += ["--add", path]
        args += ["--release-after", str(release_ms), "--quit-after", str(release_ms + 5000),
                 "--ready-file", os.path.join(c["dir"], "ready")]
        self.spawn(i, "brevindal", args)

    def standin_ready(self, i):
        return os.path.exists(os.path.join(self.clients[i]["dir"], "ready"))

    def start_uploader(self, i):
        self.clients[i]["uploader"] = self.spawn(i, "brevindal_loguploader")

    def uploaders_running(self):
        return sum(1 for c in self.clients if c.get("uploader") and c["uploader"].poll() is None)

    def kill_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()
        self.stop_service()

    def requests(self):
        out = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
        out.sort(key=lambda r: r.get("ms", 0))
        return out

    def delivered(self):
        """Queued files whose content the service stored byte for byte (same size and MD5)."""
        stored = {}
        for meta in glob.glob(os.path.join(self.storage, "files", "*", "meta.json")):
            m = json.load(open(meta))
            content = os.path.join(os.path.dirname(meta), "content")
            with open(content, "rb") as f:
                data = f.read()
            stored.setdefault((len(data), md5_bytes(data)), 0)
            stored[(len(data), md5_bytes(data))] += 1 if m.get("md5") == md5_bytes(data) else 0
        count = 0
        for _, size, digest in self.files:
            if stored.get((size, digest), 0) > 0:
                stored[(size, digest)] -= 1
                count += 1
        return count


def completion(r):
    return r.get("path") == "/upload" and r.get("status") == 200


def early_requests(fleet, requests):
    """Requests that came earlier than a Retry-After allowed. The service cannot tell which
    queued file a request (an ask_auth above all) is for, but it knows each client by its port:
    at any moment a client may only ask for a file that no Retry-After holds back, so a request
    that comes while every file of its client still to be delivered is held back is early.
    A file counts as delivered at its first completion (a final chunk whose answer was lost is
    answered 200 again)."""
    early = 0
    by_port = {}
    for r in requests:
        by_port.setdefault(r.get("port"), []).append(r)
    for port in fleet.ports:
        completed = set()
        held_until = []
        for r in by_port.get(port, []):
            ms = r.get("ms", 0)
            held_until = [t for t in held_until if t > ms]
            pending = FILES_BEFORE + FILES_AFTER - len(completed)
            if held_until and len(held_until) >= pending:
                early += 1
            if completion(r):
                completed.add(r.get("answer"))
            ra = r.get("retry_after", "")
            if r.get("status") in (503, 429) and ra.isdigit():
                held_until.append(ms + int(ra) * 1000)
    return early


def per_second(requests, start_ms, end_ms):
    counts = [0] * max(1, int((end_ms - start_ms) // 1000) + 1)
    for r in requests:
        s = int((r.get("ms", 0) - start_ms) // 1000)
        if 0 <= s < len(counts):
            counts[s] += 1
    return counts


def chance_ratio(after, return_ms, draws=2000):
    """The one-second peak/mean the same requests would give if no schedule shaped them at all:
    each burst (one client's requests less than a second apart, a delivery's) put at a second
    drawn uniformly from the window, on average over many draws. It is the floor any schedule
    of independent clients meets: a few hundred bursts spread perfectly evenly at random still
    pile up in some seconds."""
    bursts = []
    last = {}
    for r in after:
        if r.get("ms", 0) >= return_ms + WINDOW_S * 1000:
            continue
        port, ms = r.get("port"), r.get("ms", 0)
        if port in last and ms - last[port][0] < 1000:
            bursts[last[port][1]] += 1
            last[port] = (ms, last[port][1])
        else:
            last[port] = (ms, len(bursts))
            bursts.append(1)
    total = sum(bursts)
    if not total:
        return float("inf")
    rng = random.Random(SEED)
    peaks = 0
    for _ in range(draws):
        counts = [0] * WINDOW_S
        for size in bursts:
            counts[rng.randrange(WINDOW_S)] += size
        peaks += max(counts)
    return peaks / draws / (total / WINDOW_S)


def figures(fleet, requests, start_ms, return_ms, end_ms):
    after = [r for r in requests if r.get("ms", 0) >= return_ms]
    window = per_second(after, return_ms, return_ms + WINDOW_S * 1000)[:WINDOW_S]
    mean = sum(window) / WINDOW_S
    peak = max(window) if window else 0
    # The same over ten-second means: with a few hundred deliveries the one-second peak is
    # mostly chance (three requests per delivery land in the same second).
    tens = [sum(window[i:i + 10]) / 10 for i in range(0, len(window) - 9)]
    peak10 = max(tens) if tens else 0
    floor = chance_ratio(after, return_ms)
    first_completion = {}
    for r in requests:
        if completion(r):
            first_completion.setdefault((r.get("port"), r.get("answer")), r["ms"])
    total_files = len(fleet.files)
    last = max(first_completion.values()) if len(first_completion) >= total_files else None
    delivered = fleet.delivered()
    mib = sum(size for _, size, _ in fleet.files) / 2**20 * delivered / max(1, total_files)
    return {
        "peak": peak, "mean": mean, "ratio": peak / mean if mean else float("inf"),
        "ratio10": peak10 / mean if mean else float("inf"), "chance": floor,
        "all_delivered_s": (last - return_ms) / 1000 if last else None,
        "requests": len(requests), "after": len(after), "per_mib": len(requests) / mib if mib else float("inf"),
        "delivered": delivered, "files": total_files, "early": early_requests(fleet, requests),
        "busy_answers": sum(1 for r in requests if r.get("status") in (503, 429)),
    }


def plot(series, start_ms, return_ms, outage_start_ms, end_ms):
    """One line per column of COLUMN_S seconds: the highest one-second count of each fleet."""
    counts = {name: per_second(reqs, start_ms, end_ms) for name, reqs in series.items()}
    top = max([max(c) for c in counts.values()] + [1])
    width = 28
    print(f"   requests per second, highest one-second count per {COLUMN_S} s column "
          f"(# = {top / width:.1f} requests/s)")
    print(f"   {'t':>5}  {'old':<{width + 5}} {'new':<{width + 5}}")
    seconds = len(next(iter(counts.values())))
    for col in range(0, seconds, COLUMN_S):
        t = col
        mark = ""
        if start_ms + t * 1000 <= return_ms < start_ms + (t + COLUMN_S) * 1000:
            mark = "  <- service back"
        elif outage_start_ms <= start_ms + t * 1000 < return_ms:
            mark = "  (outage)"
        line = f"   {t:>4}s "
        for name in FLEETS:
            v = max(counts[name][col:col + COLUMN_S])
            line += f" {'#' * round(v / top * width):<{width}} {v:>3}"
        print(line + mark)


def run_scenario(root, scenario, rng):
    fleets = {name: Fleet(name, root, scenario, rng) for name in FLEETS}
    try:
        start = time.time()
        outage_start = start + LEAD_S
        back = outage_start + OUTAGE_S
        for f in fleets.values():
            extra = []
            if scenario == "busy":
                extra = ["--unavailable-after", str(int(LEAD_S)), "--unavailable-for", str(int(OUTAGE_S)),
                         "--retry-after", str(RETRY_AFTER)]
            f.start_service(extra)
            f.lay_out_bundles()
        for i in range(CLIENTS):
            for f in fleets.values():
                f.start_standin(i, outage_start + 5)
        deadline = time.monotonic() + 60
        while not all(f.standin_ready(i) for f in fleets.values() for i in range(CLIENTS)):
            if time.monotonic() > deadline:
                raise RuntimeError("the stand-in clients did not get ready")
            time.sleep(0.1)
        for i in range(CLIENTS):
            for f in fleets.values():
                f.start_uploader(i)
        if time.time() > outage_start - 5:
            print(f"   (start-up took {time.time() - start:.0f} s, longer than FLEET_LEAD_S allows)")

        time.sleep(max(0.0, outage_start - time.time()))
        if scenario == "down":
            for f in fleets.values():
                f.stop_service()
            time.sleep(max(0.0, back - time.time()))
            back = time.time()
            for f in fleets.values():
                f.start_service(attempts=5)
        else:
            time.sleep(max(0.0, back - time.time()))
        give_up = back + AFTER_S
        while time.time() < give_up and any(f.uploaders_running() for f in fleets.values()):
            time.sleep(0.5)
        end = time.time()

        start_ms, back_ms, outage_ms, end_ms = (int(t * 1000) for t in (start, back, outage_start, end))
        series = {name: f.requests() for name, f in fleets.items()}
        title = (f"service stopped {OUTAGE_S:.0f} s" if scenario == "down"
                 else f"service answering 503 with Retry-After: {RETRY_AFTER} for {OUTAGE_S:.0f} s")
        print(f"== fleet '{scenario}': {title}; {CLIENTS} clients per fleet, {FILES_BEFORE} + {FILES_AFTER} files "
              f"each (the later ones released during the outage)")
        plot(series, start_ms, back_ms, outage_ms, end_ms)
        results = {}
        for name, f in fleets.items():
            r = figures(f, series[name], start_ms, back_ms, end_ms)
            results[name] = r
            done = f"{r['all_delivered_s']:.1f} s" if r["all_delivered_s"] is not None else "not within the run"
            schedule = "plain doubling (BREVINDAL_FIXED_BACKOFF=1)" if name == "old" else "jittered, Retry-After"
            print(f"-- {name}: {schedule}")
            print(f"   after the return: peak {r['peak']} requests/s, mean {r['mean']:.2f}/s over {WINDOW_S} s, "
                  f"peak/mean {r['ratio']:.2f} (highest ten-second mean / mean {r['ratio10']:.2f}; "
                  f"the same bursts spread uniformly at random: {r['chance']:.2f})")
            print(f"   every file delivered {done} after the return; delivered byte-identical "
                  f"{r['delivered']}/{r['files']}")
            print(f"   requests {r['requests']} ({r['after']} after the return), "
                  f"{r['per_mib']:.0f} per delivered MiB; 503/429 answers {r['busy_answers']}; "
                  f"requests earlier than a Retry-After allowed: {r['early']}")
        return results
    finally:
        for f in fleets.values():
            f.kill_all()


def main():
    for program in (SERVICE, os.path.join(MACOS, "brevindal_loguploader"), os.path.join(MACOS, "brevindal")):
        if not os.access(program, os.X_OK):
            sys.exit(f"missing program {program}")
    rng = random.Random(SEED)
    root = tempfile.mkdtemp(prefix="brevindal-fleet-")
    ok = True
    summary = []
    try:
        for scenario in SCENARIOS:
            results = run_scenario(root, scenario, rng)
            new, old = results["new"], results["old"]
            ok = ok and all(r["delivered"] == r["files"] for r in results.values()) and new["early"] == 0
            summary.append(f"{scenario}: peak/mean after the return old {old['ratio']:.2f}, new {new['ratio']:.2f} "
                           f"(ten-second peaks: old {old['ratio10']:.2f}, new {new['ratio10']:.2f}; "
                           f"new's bursts spread uniformly at random {new['chance']:.2f}); "
                           f"all delivered after old {old['all_delivered_s']}, new {new['all_delivered_s']} s; "
                           f"requests per MiB old {old['per_mib']:.0f}, new {new['per_mib']:.0f}; "
                           f"early requests old {old['early']}, new {new['early']}")
            if os.environ.get("FLEET_KEEP") != "1":
                shutil.rmtree(os.path.join(root, scenario), ignore_errors=True)
        for line in summary:
            print("== " + line)
        print("== fleet " + ("OK: every file delivered byte-identical, no request before its Retry-After"
                             if ok else "FAILED: see above"))
        return 0 if ok else 1
    finally:
        if os.environ.get("FLEET_KEEP") == "1":
            print(f"== kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
