"""Codes and messages on the socket.

A code is a big-endian u32; a message is a u32 length and that many bytes.
The agent sends its log lines as records (LOG_ERROR + level, then the text
as a message) ahead of any code; read_code takes them aside into `logs`.
A server may read slowly: `pace` holds its reading to a rate.
"""

import bisect
import contextlib
import select
import struct
import time

from . import codes


class Closed(Exception):
    """The agent closed the connection."""


class TimedOut(Exception):
    """Nothing arrived in time."""


class Pace:
    """A slow reader's pace: a token bucket filled at `rate` bytes a second
    that holds at most `burst` bytes (one second's worth by default), so a
    reader held up for a while (a busy machine) catches up afterwards; for
    the next `total` bytes (None: for good), then full speed again.  It
    starts empty: reading total bytes takes at least total / rate seconds.
    `over` tells it has ended.  It keeps its own count of what it read
    when (`marks`), by which `kept` judges its pace."""

    def __init__(self, rate, total=None, burst=None):
        self.rate = float(rate)
        self.burst = max(1, int(burst if burst is not None else rate))
        self.left = total
        self.tokens = 0.0
        self.at = time.monotonic()
        self.start = self.at
        self.read = 0
        self.marks = []  # (monotonic seconds, bytes read by then)
        # Reads come in pieces of at least this, when asked for as much.
        self.piece = min(16384, self.burst)

    @property
    def over(self):
        return self.left is not None and self.left <= 0

    def allow(self, want):
        """How many of want bytes may be read now (at least one), after
        waiting for the bucket to hold them."""
        if self.left is not None:
            want = min(want, self.left)
        least = min(want, self.piece)
        while True:
            now = time.monotonic()
            self.tokens = min(self.burst, self.tokens + (now - self.at) * self.rate)
            self.at = now
            if self.tokens >= least:
                return min(want, int(self.tokens))
            time.sleep((least - self.tokens) / self.rate)

    def took(self, n):
        self.tokens -= n
        if self.left is not None:
            self.left -= n
        self.read += n
        self.marks.append((time.monotonic(), self.read))

    def kept(self, span, need, until=None):
        """True when, by its own count, it read at least need bytes in
        every span of seconds from its start until `until` (its last read
        by default)."""
        if until is None:
            until = self.marks[-1][0] if self.marks else self.start
        times = [t for t, _ in self.marks]

        def read_by(t):
            i = bisect.bisect_right(times, t)
            return self.marks[i - 1][1] if i else 0
        t = self.start + span
        while t <= until:
            if read_by(t) - read_by(t - span) < need:
                return False
            t += 0.05
        return True


class Wire:
    def __init__(self, sock, timeout=10.0):
        self.sock = sock
        self.timeout = timeout
        self.logs = []  # (level, text) in arrival order
        self.waits = 0  # PROT_WAITs read_frame took aside
        self._held = None  # sends kept for one write (one_write)
        # Read ahead: recv as much as is there and keep what is not asked
        # for yet (fewer system calls for a long block stream).  Off by
        # default: then nothing is ever read that was not asked for.
        self.read_ahead = False
        self._ahead = b""
        self._at = 0  # bytes of _ahead already taken
        # The agent's end was reset rather than closed (a reader takes both
        # as the end; a test may tell them apart).
        self.reset = False
        self._pace = None

    def pace(self, rate, total=None, burst=None):
        """Reads from now on at most rate bytes a second (a token bucket
        of burst bytes, see Pace), for total bytes or for good; the Pace,
        which tells what came of it."""
        self._pace = Pace(rate, total, burst)
        return self._pace

    # -- reading --

    def read_exact(self, n):
        data = self._ahead[self._at:self._at + n]
        self._at += len(data)
        while len(data) < n:
            ready, _, _ = select.select([self.sock], [], [], self.timeout)
            if not ready:
                raise TimedOut("waited %.1f s for %d bytes" % (self.timeout, n - len(data)))
            size = max(n - len(data), 1 << 18) if self.read_ahead else n - len(data)
            pace = self._pace
            if pace:
                size = pace.allow(size)
            try:
                chunk = self.sock.recv(size)
            except ConnectionResetError:
                self.reset = True
                chunk = b""
            if pace:
                pace.took(len(chunk))
                if pace.over:
                    self._pace = None
            if not chunk:
                raise Closed("closed after %d of %d bytes" % (len(data), n))
            want = n - len(data)
            data += chunk[:want]
            self._ahead, self._at = chunk, want
        return data

    def read_u32(self):
        """A value that follows its code directly (no log record between)."""
        return struct.unpack(">I", self.read_exact(4))[0]

    def read_message(self, limit=1 << 20):
        n = self.read_u32()
        if n > limit:
            raise ValueError("message of %d bytes over the limit %d" % (n, limit))
        return self.read_exact(n)

    def read_code(self):
        """The next code that is not a log record."""
        while True:
            code = self.read_u32()
            if codes.LOG_ERROR <= code <= codes.LOG_DEBUG:
                self.logs.append((code - codes.LOG_ERROR, self.read_message().decode("utf-8", "replace")))
                continue
            return code

    def read_frame(self):
        """The next code that is neither a log record nor a PROT_WAIT (the
        agent's keep-alive between frames, counted in `waits`)."""
        while True:
            code = self.read_code()
            if code != codes.WAIT:
                return code
            self.waits += 1

    def codes_until_closed(self):
        """Every code until the agent closes (log records aside)."""
        seen = []
        try:
            while True:
                seen.append(self.read_code())
        except Closed:
            return seen

    def closed_at_once(self, wait=5.0):
        """True when the agent sends nothing more and closes within wait."""
        if self._at < len(self._ahead):
            return False
        ready, _, _ = select.select([self.sock], [], [], wait)
        if not ready:
            return False
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            self.reset = True
            return True

    def log_texts(self, level=None):
        return [t for (l, t) in self.logs if level is None or l == level]

    # -- writing --

    def send(self, data):
        if self._held is not None:
            self._held.append(data)
        else:
            self.sock.sendall(data)

    @contextlib.contextmanager
    def one_write(self):
        """What is sent inside the block goes out in a single write at its end,
        so that the agent may find all of it waiting at once."""
        self._held = []
        try:
            yield
            data = b"".join(self._held)
        finally:
            self._held = None
        self.sock.sendall(data)

    def send_code(self, *values):
        self.send(b"".join(struct.pack(">I", v) for v in values))

    def send_message(self, code, body):
        self.send(struct.pack(">II", code, len(body)) + body)
