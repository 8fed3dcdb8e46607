#!/usr/bin/env python3
"""A smart-HTTP git server for tests: `git http-backend` behind HTTP basic
authentication, on 127.0.0.1 only.

Usage: git_http_server.py --root DIR --user U --password P [--port N]
                          [--push-delay-ms MS]

Repositories are the bare repositories below --root, served at their path
relative to it (for example /team/lib.git). Once listening, the server prints
"READY <port>" on standard output. GET /_stats answers JSON counters:
receive_pack (pushes received), max_concurrent_receive_pack, auth_failures.
--push-delay-ms holds every push for that long before serving it, so tests
can see whether pushes overlap. GET /api/v1/version answers the forge's
version JSON without authentication, for health probes.
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.receive_pack = 0
        self.active = 0
        self.max_active = 0
        self.auth_failures = 0

    def snapshot(self):
        with self.lock:
            return {
                "receive_pack": self.receive_pack,
                "max_concurrent_receive_pack": self.max_active,
                "auth_failures": self.auth_failures,
            }


def make_handler(args, stats):
    expected = "Basic " + base64.b64encode(
        f"{args.user}:{args.password}".encode()).decode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # keep test output quiet
            pass

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                chunks = []
                while True:
                    size = int(self.rfile.readline().strip().split(b";")[0], 16)
                    if size == 0:
                        self.rfile.readline()
                        break
                    chunks.append(self.rfile.read(size))
                    self.rfile.readline()
                return b"".join(chunks)
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def answer(self, status, body, ctype="text/plain", extra=None):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/_stats":
                body = json.dumps(stats.snapshot()).encode()
                self.answer(200, body, "application/json")
                return
            if self.path == "/api/v1/version":
                # The forge's version route, open without authentication.
                self.answer(200, b'{"version":"1.21.0"}', "application/json")
                return
            self.serve(b"")

        def do_POST(self):
            self.serve(self.read_body())

        def serve(self, body):
            if self.headers.get("Authorization") != expected:
                with stats.lock:
                    stats.auth_failures += 1
                self.answer(401, b"authentication required\n",
                            extra={"WWW-Authenticate": 'Basic realm="git"'})
                return
            path, _, query = self.path.partition("?")
            pushing = path.endswith("/git-receive-pack") and self.command == "POST"
            if pushing:
                with stats.lock:
                    stats.receive_pack += 1
                    stats.active += 1
                    stats.max_active = max(stats.max_active, stats.active)
            try:
                if pushing and args.push_delay_ms > 0:
                    time.sleep(args.push_delay_ms / 1000.0)
                self.run_backend(path, query, body)
            finally:
                if pushing:
                    with stats.lock:
                        stats.active -= 1

        def run_backend(self, path, query, body):
            env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "GIT_PROJECT_ROOT": args.root,
                "GIT_HTTP_EXPORT_ALL": "1",
                "GIT_CONFIG_NOSYSTEM": "1",
                "HOME": args.root,
                "PATH_INFO": path,
                "QUERY_STRING": query,
                "REQUEST_METHOD": self.command,
                "CONTENT_TYPE": self.headers.get("Content-Type", ""),
                "CONTENT_LENGTH": str(len(body)),
                "REMOTE_USER": args.user,
                "REMOTE_ADDR": "127.0.0.1",
                "GIT_PROTOCOL": self.headers.get("Git-Protocol", ""),
            }
            if self.headers.get("Content-Encoding"):
                env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
            proc = subprocess.run(["git", "http-backend"], input=body, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out = proc.stdout
            head, sep, payload = out.partition(b"\r\n\r\n")
            if not sep:
                head, sep, payload = out.partition(b"\n\n")
            status = 200
            headers = {}
            for line in head.decode("latin-1").splitlines():
                if ":" not in line:
                    continue
                k, v = line.split(":", 1)
                if k.strip().lower() == "status":
                    status = int(v.strip().split()[0])
                else:
                    headers[k.strip()] = v.strip()
            ctype = headers.pop("Content-Type", "application/octet-stream")
            headers.pop("Content-Length", None)
            self.answer(status, payload, ctype, headers)

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--push-delay-ms", type=int, default=0)
    args = p.parse_args()
    args.root = os.path.abspath(args.root)
    stats = Stats()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(args, stats))
    server.daemon_threads = True
    print(f"READY {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
