#!/usr/bin/env python3
"""Intake of a long queue by the log uploader: the time from its start to the first chunk the file
service answers, its peak resident memory, and its exit latency after "app_exit" while the queue
is still being taken in; beside a plain bulk insert of the same rows. Driven by run.sh."""
import json
import os
import secrets
import select
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
    print("usage: intake.py BUILD_DIR\n" + __doc__)
    sys.exit(0)
if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
    print("intake.py: expected one argument, BUILD_DIR\nusage: intake.py BUILD_DIR", file=sys.stderr)
    sys.exit(2)
BUILD = os.path.abspath(sys.argv[1])
ROWS = [int(n) for n in os.environ.get("INTAKE_ROWS", "200,10000,100000").split(",") if n]
EXIT_AFTER_S = float(os.environ.get("INTAKE_EXIT_AFTER_S", 2))
FIRST_LIMIT_S = float(os.environ.get("INTAKE_FIRST_LIMIT_S", 120))
EXIT_LIMIT_S = float(os.environ.get("INTAKE_EXIT_LIMIT_S", 60))
MACOS = os.path.join(BUILD, "Brevindal.app", "Contents", "MacOS")
SERVICE = os.path.join(BUILD, "tools", "file_service", "brevindal_file_service")
# Goals: first chunk within this many seconds of the start, by queue length; memory and exit at any.
FIRST_GOAL_S = {10000: 1.0, 100000: 2.0}
RSS_GOAL_MIB = 64
EXIT_GOAL_S = 1.0


def queue_rows(rows, files_dir, home):
    """Queues `rows` 1 KiB files: the stand-in client queues the first, the others are rows like
    its own, written in one transaction. Returns the queue database and the paths."""
    os.makedirs(files_dir)
    paths = []
    for i in range(rows):
        path = os.path.join(files_dir, f"intake-{i:06d}.log")
        with open(path, "wb") as f:
            f.write(os.urandom(1024))
        paths.append(path)
    env = dict(os.environ, XDG_DATA_HOME=home, HOME=home, BREVINDAL_INSTANCE_SCOPE=f"intakeq_{os.getpid()}",
               QT_QPA_PLATFORM="offscreen")
    subprocess.run([os.path.join(MACOS, "brevindal"), "--uid", "7", "--phone", "13800000000", "--quit-after", "0",
                    "--add", paths[0]], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   timeout=3600)
    found = [os.path.join(root, name) for root, _, names in os.walk(home) for name in names
             if name == "upload_info" and os.path.basename(root) == "log"]
    if len(found) != 1:
        raise RuntimeError("queue database not found")
    db = sqlite3.connect(found[0])
    columns = db.execute("pragma table_info(LogUploadRecord_v2)").fetchall()
    row = db.execute("select * from LogUploadRecord_v2").fetchone()
    names = [c[1] for c in columns if not c[5]]
    values = {c[1]: row[c[0]] for c in columns}
    path_column = next(name for name in names if values[name] == paths[0])
    with db:
        db.executemany(f"insert into LogUploadRecord_v2({','.join(names)}) values({','.join('?' * len(names))})",
                       ([p if name == path_column else values[name] for name in names] for p in paths[1:]))
    db.close()
    return found[0], paths


def bulk_insert(paths, folder):
    """The reference: the same rows into a table of the resume database's layout, one transaction,
    on the same disk (digest and headers as the engine stores them)."""
    import hashlib
    db = sqlite3.connect(os.path.join(folder, "bulk.db"))
    db.execute("CREATE TABLE upload_resume(file_path VARCHAR(64) PRIMARY KEY,session_id VARCHAR(32),"
               "token VARCHAR(256),url VARCHAR(128),ext_headers VARCHAR(1024) NOT NULL,md5 VARCHAR(64) NOT NULL)")
    db.commit()
    headers = json.dumps({"X-Key-Biz": "dorvaNe", "X-File-Type": "log"}, separators=(",", ":"))
    started = time.monotonic()
    with db:
        db.executemany("INSERT INTO upload_resume VALUES(?, '', '', '', ?, ?)",
                       ((p, headers, hashlib.md5(open(p, "rb").read()).hexdigest()) for p in paths))
    took = time.monotonic() - started
    db.close()
    return took


def start_service(folder):
    key = os.path.join(folder, "service.key")
    with open(key, "w") as f:
        f.write(secrets.token_hex(32))
    os.chmod(key, 0o600)
    log = os.path.join(folder, "requests.jsonl")
    service = subprocess.Popen([SERVICE, "--listen", "127.0.0.1", "--port", "0", "--storage",
                                os.path.join(folder, "storage"), "--key-file", key, "--request-log", log, "--quiet"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ready, _, _ = select.select([service.stdout], [], [], 15)
    line = service.stdout.readline() if ready else ""
    if not line.startswith("listening on 127.0.0.1:"):
        service.kill()
        raise RuntimeError("file service did not start")
    return service, int(line.strip().rsplit(":", 1)[1]), open(key).read().strip(), log


def first_chunk_answered(log):
    try:
        with open(log) as f:
            for line in f:
                if '"path":"/upload"' in line and ('"status":201' in line or '"status":200' in line):
                    return True
    except FileNotFoundError:
        pass
    return False


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def send_command(scope, text):
    s = socket.socket(socket.AF_UNIX)
    s.connect(os.path.join(tempfile.gettempdir(), f"brevindal_uploader_{scope}"))
    s.sendall(text.encode())
    s.close()


def measure(root, rows):
    folder = os.path.join(root, f"rows-{rows}")
    home = os.path.join(folder, "home")
    os.makedirs(home)
    queue_db, paths = queue_rows(rows, os.path.join(folder, "files"), home)
    bulk_s = bulk_insert(paths, folder)
    service, port, key, log = start_service(folder)
    url = f"http://127.0.0.1:{port}"
    app = os.path.join(folder, "Intake.app", "Contents")
    os.makedirs(os.path.join(app, "MacOS"))
    os.makedirs(os.path.join(app, "Resources"))
    shutil.copy2(os.path.join(MACOS, "brevindal_loguploader"), os.path.join(app, "MacOS"))
    with open(os.path.join(app, "Resources", "upload.json"), "w") as f:
        json.dump({"in_use": "pd", "write_log": 2,
                   "pd": {"caproxy_url": url + "/ask_auth", "uploader_url": url + "/upload", "fileservice_url": url,
                          "secret_key": key}}, f)
    scope = f"intake_{os.getpid()}_{rows}"
    env = dict(os.environ, XDG_DATA_HOME=home, HOME=home, BREVINDAL_INSTANCE_SCOPE=scope, QT_QPA_PLATFORM="offscreen")
    out = open(os.path.join(folder, "uploader.out"), "wb")
    started = time.monotonic()
    p = subprocess.Popen([os.path.join(app, "MacOS", "brevindal_loguploader")], env=env, stdout=out,
                         stderr=subprocess.STDOUT)
    result = {"rows": rows, "bulk_s": bulk_s, "first_s": None, "peak_mib": 0.0, "exit_s": None, "note": ""}
    try:
        while not first_chunk_answered(log):
            if p.poll() is not None:
                result["note"] = f"the uploader ended (status {p.returncode}) before a chunk was answered"
                return result
            if time.monotonic() - started > FIRST_LIMIT_S:
                result["note"] = f"no chunk answered within {FIRST_LIMIT_S:.0f} s"
                break
            time.sleep(0.005)
        else:
            result["first_s"] = time.monotonic() - started
        # Into the intake of the rest of the queue, then app_exit.
        until = time.monotonic() + EXIT_AFTER_S
        while time.monotonic() < until and p.poll() is None:
            time.sleep(0.05)
        peak = status_kib(p.pid, "VmHWM")
        cpu_before = time.monotonic()
        send_command(scope, "app_exit")
        try:
            p.wait(timeout=EXIT_LIMIT_S)
            result["exit_s"] = time.monotonic() - cpu_before
        except subprocess.TimeoutExpired:
            result["note"] += f" still running {EXIT_LIMIT_S:.0f} s after app_exit"
        result["peak_mib"] = peak / 1024
        left = sqlite3.connect(queue_db).execute("select count(*) from LogUploadRecord_v2").fetchone()[0]
        result["note"] = (result["note"] + f" {rows - left} of {rows} files uploaded by the exit").strip()
        return result
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        service.kill()
        service.wait()
        shutil.rmtree(os.path.join(folder, "files"), ignore_errors=True)


def main():
    root = tempfile.mkdtemp(prefix="brevindal-intake-")
    met = True
    try:
        print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
        print(f"{'rows':>7} {'bulk insert':>12} {'first chunk':>12} {'peak RSS':>10} {'exit after app_exit':>20}  note")
        for rows in ROWS:
            r = measure(root, rows)
            first = f"{r['first_s']:.2f} s" if r["first_s"] is not None else "-"
            exit_s = f"{r['exit_s'] * 1000:.0f} ms" if r["exit_s"] is not None else "-"
            print(f"{rows:>7} {r['bulk_s'] * 1000:>9.0f} ms {first:>12} {r['peak_mib']:>6.1f} MiB {exit_s:>20}  {r['note']}",
                  flush=True)
            goal = FIRST_GOAL_S.get(rows)
            if goal is not None and (r["first_s"] is None or r["first_s"] > goal):
                met = False
            if rows >= 100000 and r["peak_mib"] > RSS_GOAL_MIB:
                met = False
            if r["exit_s"] is None or r["exit_s"] > EXIT_GOAL_S:
                met = False
    finally:
        if os.environ.get("INTAKE_KEEP"):
            print(f"kept in {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    print("goals " + ("met" if met else "not met") + f": first chunk within 1 s at 10,000 rows and 2 s at 100,000, "
          f"at most {RSS_GOAL_MIB} MiB resident at 100,000, exit within {EXIT_GOAL_S:.0f} s of app_exit")
    return 0 if met else 1


sys.exit(main())
