"""Fault injection shared by the engine doubles (owui_double.py and
lightrag_double.py): picking the fault a request takes, holding calls until
a release, and carrying a fault out on a request handler.

A fault is a dict with any of "count", "share", "delay_ms", "hold", "drop",
"status", "drop_after" and "hold_after"; each double adds its own way of
naming the requests a fault applies to.
"""

import io
import threading
import time


def take_fault(faults, rng, applies):
    """The first fault that applies to the request and has calls left (a
    copy), counting the call against it; None when there is none.

    count is how many calls a fault still takes: a negative count, or no
    count beside a share, never runs out; no count at all means one call.
    share (0..1) lets the fault take that part of the matching calls only,
    drawn from rng."""
    for f in faults:
        if not applies(f):
            continue
        count = f.get("count")
        unlimited = (count is None and f.get("share") is not None) or (count is not None and count < 0)
        if not unlimited and (1 if count is None else count) <= 0:
            continue
        if f.get("share") is not None and rng.random() >= float(f["share"]):
            continue
        if not unlimited:
            f["count"] = (1 if count is None else count) - 1
        return dict(f)
    return None


class Holds:
    """Calls held until they are released. Every method is called with lock
    (the double's state lock) held; hold() waits on it."""

    def __init__(self, lock, matches):
        # matches(key, pattern): whether a release or count of pattern
        # covers the call held under key.
        self.cond = threading.Condition(lock)
        self._matches = matches
        self._held = []  # [key, released] of the calls waiting now

    def hold(self, key):
        """Blocks the calling request until a release covers it."""
        entry = [key, False]
        self._held.append(entry)
        self.cond.notify_all()
        while not entry[1]:
            self.cond.wait()

    def release(self, pattern=None):
        """Lets every call held now go: those pattern covers, or all of them
        for None. Calls held later wait for the next release."""
        kept = []
        for entry in self._held:
            if pattern is None or self._matches(entry[0], pattern):
                entry[1] = True
            else:
                kept.append(entry)
        self._held = kept
        self.cond.notify_all()

    def keys(self):
        """The keys of the calls held now, oldest first."""
        return [entry[0] for entry in self._held]

    def count(self, pattern=None):
        return sum(1 for key in self.keys() if pattern is None or self._matches(key, pattern))

    def wait(self, pattern, want, timeout_s):
        """Waits until at least want calls covered by pattern (all for None)
        are held; (reached, held now)."""
        deadline = time.monotonic() + timeout_s
        while self.count(pattern) < want:
            left = deadline - time.monotonic()
            if left <= 0:
                return False, self.count(pattern)
            self.cond.wait(left)
        return True, self.count(pattern)


def drop_connection(handler):
    """Closes the request's connection without an answer."""
    handler.close_connection = True
    handler.connection.shutdown(2)


def before_call(handler, fault, holds, key, answer_fault):
    """The parts of a fault that come before the call is carried out:
    delay_ms, hold, drop and status (answered by answer_fault(fault)). True
    when the request is finished with (dropped or answered)."""
    if fault is None:
        return False
    if fault.get("delay_ms"):
        time.sleep(fault["delay_ms"] / 1000.0)
    if fault.get("hold"):
        with holds.cond:
            holds.hold(key)
    if fault.get("drop"):
        drop_connection(handler)
        return True
    if fault.get("status"):
        answer_fault(fault)
        return True
    return False


def carry_out(handler, fault, serve, holds, key, lost, lost_key):
    """Carries the call out with serve(). Under drop_after or hold_after its
    answer is kept back: held until a release (hold_after), then written or
    lost with the connection (drop_after, counted in lost[lost_key])."""
    if fault is None or not (fault.get("drop_after") or fault.get("hold_after")):
        serve()
        return
    real = handler.wfile
    handler.wfile = io.BytesIO()
    try:
        serve()
    finally:
        answer, handler.wfile = handler.wfile.getvalue(), real
    if fault.get("hold_after"):
        with holds.cond:
            holds.hold(key)
    if fault.get("drop_after"):
        with holds.cond:
            lost[lost_key] = lost.get(lost_key, 0) + 1
        drop_connection(handler)
        return
    try:
        handler.wfile.write(answer)
    except OSError:
        handler.close_connection = True
