#!/usr/bin/env python3
"""Exit latency of the log uploader after "app_exit": the time from the command to the end of
the process, with 1, 200 and 10,000 rows queued and a service that stalls in the middle of a
chunk, accepts a request and never answers, accepts a connection and never reads it, or answers
every request 503 with Retry-After: 3600. Also checks that the queue rows are still there
afterwards (the file being sent stays queued). Driven by run.sh."""
import os
import shutil
import socket
import sqlite3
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
MODES = [m for m in os.environ.get("EXIT_MODES", "stalls,never-answers,never-reads,busy").split(",") if m]
EXIT_LIMIT_S = float(os.environ.get("EXIT_LIMIT_S", 60))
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
            if self.mode == "never-reads":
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
        text = {200: "OK", 503: "Service Unavailable"}[status]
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
        path = os.path.join(files_dir, f"exit-{i:05d}.log")
        with open(path, "wb") as f:
            f.write(os.urandom(1 << 20 if i == 0 else 1024))
        paths.append(path)
    args = [os.path.join(MACOS, "brevindal"), "--uid", "7", "--phone", "13800000000", "--quit-after", "0"]
    for p in paths:
        args += ["--add", p]
    env = dict(os.environ, XDG_DATA_HOME=data_home, HOME=data_home,
               BREVINDAL_INSTANCE_SCOPE=f"exitq_{os.getpid()}", QT_QPA_PLATFORM="offscreen")
    subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=3600)
    found = [os.path.join(root, name) for root, _, names in os.walk(data_home) for name in names
             if name == "upload_info" and os.path.basename(root) == "log"]
    if len(found) != 1:
        raise RuntimeError("queue database not found")
    return os.path.relpath(found[0], data_home)


def queued_rows(db):
    return sqlite3.connect(db).execute("select count(*) from LogUploadRecord_v2").fetchone()[0]


def send_command(scope, text):
    name = os.path.join(tempfile.gettempdir(), f"brevindal_uploader_{scope}")
    s = socket.socket(socket.AF_UNIX)
    s.connect(name)
    s.sendall(text.encode())
    s.close()


def measure(root, rows, mode, template_home, db_rel, n):
    run = os.path.join(root, f"{mode}-{rows}")
    app = os.path.join(run, "Exit.app", "Contents")
    os.makedirs(os.path.join(app, "MacOS"))
    os.makedirs(os.path.join(app, "Resources"))
    shutil.copy2(os.path.join(MACOS, "brevindal_loguploader"), os.path.join(app, "MacOS"))
    service = Service(mode)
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
        if not service.reached.wait(300):
            return None, "the uploader never reached the service"
        if mode == "busy":
            time.sleep(1)  # into the wait the service asked for
        started = time.monotonic()
        send_command(scope, "app_exit")
        try:
            p.wait(timeout=EXIT_LIMIT_S)
        except subprocess.TimeoutExpired:
            return None, f"still running {EXIT_LIMIT_S:.0f} s after app_exit"
        latency = time.monotonic() - started
        left = queued_rows(db)
        return latency, f"exit status {p.returncode}, {left} of {rows} rows still queued"
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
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
    finally:
        shutil.rmtree(root, ignore_errors=True)


main()
