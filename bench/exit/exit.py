#!/usr/bin/env python3
"""Exit latency of the log uploader after "app_exit": the time from the command to the end of
the process, with 1, 200 and 10,000 rows queued and a service that stalls in the middle of a
chunk, accepts a request and never answers, accepts a connection and never reads it, or answers
every request 503 with Retry-After: 3600; a service that holds the completion check of the first
file, a crash report it says it holds already, unanswered (stalled-query); a stalling service with
a sender connected to the command channel that writes nothing before app_exit comes
(silent-sender); and (EXIT_MODES=at-start) app_exit sent as soon as the
program listens for commands, while its first pass over the queue runs. Also checks that the queue rows are still there
afterwards (the file being sent stays queued). Then the time from the main client's end (SIGTERM
or killed) to the uploader's decision to quit, with an empty queue, and (SIGTERM) with only a
crash report whose completion check the service holds unanswered. Driven by run.sh."""
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# Help before anything is started; run.sh passes the build folder.
if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
    print("usage: exit.py BUILD_DIR\n" + __doc__)
    sys.exit(0)
if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
    print("exit.py: expected one argument, BUILD_DIR\nusage: exit.py BUILD_DIR", file=sys.stderr)
    sys.exit(2)
BUILD = os.path.abspath(sys.argv[1])
ROWS = [int(n) for n in os.environ.get("EXIT_ROWS", "1,200,10000").split(",") if n]
MODES = [m for m in os.environ.get("EXIT_MODES", "stalls,never-answers,never-reads,busy,stalled-query,silent-sender")
         .split(",") if m]
EXIT_LIMIT_S = float(os.environ.get("EXIT_LIMIT_S", 60))
DEPARTURES = int(os.environ.get("EXIT_DEPARTURES", 5))
MACOS = os.path.join(BUILD, "Brevindal.app", "Contents", "MacOS")
KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


class Service:
    """A loopback HTTP peer in one of the four states; `reached` is set once the uploader is
    where the state holds it."""

    def __init__(self, mode):
        self.mode = mode
        self.reached = threading.Event()
        self.stop = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.held.append(conn)
            if self.mode in ("never-reads", "at-start"):
                self.reached.set()
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def read_request(self, conn, buf):
        while b"\r\n\r\n" not in buf:
            data = conn.recv(65536)
            if not data:
                return None, None, b""
            buf += data
        head, rest = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        target = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else ""
        length = 0
        for line in lines[1:]:
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1])
        return target, length, rest

    def answer(self, conn, status, body, extra=""):
        text = {200: "OK", 404: "Not Found", 503: "Service Unavailable"}[status]
        conn.sendall((f"HTTP/1.1 {status} {text}\r\nContent-Length: {len(body)}\r\n{extra}\r\n").encode() +
                     body.encode())

    def serve(self, conn):
        buf = b""
        try:
            while not self.stop.is_set():
                target, length, buf = self.read_request(conn, buf)
                if target is None:
                    return
                if self.mode == "never-answers":
                    self.reached.set()
                    self.stop.wait()
                    return
                if self.mode == "stalled-query":
                    # Holds every file already; the completion check's query is never answered.
                    while len(buf) < length:
                        buf += conn.recv(65536)
                    buf = buf[length:]
                    if target.startswith("/ask_auth"):
                        self.answer(conn, 200, '{"status_code":0,"msg":"{\\"session_id\\":\\"s1\\",\\"token\\":\\"t1\\"}"}')
                    elif target.startswith("/try_upload"):
                        self.answer(conn, 200, '{"status_code":0,"msg":"held"}')
                    else:
                        self.reached.set()
                        self.stop.wait()
                        return
                    continue
                if self.mode == "busy":
                    while len(buf) < length:
                        buf += conn.recv(65536)
                    buf = buf[length:]
                    self.answer(conn, 503, '{"status_code":503,"msg":"busy"}', "Retry-After: 3600\r\n")
                    self.reached.set()
                    continue
                # stalls: an honest start, then the first chunk is taken in part and never answered
                if target.startswith("/ask_auth"):
                    self.answer(conn, 200, '{"status_code":0,"msg":"{\\"session_id\\":\\"s1\\",\\"token\\":\\"t1\\"}"}')
                elif target.startswith("/try_upload"):
                    self.answer(conn, 200, '{"status_code":1,"msg":"go on"}')
                else:
                    self.reached.set()
                    self.stop.wait()
                    return
        except OSError:
            return

    def close(self):
        self.stop.set()
        for c in self.held:
            try:
                c.close()
            except OSError:
                pass
        self.sock.close()


def queue_database(rows, files_dir, data_home):
    """Queues `rows` files with the stand-in main client, which then quits; the first file is
    1 MiB (a chunk is in flight when the service stalls), the others 1 KiB."""
    os.makedirs(files_dir)
    paths = []
    for i in range(rows):
        # The first file is a crash report: its completion is checked with the service.
        path = os.path.join(files_dir, "exit-00000.crash" if i == 0 else f"exit-{i:05d}.log")
        with open(path, "wb") as f:
            f.write(os.urandom(1 << 20 if i == 0 else 1024))
        paths.append(path)
    # The client queues the first file; the others are rows like its own, written in one
    # transaction (the client's one write per row would take minutes on a busy disk).
    args = [os.path.join(MACOS, "brevindal"), "--uid", "7", "--phone", "13800000000", "--quit-after", "0",
            "--add", paths[0]]
    env = dict(os.environ, XDG_DATA_HOME=data_home, HOME=data_home,
               BREVINDAL_INSTANCE_SCOPE=f"exitq_{os.getpid()}", QT_QPA_PLATFORM="offscreen")
    subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=3600)
    found = [os.path.join(root, name) for root, _, names in os.walk(data_home) for name in names
             if name == "upload_info" and os.path.basename(root) == "log"]
    if len(found) != 1:
        raise RuntimeError("queue database not found")
    db = sqlite3.connect(found[0])
    columns = db.execute("pragma table_info(LogUploadRecord_v2)").fetchall()
    row = db.execute("select * from LogUploadRecord_v2").fetchone()
    names = [c[1] for c in columns if not c[5]]  # the key is given by the database
    values = {c[1]: row[c[0]] for c in columns}
    path_column = next(name for name in names if values[name] == paths[0])
    with db:
        db.executemany(f"insert into LogUploadRecord_v2({','.join(names)}) values({','.join('?' * len(names))})",
                       ([p if name == path_column else values[name] for name in names] for p in paths[1:]))
    db.close()
    return os.path.relpath(found[0], data_home)


def queued_rows(db):
    return sqlite3.connect(db).execute("select count(*) from LogUploadRecord_v2").fetchone()[0]


def send_command(scope, text):
    name = os.path.join(tempfile.gettempdir(), f"brevindal_uploader_{scope}")
    s = socket.socket(socket.AF_UNIX)
    s.connect(name)
    s.sendall(text.encode())
    s.close()


def connect_silently(scope):
    """A sender that connects to the command channel and writes nothing (kept open)."""
    s = socket.socket(socket.AF_UNIX)
    s.connect(os.path.join(tempfile.gettempdir(), f"brevindal_uploader_{scope}"))
    return s


def measure(root, rows, mode, template_home, db_rel, n):
    run = os.path.join(root, f"{mode}-{rows}-{n}")
    app = os.path.join(run, "Exit.app", "Contents")
    os.makedirs(os.path.join(app, "MacOS"))
    os.makedirs(os.path.join(app, "Resources"))
    shutil.copy2(os.path.join(MACOS, "brevindal_loguploader"), os.path.join(app, "MacOS"))
    service = Service("stalls" if mode == "silent-sender" else mode)
    url = f"http://127.0.0.1:{service.port}"
    with open(os.path.join(app, "Resources", "upload.json"), "w") as f:
        f.write('{"in_use":"pd","write_log":2,"pd":{"caproxy_url":"%s/ask_auth","uploader_url":"%s/upload",'
                '"fileservice_url":"%s","secret_key":"%s"}}' % (url, url, url, KEY))
    home = os.path.join(run, "home")
    shutil.copytree(template_home, home)
    db = os.path.join(home, db_rel)
    scope = f"exit_{os.getpid()}_{n}"
    env = dict(os.environ, XDG_DATA_HOME=home, HOME=home, BREVINDAL_INSTANCE_SCOPE=scope,
               QT_QPA_PLATFORM="offscreen")
    out = open(os.path.join(run, "uploader.out"), "wb")
    p = subprocess.Popen([os.path.join(app, "MacOS", "brevindal_loguploader")], env=env, stdout=out,
                         stderr=subprocess.STDOUT)
    try:
        if mode == "at-start":
            # As soon as the command channel listens: the first pass over the queue is under way.
            channel = os.path.join(tempfile.gettempdir(), f"brevindal_uploader_{scope}")
            deadline = time.monotonic() + 300
            while not os.path.exists(channel):
                if time.monotonic() > deadline or p.poll() is not None:
                    return None, "the uploader never listened for commands"
                time.sleep(0.002)
        elif not service.reached.wait(300):
            return None, "the uploader never reached the service"
        if mode == "busy":
            time.sleep(1)  # into the wait the service asked for
        silent = connect_silently(scope) if mode == "silent-sender" else None
        started = time.monotonic()
        send_command(scope, "app_exit")
        try:
            p.wait(timeout=EXIT_LIMIT_S)
        except subprocess.TimeoutExpired:
            return None, f"still running {EXIT_LIMIT_S:.0f} s after app_exit"
        latency = time.monotonic() - started
        if silent:
            silent.close()
        left = queued_rows(db)
        return latency, f"exit status {p.returncode}, {left} of {rows} rows still queued"
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        service.close()


def departure(root, n, how, stalled_check=False):
    """The main client ends (SIGTERM, or killed) while the uploader waits for it with an empty
    queue (or, `stalled_check`, with only a crash report queued whose completion check the service
    holds unanswered): the time from the client's end (its process reaped) to the uploader's line
    saying it quits, and to the uploader's own end."""
    run = os.path.join(root, f"departure-{how}-{n}")
    app = os.path.join(run, "Exit.app", "Contents")
    os.makedirs(os.path.join(app, "MacOS"))
    os.makedirs(os.path.join(app, "Resources"))
    shutil.copy2(os.path.join(MACOS, "brevindal_loguploader"), os.path.join(app, "MacOS"))
    service = Service("stalled-query") if stalled_check else None
    url = f"http://127.0.0.1:{service.port}" if service else "http://127.0.0.1:9"
    with open(os.path.join(app, "Resources", "upload.json"), "w") as f:
        f.write('{"in_use":"pd","write_log":2,"pd":{"caproxy_url":"%s/ask_auth","uploader_url":"%s/upload",'
                '"fileservice_url":"%s","secret_key":"%s"}}' % (url, url, url, KEY))
    home = os.path.join(run, "home")
    os.makedirs(home)
    env = dict(os.environ, XDG_DATA_HOME=home, HOME=home, BREVINDAL_INSTANCE_SCOPE=f"depart_{os.getpid()}_{n}",
               QT_QPA_PLATFORM="offscreen")
    ready = os.path.join(run, "ready")
    report = os.path.join(run, "app.crash")
    queued = []
    if stalled_check:
        with open(report, "wb") as f:
            f.write(os.urandom(4096))
        queued = ["--add", report]
    client = subprocess.Popen([os.path.join(MACOS, "brevindal"), "--uid", "7", "--phone", "13800000000",
                               "--ready-file", ready] + queued, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    uploader = None
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(ready):
            if time.monotonic() > deadline or client.poll() is not None:
                return None, None, "the client did not start"
            time.sleep(0.05)
        uploader = subprocess.Popen([os.path.join(app, "MacOS", "brevindal_loguploader")], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = []
        started = threading.Event()

        def read():
            for line in uploader.stdout:
                lines.append((time.monotonic(), line))
                if b"init_upload_sdk result" in line:
                    started.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        if not started.wait(60):
            return None, None, "the uploader did not start"
        if service and not service.reached.wait(60):
            return None, None, "the completion check never reached the service"
        time.sleep(1.5)  # past its first pass over the queue
        if uploader.poll() is not None:
            return None, None, "the uploader ended while the client ran"
        if how == "killed":
            client.kill()
        else:
            client.terminate()
        client.wait()
        ended = time.monotonic()
        try:
            uploader.wait(timeout=EXIT_LIMIT_S)
        except subprocess.TimeoutExpired:
            return None, None, f"still running {EXIT_LIMIT_S:.0f} s after the client ended"
        gone = time.monotonic()
        reader.join(5)
        decided = [t for t, line in lines if b"Main client gone" in line]
        note = f"exit status {uploader.returncode}"
        if stalled_check:
            note += ", crash report " + ("kept" if os.path.exists(report) else "GONE")
        return (decided[0] - ended if decided else None), gone - ended, note
    finally:
        for p in (client, uploader):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        if service:
            service.close()


def main():
    root = tempfile.mkdtemp(prefix="brevindal-exit-")
    try:
        print(f"{'rows':>6} {'service':>14} {'exit after app_exit':>20}  note")
        n = 0
        for rows in ROWS:
            template = os.path.join(root, f"queue-{rows}")
            db_rel = queue_database(rows, os.path.join(root, f"files-{rows}"), template)
            for mode in MODES:
                n += 1
                latency, note = measure(root, rows, mode, template, db_rel, n)
                shown = f"{latency * 1000:.0f} ms" if latency is not None else "-"
                print(f"{rows:>6} {mode:>14} {shown:>20}  {note}", flush=True)
        if DEPARTURES > 0:
            print(f"\nthe main client's departure, empty queue unless said ({DEPARTURES} runs each): from the client's "
                  "end to the uploader's decision to quit / to its end")
        for how, stalled in (("ended", False), ("killed", False), ("ended during a stalled completion check", True)):
            decisions, ends, notes = [], [], set()
            for k in range(DEPARTURES):
                n += 1
                decided, gone, note = departure(root, n, "killed" if how == "killed" else "ended", stalled)
                if gone is None:
                    print(f"  client {how}: {note}", flush=True)
                    continue
                ends.append(gone)
                notes.add(note)
                if decided is not None:
                    decisions.append(decided)
            if ends:
                shown = lambda v: (f"median {statistics.median(v) * 1000:.0f} ms, max {max(v) * 1000:.0f} ms"
                                   if v else "-")
                print(f"  client {how}: decision {shown(decisions)}; uploader ended {shown(ends)} "
                      f"({'; '.join(sorted(notes))})", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


main()
