#!/usr/bin/env python3
"""A test double of the Open WebUI files and knowledge API, on 127.0.0.1 only.

Usage: owui_double.py --key KEY [--port N] [--kb-name NAME]

Once listening it prints "READY <port>" on standard output. State is kept in
memory. Every /api route needs "Authorization: Bearer KEY" (else 401
{"detail": "Not authenticated"}).

Behaviour, as the public API of current releases:
- POST /api/v1/files/ takes a multipart part "file"; the file is processed
  after processing_delay_ms with processing_outcome "completed", "failed" or
  "never" (stays pending). Empty content always fails processing.
- GET /api/v1/files/?page=N lists page_size files per page in list_shape
  "array", "data" ({"data", "total"}) or "items" ({"items", "total"}).
- GET /api/v1/files/search?filename=PATTERN lists the files whose name
  matches the glob (404 "No files found matching the pattern." when none);
  with search_route false it answers as for an unknown file id.
- GET /api/v1/files/{id} answers one file (404 when unknown); with
  file_route false the route is missing (404 {"detail": "Not Found"}).
- POST .../knowledge/{kb}/file/add refuses a file whose hash another attached
  file has (400 "Duplicate content detected"); .../file/remove also deletes
  the file from the store unless ?delete_file=false.
- GET /api/v1/knowledge/{kb} has kb_shape "old" (data.file_ids and files[])
  or "current" (files null; the files at GET /api/v1/knowledge/{kb}/files,
  paged {"items", "total"}).

Control routes (no auth):
- POST /_control/config  JSON object: any of processing_delay_ms,
  processing_outcome, processing_error, page_size, list_shape, file_route,
  search_route, kb_shape, key.
- POST /_control/fault  {"route", "count", "status", "body", "delay_ms",
  "drop", "drop_after", "share", "hold", "hold_after"}: the next count calls
  of the route answer status (with body), wait delay_ms first, or drop the
  connection before answering. drop_after carries the request out and then
  drops the connection (the answer is lost). share (0..1) applies the fault
  to that share of the route's calls, drawn from a seeded generator (seed in
  /_control/config "seed"); without count it lasts until fault_clear. hold
  keeps the call waiting before it is carried out, hold_after after it is
  carried out and before it is answered, until /_control/release. Routes:
  upload, status, list, get_file, delete, update, search, kb_list, kb_detail,
  kb_files, attach, detach, or "*" for every route.
- POST /_control/release {"route"?}: lets every held call of the route (all
  routes when absent) go on.
- POST /_control/wait_held {"route"?, "count"?, "timeout_ms"?}: answers once
  count calls (default 1) of the route are held, or 408 at the timeout.
- POST /_control/seed_many {"prefix", "count"}: seeds count unattached
  processed files named <prefix><i>.md.
- POST /_control/fault_clear: drops every injected fault.
- POST /_control/file {"filename", "content", "attach"}: seeds a processed
  file (another user's file when attach is false).
- POST /_control/kb {"name"}: adds a knowledge base; answers its id.
- POST /_control/reset_stats: zeroes the request counters.
- GET /_state: {"files": [...], "knowledge": {kb id: [file ids]},
  "knowledge_bases": [...], "requests": n, "by_route": {...},
  "held": {route: n}, "answers_lost": {route: n}}.
"""

import argparse
import collections
import fnmatch
import hashlib
import json
import random
import socket
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

import fault_control


class State:
    def __init__(self, key, kb_name):
        self.lock = threading.Lock()
        self.key = key
        self.files = {}  # id -> dict
        self.order = []  # file ids in upload order
        self.kbs = []  # [{"id", "name"}]
        self.kb_files = {}  # kb id -> [file ids]
        self.config = {
            "processing_delay_ms": 0,
            "processing_outcome": "completed",
            "processing_error": "",
            "page_size": 50,
            "list_shape": "array",
            "file_route": True,
            "search_route": True,
            "kb_shape": "current",
        }
        self.faults = []
        self.requests = 0
        self.by_route = {}
        self.rng = random.Random(0)
        self.holds = fault_control.Holds(self.lock, lambda route, pattern: route == pattern)
        self.answers_lost = {}
        self.add_kb(kb_name)

    def add_kb(self, name):
        kb_id = str(uuid.uuid4())
        self.kbs.append({"id": kb_id, "name": name})
        self.kb_files[kb_id] = []
        return kb_id

    def new_file(self, filename, content, processed):
        fid = str(uuid.uuid4())
        digest = hashlib.sha256(content).hexdigest()
        delay = self.config["processing_delay_ms"] / 1000.0
        outcome = "completed" if processed else self.config["processing_outcome"]
        if not content.strip():
            outcome = "failed"
        self.files[fid] = {
            "id": fid,
            "filename": filename,
            "hash": digest,
            "content": content,
            "ready_at": time.monotonic() + (0 if processed else delay),
            "outcome": outcome,
            "error": "empty content" if not content.strip() else self.config["processing_error"],
        }
        self.order.append(fid)
        return self.files[fid]

    def status_of(self, f):
        if f["outcome"] == "never" or time.monotonic() < f["ready_at"]:
            return "pending"
        return f["outcome"]

    def delete_file(self, fid):
        if fid not in self.files:
            return False
        del self.files[fid]
        self.order.remove(fid)
        for ids in self.kb_files.values():
            if fid in ids:
                ids.remove(fid)
        return True

    def take_fault(self, route):
        return fault_control.take_fault(self.faults, self.rng, lambda f: f["route"] in (route, "*"))

    def info(self, f):
        return {"id": f["id"], "filename": f["filename"], "hash": f["hash"],
                "meta": {"name": f["filename"], "size": len(f["content"])}}


def parse_multipart(content_type, body):
    """Returns (filename, bytes) of the part named "file", or None."""
    boundary = None
    for piece in content_type.split(";"):
        piece = piece.strip()
        if piece.startswith("boundary="):
            boundary = piece[len("boundary="):].strip('"')
    if not boundary:
        return None
    sep = b"--" + boundary.encode()
    for part in body.split(sep):
        if b"\r\n\r\n" not in part:
            continue
        head, _, data = part.partition(b"\r\n\r\n")
        head = head.decode("utf-8", "replace")
        if 'name="file"' not in head:
            continue
        filename = ""
        for token in head.split(";"):
            token = token.strip()
            if token.startswith("filename="):
                filename = token[len("filename="):].split("\r\n")[0].strip('"')
        if data.endswith(b"\r\n"):
            data = data[:-2]
        return filename, data
    return None


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def setup(self):
            super().setup()
            # Headers and body leave in two writes; without this, Nagle's
            # algorithm and the client's delayed ACK add 40 ms to each answer.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def answer(self, status, obj):
            data = json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def read_body(self):
            n = int(self.headers.get("Content-Length", "0") or 0)
            return self.rfile.read(n) if n > 0 else b""

        def json_body(self):
            try:
                return json.loads(self.read_body() or b"{}")
            except ValueError:
                return None

        def do_GET(self):
            self.route("GET")

        def do_POST(self):
            self.route("POST")

        def do_DELETE(self):
            self.route("DELETE")

        def route(self, method):
            url = urlsplit(self.path)
            parts = [unquote(p) for p in url.path.split("/") if p]
            query = parse_qs(url.query)
            if parts and parts[0] in ("_control", "_state"):
                return self.control(method, parts)
            name, args = self.classify(method, parts)
            with state.lock:
                state.requests += 1
                state.by_route[name or "unknown"] = state.by_route.get(name or "unknown", 0) + 1
                key = state.key
                fault = state.take_fault(name) if name else None
            if self.headers.get("Authorization", "") != "Bearer " + key:
                self.read_body()
                return self.answer(401, {"detail": "Not authenticated"})
            def answer_fault(f):
                self.read_body()
                self.answer(f["status"], {"detail": f.get("body", "injected fault")})
            if fault_control.before_call(self, fault, state.holds, name, answer_fault):
                return
            if name is None:
                self.read_body()
                return self.answer(404, {"detail": "Not Found"})
            fault_control.carry_out(self, fault, lambda: getattr(self, "h_" + name)(args, query),
                                    state.holds, name, state.answers_lost, name)

        @staticmethod
        def classify(method, p):
            if len(p) < 3 or p[0] != "api" or p[1] != "v1":
                return None, []
            p = p[2:]
            if p[0] == "files":
                if len(p) == 2 and p[1] == "search" and method == "GET":
                    return "search", []
                if len(p) == 1:
                    return {"POST": "upload", "GET": "list"}.get(method), []
                if len(p) == 2:
                    return {"GET": "get_file", "DELETE": "delete"}.get(method), [p[1]]
                if len(p) == 4 and p[2:] == ["process", "status"] and method == "GET":
                    return "status", [p[1]]
                if len(p) == 5 and p[2:] == ["data", "content", "update"] and method == "POST":
                    return "update", [p[1]]
            if p[0] == "knowledge":
                if len(p) == 1 and method == "GET":
                    return "kb_list", []
                if len(p) == 2 and method == "GET":
                    return "kb_detail", [p[1]]
                if len(p) == 3 and p[2] == "files" and method == "GET":
                    return "kb_files", [p[1]]
                if len(p) == 4 and p[2] == "file" and method == "POST":
                    return {"add": "attach", "remove": "detach"}.get(p[3]), [p[1]]
            return None, []

        def h_upload(self, args, query):
            body = self.read_body()
            got = parse_multipart(self.headers.get("Content-Type", ""), body)
            if got is None:
                return self.answer(400, {"detail": "no file part"})
            filename, content = got
            with state.lock:
                f = state.new_file(filename, content, processed=False)
                info = state.info(f)
            self.answer(200, info)

        def h_status(self, args, query):
            with state.lock:
                f = state.files.get(args[0])
                if f is None:
                    return self.answer(404, {"detail": "We could not find what you are looking for :/"})
                status = state.status_of(f)
                err = f["error"] if status == "failed" else ""
            self.answer(200, {"status": status, "error": err})

        def h_list(self, args, query):
            page = int(query.get("page", ["1"])[0] or 1)
            with state.lock:
                size = state.config["page_size"]
                all_files = [state.info(state.files[i]) for i in state.order]
                shape = state.config["list_shape"]
            items = all_files[(page - 1) * size: page * size]
            if shape == "data":
                return self.answer(200, {"data": items, "total": len(all_files)})
            if shape == "items":
                return self.answer(200, {"items": items, "total": len(all_files)})
            # A bare array holds the whole store (Total = its length).
            self.answer(200, all_files if page == 1 else [])

        def h_search(self, args, query):
            pattern = query.get("filename", [""])[0]
            with state.lock:
                if not state.config["search_route"]:
                    return self.answer(404, {"detail": "We could not find what you are looking for :/"})
                found = [state.info(state.files[i]) for i in state.order
                         if fnmatch.fnmatchcase(state.files[i]["filename"], pattern)]
            if not found:
                return self.answer(404, {"detail": "No files found matching the pattern."})
            self.answer(200, found)

        def h_get_file(self, args, query):
            with state.lock:
                if not state.config["file_route"]:
                    return self.answer(404, {"detail": "Not Found"})
                f = state.files.get(args[0])
                info = state.info(f) if f else None
            if info is None:
                return self.answer(404, {"detail": "We could not find what you are looking for :/"})
            self.answer(200, info)

        def h_delete(self, args, query):
            with state.lock:
                gone = state.delete_file(args[0])
            if not gone:
                return self.answer(404, {"detail": "We could not find what you are looking for :/"})
            self.answer(200, {"message": "File deleted successfully"})

        def h_update(self, args, query):
            body = self.json_body()
            with state.lock:
                f = state.files.get(args[0])
                if f is None:
                    return self.answer(404, {"detail": "We could not find what you are looking for :/"})
                content = (body or {}).get("content", "").encode()
                f["content"] = content
                f["hash"] = hashlib.sha256(content).hexdigest()
                f["ready_at"] = time.monotonic() + state.config["processing_delay_ms"] / 1000.0
                f["outcome"] = state.config["processing_outcome"] if content.strip() else "failed"
                info = state.info(f)
            self.answer(200, info)

        def kb(self, kb_id):
            for kb in state.kbs:
                if kb["id"] == kb_id:
                    return kb
            return None

        def h_kb_list(self, args, query):
            with state.lock:
                items = [dict(kb) for kb in state.kbs]
            self.answer(200, items)

        def h_kb_detail(self, args, query):
            with state.lock:
                kb = self.kb(args[0])
                if kb is None:
                    return self.answer(404, {"detail": "We could not find what you are looking for :/"})
                ids = list(state.kb_files[kb["id"]])
                out = dict(kb)
                if state.config["kb_shape"] == "old":
                    out["data"] = {"file_ids": ids}
                    out["files"] = [{"id": i, "filename": state.files[i]["filename"],
                                     "meta": {"name": state.files[i]["filename"]}}
                                    for i in ids]
                else:
                    out["files"] = None
            self.answer(200, out)

        def h_kb_files(self, args, query):
            page = int(query.get("page", ["1"])[0] or 1)
            with state.lock:
                if state.config["kb_shape"] == "old":
                    return self.answer(404, {"detail": "Not Found"})
                kb = self.kb(args[0])
                if kb is None:
                    return self.answer(404, {"detail": "We could not find what you are looking for :/"})
                size = state.config["page_size"]
                ids = state.kb_files[kb["id"]]
                items = [state.info(state.files[i]) for i in ids[(page - 1) * size: page * size]]
                total = len(ids)
            self.answer(200, {"items": items, "total": total})

        def h_attach(self, args, query):
            body = self.json_body() or {}
            fid = body.get("file_id", "")
            with state.lock:
                kb = self.kb(args[0])
                f = state.files.get(fid)
                if kb is None or f is None:
                    return self.answer(404, {"detail": "We could not find what you are looking for :/"})
                if state.status_of(f) != "completed":
                    return self.answer(400, {"detail": "400: File content has not been processed"})
                ids = state.kb_files[kb["id"]]
                for other in ids:
                    if other != fid and state.files[other]["hash"] == f["hash"]:
                        return self.answer(400, {"detail": "400: Duplicate content detected. Please upload a different file."})
                if fid not in ids:
                    ids.append(fid)
                out = dict(kb)
            self.answer(200, out)

        def h_detach(self, args, query):
            body = self.json_body() or {}
            fid = body.get("file_id", "")
            delete_file = query.get("delete_file", ["true"])[0].lower() != "false"
            with state.lock:
                kb = self.kb(args[0])
                if kb is None or fid not in state.files:
                    return self.answer(400, {"detail": "400: File not found"})
                ids = state.kb_files[kb["id"]]
                if fid in ids:
                    ids.remove(fid)
                if delete_file:
                    state.delete_file(fid)
                out = dict(kb)
            self.answer(200, out)

        def control(self, method, parts):
            body = self.json_body() if method == "POST" else {}
            if body is None:
                return self.answer(400, {"detail": "bad json"})
            with state.lock:
                if parts == ["_state"]:
                    return self.answer(200, {
                        "files": [dict(state.info(state.files[i]), status=state.status_of(state.files[i]),
                                       content=state.files[i]["content"].decode("utf-8", "replace"))
                                  for i in state.order],
                        "knowledge": {k: list(v) for k, v in state.kb_files.items()},
                        "knowledge_bases": [dict(kb) for kb in state.kbs],
                        "requests": state.requests,
                        "by_route": dict(state.by_route),
                        "held": dict(collections.Counter(state.holds.keys())),
                        "answers_lost": dict(state.answers_lost),
                    })
                what = parts[1] if len(parts) > 1 else ""
                if what == "config":
                    for k, v in body.items():
                        if k == "key":
                            state.key = v
                        elif k == "seed":
                            state.rng = random.Random(v)
                        else:
                            state.config[k] = v
                    return self.answer(200, state.config)
                if what == "fault":
                    share = body.get("share")
                    default_count = -1 if share is not None else 1
                    state.faults.append({"route": body.get("route", ""),
                                         "count": int(body.get("count", default_count)),
                                         "status": int(body.get("status", 0)), "body": body.get("body", "injected fault"),
                                         "delay_ms": int(body.get("delay_ms", 0)), "drop": bool(body.get("drop", False)),
                                         "drop_after": bool(body.get("drop_after", False)),
                                         "hold": bool(body.get("hold", False)),
                                         "hold_after": bool(body.get("hold_after", False)),
                                         "share": float(share) if share is not None else None})
                    return self.answer(200, {"ok": True})
                if what == "release":
                    state.holds.release(body.get("route") or None)
                    return self.answer(200, {"ok": True})
                if what == "wait_held":
                    reached, held = state.holds.wait(body.get("route") or None, int(body.get("count", 1)),
                                                     int(body.get("timeout_ms", 10000)) / 1000.0)
                    return self.answer(200 if reached else 408, {"held": held})
                if what == "seed_many":
                    prefix = body.get("prefix", "seed")
                    for i in range(int(body.get("count", 0))):
                        state.new_file(f"{prefix}{i}.md", f"{prefix} {i}\n".encode(), processed=True)
                    return self.answer(200, {"ok": True})
                if what == "fault_clear":
                    state.faults = []
                    state.holds.release()
                    return self.answer(200, {"ok": True})
                if what == "file":
                    f = state.new_file(body.get("filename", "x.md"), body.get("content", "").encode(), processed=True)
                    if body.get("attach"):
                        state.kb_files[state.kbs[0]["id"]].append(f["id"])
                    return self.answer(200, state.info(f))
                if what == "kb":
                    return self.answer(200, {"id": state.add_kb(body.get("name", "kb"))})
                if what == "reset_stats":
                    state.requests = 0
                    state.by_route = {}
                    return self.answer(200, {"ok": True})
            self.answer(404, {"detail": "Not Found"})

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--kb-name", default="norrik")
    args = ap.parse_args()
    state = State(args.key, args.kb_name)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(state))
    server.daemon_threads = True
    print(f"READY {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
