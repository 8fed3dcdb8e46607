#!/usr/bin/env python3
"""A LightRAG server double for tests, on 127.0.0.1 only. State is in memory.

Usage: lightrag_double.py [--port N] [--api-key K] [--delay-ms MS]
                          [--outcome processed|failed|never]

Once listening it prints "READY <port>" on standard output.

It speaks the documents and graph API the way the real service answers:
- X-API-Key: with --api-key set, a request without the header answers 403
  {"detail": "API Key required"}, a wrong key 403 {"detail": "Invalid API Key"}.
- POST /documents/upload (multipart, part "file") and POST /documents/text
  ({"text", "file_source"}) answer {"status": "success", "track_id": ...}.
  A file name that is already known answers 200 {"status": "duplicated"}.
  Content already held under another name is accepted; its track then holds
  a FAILED record whose error_msg is "Content already exists. Original
  doc_id: doc-..." and whose metadata has is_duplicate and original_doc_id.
- Documents go pending -> processing -> processed (or failed) over the
  configured delay; outcome "never" keeps them processing forever.
- GET /documents/track_status/{id}; POST /documents/paginated with
  page_size 10..200 (else 422); document records carry content_length and
  content_summary.
- DELETE /documents/delete_document answers "deletion_started" and removes
  the documents in the background, or "busy" while a document is in work.
- The update routes and POST /graph/community-rebuild answer 404 (the
  rebuild is configurable to 200).

Control routes (no key needed):
- POST /_control with any of: "delay_ms", "outcome", "outcomes" (file path ->
  outcome), "delays" (file path -> delay in ms), "fail_error", "community_rebuild_status", "delete_delay_ms",
  "busy_deletes" (n next deletes answer busy), "faults" (list of {"method",
  "path" (prefix), "status", "body", "delay_ms", "count", "drop",
  "drop_after", "share", "hold", "hold_after"}: the next count matching
  requests get that answer, a delay before the normal answer, or a dropped
  connection; drop_after carries the request out and then drops the
  connection, so the answer is lost; share (0..1) applies the fault to that
  share of matching requests from a seeded generator ("seed") and, without
  count, for good; hold keeps the request waiting before it is carried out,
  hold_after after it is carried out and before it is answered, until
  "release"), "release" (a path prefix, or true for all: lets held requests
  go on), "seed", "reset" (forget all documents and counters).
- POST /_wait_held {"path"?, "count"?, "timeout_ms"?}: answers once count
  requests (default 1) whose path starts with path are held, or 408.
- POST /_seed {"file_path", "text", "status"?}: adds a document directly.
- GET /_state: documents (without content), request counts per
  "METHOD /route", the peak number of documents in work at once, auth
  failures, the query parameter names seen, "held" (paths of the requests
  held now) and "answers_lost" (per "METHOD /route"). GET /_state?log=1 adds the
  request log.
"""

import argparse
import hashlib
import json
import random
import sys
import threading
import time
import uuid
from email.parser import BytesParser
from email.policy import HTTP as HTTP_POLICY
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

import fault_control

SUMMARY_MAX = 250
LOG_MAX = 20000


def now_iso():
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())


def summary_of(content):
    content = content.strip()
    if len(content) <= SUMMARY_MAX:
        return content
    return content[:SUMMARY_MAX] + "..."


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.holds = fault_control.Holds(self.lock, lambda path, prefix: path.startswith(prefix))
        self.args = args
        with self.lock:
            self.reset()

    # Called with the lock held.
    def reset(self):
        self.docs = {}        # doc id -> record
        self.active = set()   # ids of documents not yet final
        self.names = {}       # file path -> doc ids under it
        self.tracks = {}      # track id -> [doc ids]
        self.pending_deletes = []  # (due time, doc id)
        self.delay_ms = self.args.delay_ms
        self.outcome = self.args.outcome
        self.outcomes = {}
        self.delays = {}
        self.fail_error = "LLM extraction failed"
        self.community_rebuild_status = 404
        self.delete_delay_ms = 0
        self.busy_deletes = 0
        self.faults = []
        self.requests = {}
        self.log = []
        self.query_keys = set()
        self.auth_failures = 0
        self.peak_in_work = 0
        self.rng = random.Random(0)
        self.holds.release()  # a reset lets held requests go
        self.answers_lost = {}

    # Moves documents along their timeline and applies due deletes.
    def advance(self):
        t = time.monotonic()
        for doc_id in list(self.active):
            doc = self.docs.get(doc_id)
            if doc is None or doc["final"]:
                self.active.discard(doc_id)
                continue
            if doc["outcome"] == "never":
                if t >= doc["created"] + doc["delay"] / 2:
                    doc["status"] = "processing"
                continue
            if t >= doc["created"] + doc["delay"]:
                doc["final"] = True
                self.active.discard(doc_id)
                doc["updated_at"] = now_iso()
                if doc["outcome"] == "failed":
                    doc["status"] = "failed"
                    doc["error_msg"] = self.fail_error
                else:
                    doc["status"] = "processed"
                    doc["chunks_count"] = max(1, len(doc["content"]) // 1200 + 1)
            elif t >= doc["created"] + doc["delay"] / 2:
                doc["status"] = "processing"
        keep = []
        for due, doc_id in self.pending_deletes:
            if t >= due:
                doc = self.docs.pop(doc_id, None)
                self.active.discard(doc_id)
                if doc:
                    self.names.get(doc["file_path"], set()).discard(doc_id)
                    ids = self.tracks.get(doc["track_id"], [])
                    if doc_id in ids:
                        ids.remove(doc_id)
            else:
                keep.append((due, doc_id))
        self.pending_deletes = keep

    def in_work(self):
        return sum(1 for i in self.active
                   if i in self.docs and self.docs[i]["status"] in ("pending", "processing"))

    def by_name(self, name):
        for doc_id in self.names.get(name, ()):
            if doc_id in self.docs:
                return self.docs[doc_id]
        return None

    def put(self, doc):
        self.docs[doc["id"]] = doc
        self.names.setdefault(doc["file_path"], set()).add(doc["id"])
        if not doc["final"]:
            self.active.add(doc["id"])

    def add(self, file_path, text, track_id, status=None):
        content = text.strip()
        doc_id = "doc-" + hashlib.md5(content.encode()).hexdigest()
        stamp = now_iso()
        original = self.docs.get(doc_id)
        if original is not None:
            dup_id = "dup-" + hashlib.md5((file_path + track_id).encode()).hexdigest()
            self.put({
                "id": dup_id, "file_path": file_path, "content": content,
                "status": "failed", "final": True, "outcome": "failed",
                "created": time.monotonic(), "delay": 0, "track_id": track_id,
                "created_at": stamp, "updated_at": stamp, "chunks_count": 0,
                "error_msg": "Content already exists. Original doc_id: %s, Status: %s"
                             % (doc_id, original["status"]),
                "metadata": {"is_duplicate": True, "original_doc_id": doc_id,
                             "original_track_id": original["track_id"]},
            })
            self.tracks.setdefault(track_id, []).append(dup_id)
            return
        outcome = self.outcomes.get(file_path, self.outcome)
        doc = {
            "id": doc_id, "file_path": file_path, "content": content,
            "status": "pending", "final": False, "outcome": outcome,
            "created": time.monotonic(),
            "delay": self.delays.get(file_path, self.delay_ms) / 1000.0,
            "track_id": track_id, "created_at": stamp, "updated_at": stamp,
            "chunks_count": 0, "error_msg": None, "metadata": {},
        }
        if status:
            doc["status"] = status
            doc["final"] = status in ("processed", "failed")
            if status == "processed":
                doc["chunks_count"] = 1
        self.put(doc)
        self.tracks.setdefault(track_id, []).append(doc_id)
        self.peak_in_work = max(self.peak_in_work, self.in_work())


def public_doc(doc):
    return {
        "id": doc["id"],
        "content_summary": summary_of(doc["content"]),
        "content_length": len(doc["content"]),
        "status": doc["status"],
        "created_at": doc["created_at"],
        "updated_at": doc["updated_at"],
        "track_id": doc["track_id"],
        "chunks_count": doc["chunks_count"],
        "error_msg": doc["error_msg"],
        "metadata": doc["metadata"],
        "file_path": doc["file_path"],
    }


def make_handler(state, api_key):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # headers and body leave at once

        def log_message(self, fmt, *a):  # keep test output quiet
            pass

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def answer(self, status, obj):
            body = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.serve()

        def do_POST(self):
            self.serve()

        def do_PUT(self):
            self.serve()

        def do_PATCH(self):
            self.serve()

        def do_DELETE(self):
            self.serve()

        def serve(self):
            url = urlsplit(self.path)
            path = unquote(url.path)
            query = parse_qs(url.query)
            body = self.read_body()
            if path.startswith("/_"):
                self.control(path, query, body)
                return
            fault = self.take_fault(path)
            with state.lock:
                state.query_keys.update(query.keys())
                key = "%s %s" % (self.command, self.route_name(path))
                state.requests[key] = state.requests.get(key, 0) + 1
                if len(state.log) < LOG_MAX:
                    state.log.append({"method": self.command, "path": path,
                                      "query": url.query,
                                      "x_api_key": self.headers.get("X-API-Key") is not None})
            if fault_control.before_call(
                    self, fault, state.holds, path,
                    lambda f: self.answer(f["status"], f.get("body", {"detail": "injected fault"}))):
                return
            if api_key:
                given = self.headers.get("X-API-Key")
                if given is None or given == "":
                    with state.lock:
                        state.auth_failures += 1
                    self.answer(403, {"detail": "API Key required"})
                    return
                if given != api_key:
                    with state.lock:
                        state.auth_failures += 1
                    self.answer(403, {"detail": "Invalid API Key"})
                    return
            fault_control.carry_out(self, fault, lambda: self.route(path, body), state.holds, path,
                                    state.answers_lost, key)

        @staticmethod
        def route_name(path):
            if path.startswith("/documents/track_status/"):
                return "/documents/track_status"
            return path

        def take_fault(self, path):
            def applies(f):
                return (not f.get("method") or f["method"] == self.command) and path.startswith(f.get("path", ""))
            with state.lock:
                return fault_control.take_fault(state.faults, state.rng, applies)

        def json_body(self, body):
            try:
                return json.loads(body.decode() or "{}")
            except (ValueError, UnicodeDecodeError):
                return None

        def route(self, path, body):
            cmd = self.command
            if cmd == "GET" and path == "/health":
                self.answer(200, {"status": "healthy"})
            elif cmd == "POST" and path == "/documents/upload":
                self.upload(body)
            elif cmd == "POST" and path == "/documents/text":
                self.insert_text(body)
            elif cmd == "GET" and path.startswith("/documents/track_status/"):
                self.track_status(path[len("/documents/track_status/"):])
            elif cmd == "POST" and path == "/documents/paginated":
                self.paginated(body)
            elif cmd == "DELETE" and path == "/documents/delete_document":
                self.delete(body)
            elif cmd == "POST" and path == "/graph/community-rebuild":
                with state.lock:
                    code = state.community_rebuild_status
                if code == 404:
                    self.answer(404, {"detail": "Not Found"})
                else:
                    self.answer(code, {"status": "success", "message": "community rebuild started"})
            else:
                self.answer(404, {"detail": "Not Found"})

        def accept(self, name, text, prefix):
            track_id = "%s_%s_%s" % (prefix, time.strftime("%Y%m%d_%H%M%S"), uuid.uuid4().hex[:8])
            with state.lock:
                state.advance()
                known = state.by_name(name)
                if known is not None:
                    self.answer(200, {
                        "status": "duplicated",
                        "message": "File '%s' already exists in document storage (Status: %s)."
                                   % (name, known["status"]),
                        "track_id": known["track_id"],
                    })
                    return
                state.add(name, text, track_id)
            self.answer(200, {"status": "success",
                              "message": "File '%s' uploaded successfully. Processing will continue in background." % name,
                              "track_id": track_id})

        def upload(self, body):
            ctype = self.headers.get("Content-Type", "")
            if not ctype.startswith("multipart/form-data"):
                self.answer(422, {"detail": "multipart body required"})
                return
            msg = BytesParser(policy=HTTP_POLICY).parsebytes(
                b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
            for part in msg.iter_parts():
                if part.get_param("name", header="content-disposition") != "file":
                    continue
                name = part.get_filename() or ""
                data = part.get_payload(decode=True) or b""
                try:
                    text = data.decode("utf-8")
                except UnicodeDecodeError:
                    self.answer(400, {"detail": "file is not UTF-8 text"})
                    return
                if not text.strip():
                    self.answer(400, {"detail": "empty file"})
                    return
                self.accept(name, text, "upload")
                return
            self.answer(422, {"detail": "field 'file' required"})

        def insert_text(self, body):
            req = self.json_body(body)
            if not isinstance(req, dict) or not isinstance(req.get("text"), str):
                self.answer(422, {"detail": "text required"})
                return
            self.accept(req.get("file_source") or "unknown_source", req["text"], "insert")

        def track_status(self, track_id):
            with state.lock:
                state.advance()
                docs = [public_doc(state.docs[i]) for i in state.tracks.get(track_id, [])
                        if i in state.docs]
            summary = {}
            for d in docs:
                summary[d["status"]] = summary.get(d["status"], 0) + 1
            self.answer(200, {"track_id": track_id, "documents": docs,
                              "total_count": len(docs), "status_summary": summary})

        def paginated(self, body):
            req = self.json_body(body)
            if not isinstance(req, dict):
                self.answer(422, {"detail": "JSON body required"})
                return
            page = req.get("page", 1)
            size = req.get("page_size", 50)
            field = req.get("sort_field", "updated_at")
            direction = req.get("sort_direction", "desc")
            if not isinstance(size, int) or size < 10 or size > 200:
                self.answer(422, {"detail": [{"loc": ["body", "page_size"],
                                              "msg": "page_size must be between 10 and 200"}]})
                return
            if not isinstance(page, int) or page < 1:
                self.answer(422, {"detail": [{"loc": ["body", "page"], "msg": "page must be >= 1"}]})
                return
            if field not in ("created_at", "updated_at", "id", "file_path") or \
                    direction not in ("asc", "desc"):
                self.answer(422, {"detail": "bad sort"})
                return
            with state.lock:
                state.advance()
                raw = list(state.docs.values())
                counts = {}
                for d in raw:
                    counts[d["status"]] = counts.get(d["status"], 0) + 1
                raw.sort(key=lambda d: (d[field], d["id"]), reverse=(direction == "desc"))
                total = len(raw)
                start = (page - 1) * size
                chunk = [public_doc(d) for d in raw[start:start + size]]
            pages = (total + size - 1) // size
            self.answer(200, {"documents": chunk,
                              "pagination": {"page": page, "page_size": size,
                                             "total_count": total, "total_pages": pages,
                                             "has_next": page < pages, "has_prev": page > 1},
                              "status_counts": counts})

        def delete(self, body):
            req = self.json_body(body)
            if not isinstance(req, dict) or not isinstance(req.get("doc_ids"), list) \
                    or not req["doc_ids"]:
                self.answer(422, {"detail": "doc_ids required"})
                return
            ids = [str(i) for i in req["doc_ids"]]
            with state.lock:
                state.advance()
                busy = state.busy_deletes > 0 or state.in_work() > 0
                if state.busy_deletes > 0:
                    state.busy_deletes -= 1
                if not busy:
                    due = time.monotonic() + state.delete_delay_ms / 1000.0
                    for i in ids:
                        state.pending_deletes.append((due, i))
            if busy:
                self.answer(200, {"status": "busy",
                                  "message": "Cannot delete documents while pipeline is busy",
                                  "doc_id": ", ".join(ids)})
                return
            self.answer(200, {"status": "deletion_started",
                              "message": "Document deletion for '%s' has been initiated. Processing will continue in background." % ", ".join(ids),
                              "doc_id": ", ".join(ids)})

        def control(self, path, query, body):
            if path == "/_state" and self.command == "GET":
                with state.lock:
                    state.advance()
                    out = {
                        "documents": [public_doc(d) for d in state.docs.values()],
                        "requests": dict(state.requests),
                        "peak_in_work": state.peak_in_work,
                        "auth_failures": state.auth_failures,
                        "query_keys": sorted(state.query_keys),
                        "held": state.holds.keys(),
                        "answers_lost": dict(state.answers_lost),
                    }
                    if "log" in query:
                        out["log"] = list(state.log)
                self.answer(200, out)
                return
            req = self.json_body(body)
            if self.command != "POST" or not isinstance(req, dict):
                self.answer(400, {"detail": "POST a JSON object"})
                return
            if path == "/_seed":
                with state.lock:
                    state.add(req.get("file_path", ""), req.get("text", ""),
                              req.get("track_id") or "seed_" + uuid.uuid4().hex[:8],
                              req.get("status"))
                self.answer(200, {"ok": True})
                return
            if path == "/_wait_held":
                with state.lock:
                    reached, n = state.holds.wait(req.get("path", ""), int(req.get("count", 1)),
                                                  int(req.get("timeout_ms", 10000)) / 1000.0)
                self.answer(200 if reached else 408, {"held": n})
                return
            if path != "/_control":
                self.answer(404, {"detail": "Not Found"})
                return
            with state.lock:
                if req.get("reset"):
                    state.reset()
                if "seed" in req:
                    state.rng = random.Random(req["seed"])
                if "release" in req:
                    state.holds.release(None if req["release"] is True else str(req["release"]))
                for k in ("delay_ms", "outcome", "outcomes", "delays", "fail_error",
                          "community_rebuild_status", "delete_delay_ms", "busy_deletes"):
                    if k in req:
                        setattr(state, k, req[k])
                if "faults" in req:
                    state.faults = [dict(f) for f in req["faults"]]
                    state.holds.release()  # replacing the faults lets held requests go
            self.answer(200, {"ok": True})

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--api-key", default="")
    p.add_argument("--delay-ms", type=int, default=0)
    p.add_argument("--outcome", default="processed", choices=["processed", "failed", "never"])
    args = p.parse_args()
    state = State(args)
    # The listen backlog is taken when the server binds, so it is set on the
    # class: a burst of concurrent uploads beyond the default 5 was reset.
    ThreadingHTTPServer.request_queue_size = 128
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(state, args.api_key))
    server.daemon_threads = True
    print(f"READY {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
