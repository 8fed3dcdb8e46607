#!/usr/bin/env python3
"""A small HTTP listener standing in for a probed helper service.

Usage: health_stub.py --routes JSON [--port N]

JSON maps "METHOD /path" to {"status": int, "body": text, "delay": seconds}.
A route with a delay answers only after that many seconds (a hanging
service). Unknown routes answer 404. Listens on 127.0.0.1 (a free port
unless --port is given) and prints "READY <port>" once listening.
"""
import argparse
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    routes = json.loads(args.routes)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            route = routes.get(self.command + " " + self.path)
            if route is None:
                status, body, delay = 404, "not found", 0
            else:
                status = int(route.get("status", 200))
                body = route.get("body", "")
                delay = float(route.get("delay", 0))
            if delay:
                time.sleep(delay)
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = handle_any
        do_POST = handle_any

    ThreadingHTTPServer.request_queue_size = 64
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("READY %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
