"""Codes and messages on the socket.

A code is a big-endian u32; a message is a u32 length and that many bytes.
The agent sends its log lines as records (LOG_ERROR + level, then the text
as a message) ahead of any code; read_code takes them aside into `logs`.
"""

import contextlib
import select
import struct

from . import codes


class Closed(Exception):
    """The agent closed the connection."""


class TimedOut(Exception):
    """Nothing arrived in time."""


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

    # -- reading --

    def read_exact(self, n):
        data = self._ahead[self._at:self._at + n]
        self._at += len(data)
        while len(data) < n:
            ready, _, _ = select.select([self.sock], [], [], self.timeout)
            if not ready:
                raise TimedOut("waited %.1f s for %d bytes" % (self.timeout, n - len(data)))
            try:
                chunk = self.sock.recv(max(n - len(data), 1 << 18) if self.read_ahead else n - len(data))
            except ConnectionResetError:
                self.reset = True
                chunk = b""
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
