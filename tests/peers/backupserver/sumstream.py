"""The checksum fetch as the server serves it to the agent's data child.

  agent   Enc{RESTORE_SUMFILE_REQUEST}
  server  REQUEST_OK, bare or encrypted
  server  Enc{RESTORE_SUMFILE_HEADER, u64 block count, u32 most sums per stream}
  per stream:
  server  RESTORE_SUMFILE_STREAM_HEADER, u32 n, n x {u32 block, 16-byte MD5},
          RESTORE_SUMFILE_STREAM_FOOTER, MD5 of the n x 20 entry bytes
  agent   RESTORE_SUMFILE_STREAM_OK, or _RESEND (the stream comes again)
  server  RESTORE_SUMFILE_RESPONSE (done), or ERROR_CLOSING

`serve_checksums` can also send what a faulty server would: streams whose
MD5 does not match, a count above the header's maximum, a wrong footer
code, another header, another end code, or silence.
"""

import hashlib
import struct

from . import blockstream, codes
from .encmsg import Payload


class SumStream:
    """One stream: its (block, md5) entries, how many corrupt copies go
    before the good one, and faults in its framing."""

    def __init__(self, entries, bad_copies=0, count=None, footer=codes.RESTORE_SUMFILE_STREAM_FOOTER):
        self.entries = entries
        self.bad_copies = bad_copies
        self.count = count      # a count other than the entries' (the rest is not sent)
        self.footer = footer    # another code in the footer's place

    def body(self):
        return b"".join(struct.pack(">I", n) + md5 for n, md5 in self.entries)

    def poison_block(self):
        """The block of the entry only the corrupt copies carry."""
        return max(n for n, _ in self.entries) + 1 if self.entries else 0

    def bad_body(self):
        """A copy whose bytes do not match the footer's MD5: the entries and
        one more, which must never reach the file."""
        return self.body() + struct.pack(">I", self.poison_block()) + b"\xee" * 16


def send_stream(wire, body, md5, count=None, footer=codes.RESTORE_SUMFILE_STREAM_FOOTER):
    n = len(body) // 20
    if count is not None and count != n:
        # The agent must refuse at the count: send nothing it would read.
        wire.send_code(codes.RESTORE_SUMFILE_STREAM_HEADER, count)
        return
    wire.send_code(codes.RESTORE_SUMFILE_STREAM_HEADER, n)
    wire.send(body)
    wire.send_code(footer)
    if footer == codes.RESTORE_SUMFILE_STREAM_FOOTER:
        wire.send(md5)


def serve_checksums(session, total, max_per_stream, streams, ok="bare", header=None, end="response"):
    """Serves the agent's checksum request; the agent's answers to the
    streams in order.  ok is "bare", "enc", another code, or "silence" (no
    answer at all); end is "response", "error", a code, or "silence".  A stream the agent neither accepts nor asks for
    again ends the serving (the caller looks at what came)."""
    r = blockstream.read_encrypted(session)
    if r.u32() != codes.RESTORE_SUMFILE_REQUEST or not r.at_end():
        raise blockstream.StreamError("expected an encrypted RESTORE_SUMFILE_REQUEST alone")
    wire = session.wire
    if ok == "silence":
        return []
    if ok == "bare":
        wire.send_code(codes.REQUEST_OK)
    elif ok == "enc":
        session.send_encrypted(Payload(codes.REQUEST_OK))
    else:
        wire.send_code(ok)
    if header is None:
        header = Payload(codes.RESTORE_SUMFILE_HEADER).u64(total).u32(max_per_stream).data
    session.send_encrypted(header)

    replies = []
    for st in streams:
        good = st.body()
        copies = [st.bad_body()] * st.bad_copies + [good]
        for body in copies:
            send_stream(wire, body, hashlib.md5(good).digest(), st.count, st.footer)
            reply = wire.read_frame()
            replies.append(reply)
            if reply != codes.RESTORE_SUMFILE_STREAM_RESEND:
                break
        if replies[-1] != codes.RESTORE_SUMFILE_STREAM_OK:
            return replies
    if end == "response":
        wire.send_code(codes.RESTORE_SUMFILE_RESPONSE)
    elif end == "error":
        wire.send_code(codes.ERROR_CLOSING)
    elif isinstance(end, int):
        wire.send_code(end)
    return replies
