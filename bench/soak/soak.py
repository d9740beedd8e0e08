#!/usr/bin/env python3
"""Soak run of the log uploader: many queued log files, a file service that injects
HTTP 500 answers and dropped connections, the uploader and the file service killed with
SIGKILL at random moments (the service also in the middle of completions) and restarted;
compared with the same job without faults. Driven by run.sh."""
import glob
import hashlib
import json
import math
import os
import random
import secrets
import select
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

# Help before anything is started; run.sh passes the build folder.
if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
    print("usage: soak.py BUILD_DIR\n" + __doc__)
    sys.exit(0)
if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
    print("soak.py: expected one argument, BUILD_DIR\nusage: soak.py BUILD_DIR", file=sys.stderr)
    sys.exit(2)
BUILD = os.path.abspath(sys.argv[1])
FILES = int(os.environ.get("SOAK_FILES", 200))
MAX_BYTES = int(os.environ.get("SOAK_MAX_BYTES", 20 * 1024 * 1024))
FAIL_RATE = float(os.environ.get("SOAK_FAIL_RATE", 0.10))
DROP_RATE = float(os.environ.get("SOAK_DROP_RATE", 0.05))
KILLS = int(os.environ.get("SOAK_KILLS", 10))
# Half of them at random moments, half at a random step of a completion (the service's own
# fault injection: it kills itself there).
SERVICE_KILLS = int(os.environ.get("SOAK_SERVICE_KILLS", 10))
COMPLETION_STEPS = 5
SEED = int(os.environ.get("SOAK_SEED", 7))
TIMEOUT = float(os.environ.get("SOAK_TIMEOUT", 3600))

MACOS = os.path.join(BUILD, "Brevindal.app", "Contents", "MacOS")
SERVICE = os.path.join(BUILD, "tools", "file_service", "brevindal_file_service")


def md5_file(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def make_files(folder, rng):
    """Sizes spread evenly on a log scale from 1 byte to MAX_BYTES, both ends included."""
    os.makedirs(folder)
    files = []
    for i in range(FILES):
        if i == 0:
            size = 1
        elif i == 1:
            size = MAX_BYTES
        else:
            size = max(1, int(math.exp(rng.uniform(0, math.log(MAX_BYTES)))))
        path = os.path.join(folder, f"soak-{i:03d}.log")
        with open(path, "wb") as f:
            left = size
            while left:
                n = min(left, 1 << 20)
                f.write(os.urandom(n))
                left -= n
        files.append({"path": path, "size": size, "md5": md5_file(path)})
    return files


class Job:
    def __init__(self, name, root, files, fail_rate, drop_rate):
        self.name, self.files = name, files
        self.dir = os.path.join(root, name)
        self.fail_rate, self.drop_rate = fail_rate, drop_rate
        self.procs = []
        self.port = 0
        self.service_starts = 0

    def launch_service(self, kill_at_step=0):
        """Starts the service on the job's storage (on the same port after the first start, as the
        uploader keeps the upload URL); with kill_at_step it kills itself at that completion step."""
        key = os.path.join(self.dir, "service.key")
        self.service_starts += 1
        args = [SERVICE, "--listen", "127.0.0.1", "--port", str(self.port), "--storage",
                os.path.join(self.dir, "storage"), "--key-file", key, "--request-log",
                os.path.join(self.dir, "requests.jsonl"), "--quiet", "--seed", str(SEED + self.service_starts)]
        if self.fail_rate > 0:
            args += ["--fail-status", "500", "--fail-rate", str(self.fail_rate)]
        if self.drop_rate > 0:
            args += ["--drop-rate", str(self.drop_rate)]
        env = dict(os.environ)
        env.pop("BREVINDAL_FILE_SERVICE_KILL_AT_COMPLETION_STEP", None)
        if kill_at_step:
            env["BREVINDAL_FILE_SERVICE_KILL_AT_COMPLETION_STEP"] = str(kill_at_step)
        deadline = time.monotonic() + 30
        while True:
            self.service = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                            env=env)
            ready, _, _ = select.select([self.service.stdout], [], [], 15)
            line = self.service.stdout.readline() if ready else ""
            if line.startswith("listening on 127.0.0.1:"):
                break
            # A port held for a moment after the killed service: try again, bounded.
            self.service.kill()
            self.service.wait()
            if time.monotonic() > deadline:
                raise RuntimeError("file service did not start")
            time.sleep(0.2)
        self.port = int(line.strip().rsplit(":", 1)[1])

    def kill_service(self):
        self.service.send_signal(signal.SIGKILL)
        self.service.wait()

    def start_service(self):
        os.makedirs(self.dir)
        key = os.path.join(self.dir, "service.key")
        with open(key, "w") as f:
            f.write(secrets.token_hex(32))
        os.chmod(key, 0o600)
        self.launch_service()
        url = f"http://127.0.0.1:{self.port}"
        app = os.path.join(self.dir, "Soak.app", "Contents")
        os.makedirs(os.path.join(app, "MacOS"))
        os.makedirs(os.path.join(app, "Resources"))
        for program in ("brevindal_loguploader", "brevindal"):
            shutil.copy2(os.path.join(MACOS, program), os.path.join(app, "MacOS", program))
        with open(os.path.join(app, "Resources", "upload.json"), "w") as f:
            json.dump({"in_use": "pd", "write_log": 2,
                       "pd": {"caproxy_url": url + "/ask_auth", "uploader_url": url + "/upload",
                              "fileservice_url": url, "secret_key": open(key).read().strip()}}, f)
        self.macos = os.path.join(app, "MacOS")
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"), HOME=os.path.join(self.dir, "home"),
                        BREVINDAL_INSTANCE_SCOPE=f"soak_{self.name}_{os.getpid()}", QT_QPA_PLATFORM="offscreen")

    def spawn(self, program, args=()):
        out = open(os.path.join(self.dir, program + ".out"), "ab")
        p = subprocess.Popen([os.path.join(self.macos, program), *args], env=self.env, stdout=out,
                             stderr=subprocess.STDOUT, cwd=self.dir)
        self.procs.append(p)
        return p

    def queue(self):
        args = ["--uid", "7", "--phone", "13800000000", "--quit-after", "0"]
        for f in self.files:
            args += ["--add", f["path"]]
        if self.spawn("brevindal", args).wait(timeout=120) != 0:
            raise RuntimeError("stand-in client failed to queue the files")

    def acknowledged_chunks(self):
        """Chunks the service has acknowledged so far (201 or 200 to POST /upload)."""
        count = 0
        with open(os.path.join(self.dir, "requests.jsonl")) as log:
            for line in log:
                if '"path":"/upload"' in line and ('"status":201' in line or '"status":200' in line):
                    count += 1
        return count

    def run(self, events):
        """Runs the uploader until it leaves. Each event (chunks, what) happens once the service has
        acknowledged that many chunks, so the kills fall at random moments of the job: "uploader"
        kills and restarts the uploader, "service" the service; ("completion", step) restarts the
        service so that it kills itself at that step of its next completion, then starts it again."""
        start = time.monotonic()
        uploader = self.spawn("brevindal_loguploader")
        kills = {"uploader": 0, "service": 0, "completion": 0}
        self.completion_steps = []
        for point, what in events:
            while uploader.poll() is None and self.acknowledged_chunks() < point:
                if time.monotonic() - start > TIMEOUT:
                    break
                time.sleep(0.1)
            if uploader.poll() is not None:
                break  # finished before this point
            if what == "uploader":
                uploader.send_signal(signal.SIGKILL)
                uploader.wait()
                kills["uploader"] += 1
                uploader = self.spawn("brevindal_loguploader")
            elif what == "service":
                self.kill_service()
                kills["service"] += 1
                self.launch_service()
            else:
                self.kill_service()
                kills["service"] += 1
                self.launch_service(kill_at_step=what[1])
                # Until a completion kills it (bounded: the job may have no completion left).
                while self.service.poll() is None and uploader.poll() is None:
                    if time.monotonic() - start > TIMEOUT:
                        break
                    time.sleep(0.05)
                if self.service.poll() is None:
                    self.kill_service()
                else:
                    kills["completion"] += 1
                    self.completion_steps.append(what[1])
                self.launch_service()
        try:
            status = uploader.wait(timeout=max(1.0, start + TIMEOUT - time.monotonic()))
        except subprocess.TimeoutExpired:
            uploader.send_signal(signal.SIGKILL)
            uploader.wait()
            status = "timeout"
        return time.monotonic() - start, kills, status

    def report(self):
        stored = {}
        queued_md5 = {f["md5"] for f in self.files}
        foreign = 0  # stored files that are none of the queued files
        for meta in glob.glob(os.path.join(self.dir, "storage", "files", "*", "meta.json")):
            m = json.load(open(meta))
            content = os.path.join(os.path.dirname(meta), "content")
            stored.setdefault(m["md5"], []).append(content)
            foreign += md5_file(content) not in queued_md5
        delivered = 0
        for f in self.files:
            # Byte-identical: the stored content hashes to the queued file's digest and has its size.
            if any(md5_file(c) == f["md5"] and os.path.getsize(c) == f["size"] for c in stored.get(f["md5"], [])):
                delivered += 1
        sent = requests = faults = 0
        with open(os.path.join(self.dir, "requests.jsonl")) as log:
            for line in log:
                r = json.loads(line)
                requests += 1
                faults += r.get("fault", "") != ""
                if r.get("path") == "/upload":
                    sent += r.get("bytes", 0)
        rows = None
        for db in glob.glob(os.path.join(self.dir, "data", "*", "log", "upload_info")):
            rows = sqlite3.connect(db).execute("select count(*) from LogUploadRecord_v2").fetchone()[0]
        return {"delivered": delivered, "sent": sent, "requests": requests, "faults": faults, "rows_left": rows,
                "chunks": self.acknowledged_chunks(), "foreign": foreign}

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()
        if getattr(self, "service", None) and self.service.poll() is None:
            self.service.terminate()
            try:
                self.service.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    for program in (SERVICE, os.path.join(MACOS, "brevindal_loguploader"), os.path.join(MACOS, "brevindal")):
        if not os.access(program, os.X_OK):
            sys.exit(f"missing program {program}")
    rng = random.Random(SEED)
    root = tempfile.mkdtemp(prefix="brevindal-soak-")
    try:
        files = make_files(os.path.join(root, "logs"), rng)
        queued = sum(f["size"] for f in files)
        print(f"== soak: {FILES} files, {queued} bytes ({queued / 2**20:.1f} MiB), 1 B to {MAX_BYTES} B")

        results = {}
        plans = [("fault-free", 0.0, 0.0, 0, 0), ("faults", FAIL_RATE, DROP_RATE, KILLS, SERVICE_KILLS)]
        for name, fail, drop, kills, service_kills in plans:
            job = Job(name, root, files, fail, drop)
            try:
                job.start_service()
                job.queue()
                # Kill points spread at random over the chunks the fault-free run needed.
                span = results["fault-free"]["chunks"] if "fault-free" in results else 1
                point = lambda: rng.randint(1, max(1, span - 1))
                events = [(point(), "uploader") for _ in range(kills)]
                events += [(point(), "service") for _ in range(service_kills - service_kills // 2)]
                events += [(point(), ("completion", rng.randint(1, COMPLETION_STEPS)))
                           for _ in range(service_kills // 2)]
                events.sort(key=lambda e: e[0])
                wall, done, status = job.run(events)
                r = job.report()
                r.update(wall=wall, kills=done["uploader"], status=status)
                results[name] = r
                print(f"-- {name}: fail rate {fail:.0%}, drop rate {drop:.0%}, uploader kills {done['uploader']}/{kills}, "
                      f"service kills {done['service']}/{service_kills} of which {done['completion']} in a completion "
                      f"(steps {job.completion_steps}), exit {status}, wall {wall:.1f} s")
                print(f"   delivered byte-identical {r['delivered']}/{FILES}; stored files that are none of the "
                      f"queued {r['foreign']}; queue rows left {r['rows_left']}")
                print(f"   bytes sent {r['sent']} / bytes queued {queued} = {r['sent'] / queued:.3f}; "
                      f"requests {r['requests']}, injected faults {r['faults']}")
            finally:
                job.stop()
        base, soak = results["fault-free"], results["faults"]
        print(f"== wall time with faults and kills / without: {soak['wall']:.1f} s / {base['wall']:.1f} s "
              f"= {soak['wall'] / base['wall']:.2f}")
        ok = all(r["delivered"] == FILES and r["foreign"] == 0 and r["rows_left"] == 0 and r["status"] == 0
                 for r in results.values())
        print("== soak " + ("OK: every file delivered byte-identical" if ok else "FAILED: not every file delivered"))
        return 0 if ok else 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
