"""A block restore as the server plays it: the request, the block streams
made from stored records, the response, and what the agent answers.

In order (integers big-endian; Enc{...} is an encrypted message under the
network key):

  server                                          agent
  Enc{RESTORE_REQUEST, request}                   Enc{REQUEST_OK}
                                                  RESTORE_READY
  per stream: Enc{BLOCK_HEADER, u16 n},
    BLOCK_STRM_HEADER, n records of u64 block,
    u8 compressed, 16-byte MD5 of the plain
    block, u32 length and the data,
    BLOCK_STRM_FOOTER, MD5 of the records         nothing
  Enc{RESTORE_RESPONSE, u32 corrupt count}        Enc{REQUEST_OK}
                                                  WAIT while it finishes
                                                  RESTORE_FINISHED or
                                                  ERROR_CLOSING

The request: u32 safeSetID, u32 incrementalID, u32 partitionType,
string toBUDevice, string fromBUDevice, string timeBackupString,
u32 blockSize, u64 partitionSize, u32 dirtyBlocks, u32 blocksPerRequest,
u32 encrypt, u8 checkFS, u8 resizeFS, u8 isKeyNeeded, and with it
u16 key type, u16 K, K key bytes, u16 V, V IV bytes.

Records come from an image the server encodes itself (records_from_image)
or from a backup it stored as received.  Faults a bad server could send
are knobs of Stream and of each record (see Stream and Fault).
"""

import hashlib
import re
import struct
import subprocess
import time
import zlib

from . import blockstream, codes, encmsg
from .blockstream import RECORD_HEADER, Record
from .wire import Closed, TimedOut


def request_payload(device, block_size, dirty, per_request, encrypt=0, check_fs=0, resize_fs=0,
                    partition_type=1, key=None, partition_size=0, source="/dev/source", when="now",
                    safe_set=1, incremental=0, extra=b"", key_type=1):
    """The request's payload (its inner code first)."""
    p = encmsg.Payload(codes.RESTORE_REQUEST)
    p.u32(safe_set).u32(incremental).u32(partition_type)
    p.string(device).string(source).string(when)
    p.u32(block_size).u64(partition_size).u32(dirty).u32(per_request).u32(encrypt)
    p.u8(check_fs).u8(resize_fs).u8(1 if key is not None else 0)
    if key is not None:
        p.u16(key_type).u16(len(key.key)).raw(key.key).u16(len(key.iv)).raw(key.iv)
    p.raw(extra)
    return p.data


# -- records --

def record_of(num, plain, level=None, backup_key=None):
    compressed, data = blockstream.encode_block(plain, level, backup_key)
    return Record(num, compressed, hashlib.md5(plain).digest(), data)


def read_blocks(path, block_size, nums):
    with open(path, "rb") as f:
        for n in nums:
            f.seek(n * block_size)
            yield n, f.read(block_size)


def records_from_image(path, block_size, nums, level=None, backup_key=None):
    """The server's own records of the blocks nums of an image."""
    return [record_of(n, plain, level, backup_key) for n, plain in read_blocks(path, block_size, nums)]


def _ranges(text):
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        a, _, b = part.partition("-")
        yield int(a), int(b or a)


def used_blocks(image):
    """The blocks an ext2/ext3 file system in image uses (from dumpe2fs),
    and its block size."""
    out = subprocess.run(["dumpe2fs", image], capture_output=True, text=True, check=True).stdout
    block_size = int(re.search(r"^Block size:\s+(\d+)", out, re.M).group(1))
    used = []
    for m in re.finditer(r"^Group \d+: \(Blocks (\d+)-(\d+)\)(.*?)(?=^Group |\Z)", out, re.M | re.S):
        first, last, body = int(m.group(1)), int(m.group(2)), m.group(3)
        free = set()
        fm = re.search(r"^\s+Free blocks: ?(.*)$", body, re.M)
        if fm:
            for a, b in _ranges(fm.group(1)):
                free.update(range(a, b + 1))
        used.extend(n for n in range(first, last + 1) if n not in free)
    # Block 0 holds the boot sector and, with 4 KiB blocks, the super block.
    if 0 not in used:
        used.insert(0, 0)
    return used, block_size


# -- faults --

class Fault:
    """What one record carries instead of its sound self (None: sound)."""

    def __init__(self, md5=None, data=None, num=None, length=None):
        self.md5, self.data, self.num, self.length = md5, data, num, length


def record_bytes(rec, fault=None):
    num, md5, data = rec.num, rec.md5, rec.data
    length = None
    if fault:
        num = rec.num if fault.num is None else fault.num
        md5 = rec.md5 if fault.md5 is None else fault.md5
        data = rec.data if fault.data is None else fault.data
        length = fault.length
    return RECORD_HEADER.pack(num, rec.compressed, md5, len(data) if length is None else length) + data


class Stream:
    """One block stream.  Knobs: count (the n sent), header (the whole
    BLOCK_HEADER payload after its code), strm_header (the code sent for
    BLOCK_STRM_HEADER, None: none at all), footer (its code), bad_md5
    (a footer MD5 that differs), faults {index: Fault}, cut (bytes of the
    stream sent before the server closes)."""

    def __init__(self, records, count=None, header=None, strm_header=codes.BLOCK_STRM_HEADER,
                 footer=codes.BLOCK_STRM_FOOTER, bad_md5=False, faults=None, cut=None):
        self.records = records
        self.count = len(records) if count is None else count
        self.header = header
        self.strm_header = strm_header
        self.footer = footer
        self.bad_md5 = bad_md5
        self.faults = faults or {}
        self.cut = cut

    def prepare(self):
        """Makes the stream's bytes now, so that sending it later costs only
        the send (a benchmark times the agent, not the server's encoding)."""
        self._wire = None
        self._wire = self.wire_bytes()
        return self

    def wire_bytes(self):
        if getattr(self, "_wire", None) is not None:
            return self._wire
        body = b"".join(record_bytes(r, self.faults.get(i)) for i, r in enumerate(self.records))
        md5 = hashlib.md5(body).digest()
        if self.bad_md5:
            md5 = bytes([md5[0] ^ 0xFF]) + md5[1:]
        head = b"" if self.strm_header is None else struct.pack(">I", self.strm_header)
        return head + body + struct.pack(">I", self.footer) + md5

    def header_payload(self):
        return struct.pack(">I", codes.BLOCK_HEADER) + (struct.pack(">H", self.count) if self.header is None
                                                        else self.header)


def streams_of(records, per_request):
    return [Stream(records[i:i + per_request]) for i in range(0, len(records), per_request)]


def corrupt_deflate(rec, backup_key=None):
    """A record whose deflate stream is broken (its bytes still encrypt)."""
    plain = rec.data if backup_key is None else blockstream.decrypt_block(backup_key, rec.data)
    broken = plain[:2] + bytes(b ^ 0x5A for b in plain[2:])
    return broken if backup_key is None else blockstream.encrypt_block(backup_key, broken)


# -- the conversation --

class Outcome:
    """What the agent answered: accepted (its REQUEST_OK to the request),
    refused (the code it refused with), ready, response_ok (its REQUEST_OK
    to the response), end (its last bare code, None when it only closed),
    codes (every frame after the streams), waits and logs; sent_at and
    end_at, the monotonic times the request went out and the last bare
    code came in (end_at None until one did)."""

    def __init__(self):
        self.sent_at = None
        self.end_at = None
        self.accepted = False
        self.refused = None
        self.ready = False
        self.response_ok = False
        self.end = None
        self.codes = []
        self.waits = 0
        self.logs = []

    def logged(self, text):
        return any(text in t for _, t in self.logs)

    def __repr__(self):
        return "Outcome(accepted=%s refused=%s ready=%s response_ok=%s end=%s codes=%s logs=%s)" % (
            self.accepted, self.refused and codes.name(self.refused), self.ready, self.response_ok,
            self.end and codes.name(self.end),
            [("enc " + codes.name(c[1])) if isinstance(c, tuple) else codes.name(c) for c in self.codes], self.logs)


def _take_frame(session, out, code):
    """The frame of code into out; an encrypted one by its inner code."""
    if code == codes.ENCRYPTED_MSG:
        r = encmsg.Reader(encmsg.decrypt(session.net_key, session.wire.read_message(limit=262144)))
        inner = r.u32()
        out.codes.append(("enc", inner))
        if inner == codes.REQUEST_OK:
            out.response_ok = True
        return
    out.codes.append(code)
    out.end = code
    out.end_at = time.monotonic()


def _frames_until_closed(session, out):
    """Every frame until the agent closes."""
    try:
        while True:
            _take_frame(session, out, session.wire.read_frame())
    except (Closed, ConnectionResetError, TimedOut):
        pass


def restore(session, payload, streams, corrupt=0, response=True, close_after=None, between=None):
    """Plays a restore after the handshake; the Outcome.  close_after: the
    server closes after that many streams (a stream's cut closes in it);
    between(i) runs after stream i went out."""
    out = Outcome()
    wire = session.wire
    out.sent_at = time.monotonic()
    session.send_encrypted(payload)
    try:
        code = wire.read_frame()
        if code == codes.ENCRYPTED_MSG:
            r = encmsg.Reader(encmsg.decrypt(session.net_key, wire.read_message(limit=262144)))
            inner = r.u32()
            out.accepted = inner == codes.REQUEST_OK
            if not out.accepted:
                out.refused = inner
                out.codes.append(("enc", inner))
        else:
            out.refused = code
            out.codes.append(code)
            out.end = code
        if out.accepted:
            code = wire.read_frame()
            out.ready = code == codes.RESTORE_READY
            if not out.ready:
                _take_frame(session, out, code)
    except (Closed, ConnectionResetError, TimedOut):
        pass
    if not out.ready:
        _frames_until_closed(session, out)
        out.waits, out.logs = wire.waits, list(wire.logs)
        return out
    try:
        for i, st in enumerate(streams):
            if close_after is not None and i >= close_after:
                break
            wire.send_message(codes.ENCRYPTED_MSG, encmsg.encrypt(session.net_key, st.header_payload()))
            data = st.wire_bytes()
            if st.cut is not None:
                wire.send(data[:st.cut])
                break
            wire.send(data)
            if between:
                between(i)
        else:
            if response and close_after is None:
                p = encmsg.Payload(codes.RESTORE_RESPONSE).u32(corrupt)
                session.send_encrypted(p)
    except (BrokenPipeError, ConnectionResetError):
        pass
    cut = close_after is not None or any(st.cut is not None for st in streams)
    if cut:
        # A plain close: the agent reads all that was sent, then the end.
        session.close()
        return out
    _frames_until_closed(session, out)
    out.waits, out.logs = wire.waits, list(wire.logs)
    return out


def deflated(plain, level=1):
    return zlib.compress(plain, level)
