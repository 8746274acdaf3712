"""A block backup as the backup server runs it: the request, the agent's
answer, the MySQL descriptions, the checksum fetch it may ask for, the
block stream, and the device image rebuilt from it.

  server  Enc{BACKUP_REQUEST, u32 setID, string device, u32 compress,
               u32 ZLEVEL, u32 encrypt, u32 noStartAutoMap,
               u32 noLoadFromAutoMap, 56-byte key, u32 deviceType,
               u32 count, per instance: string user, string password,
               u32 socketType, string port, string socket}
  agent   Enc{REQUEST_OK}, or a refusal (see Refused)
  agent   Enc{u32 count}, count x Enc{string XML} (no inner code)
  agent   [the checksum fetch, sumstream.py: served from the previous
           backup's image]
  agent   the backup info and bitmap, batches, the response key, the
          duplicate bitmap, the MySQL summary (blockstream.py)
  agent   BACKUP_FINISHED

The server keeps what a backup set needs for the next backup of the same
device: the rebuilt image, its used-block bitmap and the response key; and
for a restore, each block record as received (chain_records gives the
records a restore of the chain's last backup sends).
The rebuilt image starts as a copy of the previous backup's (duplicate
blocks are taken from it) or as zeros for a seed; each block received is
decoded (decrypted, inflated, its MD5 checked) and written at its number.
Every used block must arrive exactly once or be marked duplicate.
"""

import hashlib
import shutil
import time
from collections import namedtuple

from . import blockstream, codes, encmsg
from .encmsg import Payload
from .sumstream import SumStream, send_stream

KEY_LEN = 56
MYSQL_TCP = 2

Instance = namedtuple("Instance", "user password socket_type port socket")


class Refused(Exception):
    """The agent did not accept the request: codes holds what it sent."""

    def __init__(self, what, codes_seen, logs):
        super().__init__("%s: %s" % (what, [codes.name(c) for c in codes_seen]))
        self.codes = codes_seen
        self.logs = logs


class Stop(Exception):
    """Raised by a run_backup step hook to leave the backup where it is
    (the hook has closed the connection, say): it passes through as it is,
    like a test's assertion failing in the hook."""


class BackupFailed(Exception):
    """The agent accepted the request but the backup ended otherwise than
    with BACKUP_FINISHED (or the stream broke the protocol).  codes: what
    the agent sent after the failing frame until it closed (log records
    aside, which are all in logs)."""

    def __init__(self, what, logs, codes_after=()):
        super().__init__(what)
        self.logs = logs
        self.codes = list(codes_after)


def request_payload(set_id, device, compress=1, zlevel=1, encrypt=1, no_start=0, no_load=0, key=bytes(KEY_LEN),
                    device_type=1, instances=(), extra=b""):
    p = (Payload(codes.BACKUP_REQUEST).u32(set_id).string(device).u32(compress).u32(zlevel).u32(encrypt)
         .u32(no_start).u32(no_load).raw(key).u32(device_type).u32(len(instances)))
    for inst in instances:
        p.string(inst.user).string(inst.password).u32(inst.socket_type).string(inst.port).string(inst.socket)
    return p.raw(extra)


class Backup:
    """What one backup brought: the rebuilt image and the numbers."""

    def __init__(self):
        self.info = None
        self.fs_map = b""
        self.dup_map = b""
        self.key = None
        self.mysql_xml = []
        self.mysql_flags = None
        self.received = set()
        self.records = {}
        self.sent_bytes = 0
        self.sums_fetched = False
        self.seconds = 0.0
        self.stream_seconds = 0.0
        self.sums = None  # checksums_of(image...), when the server has them at hand
        self.image = None
        self.logs = []

    @property
    def block_size(self):
        return self.info["block_size"]

    @property
    def block_count(self):
        return self.info["block_count"]

    def used(self):
        return [n for n in range(self.block_count) if blockstream.bit(self.fs_map, n)]

    def duplicates(self):
        return sum(1 for n in range(self.block_count) if blockstream.bit(self.dup_map, n))


def read_acceptance(session):
    """Enc{REQUEST_OK}, else Refused with every code until the agent closes."""
    code = session.wire.read_frame()
    if code == codes.ENCRYPTED_MSG:
        r = _decrypt(session)
        inner = r.u32()
        if inner == codes.REQUEST_OK and r.at_end():
            return
        raise Refused("answered %s" % codes.name(inner), [inner] + session.wire.codes_until_closed(),
                      session.wire.log_texts())
    raise Refused("answered %s" % codes.name(code), [code] + session.wire.codes_until_closed(),
                  session.wire.log_texts())


def checksums_of(image_path, fs_map, block_size, block_count):
    """The (block, md5) entries of the used blocks of a kept image."""
    out = []
    with open(image_path, "rb") as f:
        for n in range(block_count):
            if blockstream.bit(fs_map, n):
                f.seek(n * block_size)
                out.append((n, hashlib.md5(f.read(block_size)).digest()))
    return out


def run_backup(session, payload, image_path, backup_key=None, previous=None, per_stream=4096, before_sums=None,
               after_info=None, decode_after=False, at=None):
    """Sends the request and follows the backup to its end; the Backup,
    whose rebuilt image is written to image_path.  previous is the Backup of
    the set's last backup (its image, bitmap and block size), needed for an
    incremental backup: it serves the checksums and the duplicate blocks.
    before_sums is called when the agent has asked for checksums, before
    they are served (the agent waits meanwhile, its lock held).  after_info
    is called once the bitmap is in, before any batch is read: the agent,
    its snapshot taken, stalls as soon as the socket's buffers are full.
    decode_after keeps the records as they arrive and decodes and checks
    them all once the agent has finished (b.stream_seconds is then the time
    the agent took, not counting the server's decoding).
    at(step, n) is called after each step of the exchange, in order:
    "request" (sent), "accepted", "mysql" (the instance descriptions read),
    "sums_request", "sums_header" (sent), "sums_stream" (n-th stream
    answered), "info", "bitmap", "batch" (n-th batch read), "response",
    "dup_map", "summary"; it may raise Stop to leave the backup there."""
    start = time.monotonic()
    b = Backup()
    step = at or (lambda name, n=0: None)
    session.send_encrypted(payload)
    step("request")
    read_acceptance(session)
    step("accepted")
    wire = session.wire
    try:
        r = blockstream.read_encrypted(session)
        count = r.u32()
        for _ in range(count):
            x = blockstream.read_encrypted(session)
            b.mysql_xml.append(x.string().decode("utf-8", "replace"))
        step("mysql")
        # The checksum fetch, when it comes, comes before the info or (a
        # resized file system) after it is decided, before the info too.
        r, code = _next_message(session, "expected the backup info")
        if code == codes.RESTORE_SUMFILE_REQUEST:
            if previous is None:
                raise BackupFailed("the agent asked for checksums of a seed backup", wire.log_texts())
            b.sums_fetched = True
            step("sums_request")
            if before_sums:
                before_sums()
            entries = previous.sums
            if entries is None:
                entries = checksums_of(previous.image, previous.fs_map, previous.block_size, previous.block_count)
            streams = [SumStream(entries[i:i + per_stream]) for i in range(0, len(entries), per_stream)]
            replies = _serve_after_request(session, previous.block_count, per_stream, streams, step)
            if any(x != codes.RESTORE_SUMFILE_STREAM_OK for x in replies):
                raise BackupFailed("checksum streams answered %s" % [codes.name(x) for x in replies],
                                   wire.log_texts())
            r, code = _next_message(session, "expected the backup info")
        if code != codes.BACKUP_INFO_RESPONSE:
            raise BackupFailed("expected BACKUP_INFO_RESPONSE, got %s" % codes.name(code), wire.log_texts())
        b.info = {"blocks_per_buffer": r.u32(), "block_size": r.u32(), "block_count": r.u64(),
                  "mount_point": r.string().decode()}
        step("info")
        b.fs_map = blockstream.read_bitmap(session, b.block_count)
        step("bitmap")
        if after_info:
            after_info()
        arrived = []
        img = None
        batches = 0
        try:
            if not decode_after:
                img = _prepare_image(b, image_path, previous)
            while True:
                r, code = _next_message(session, "stream ended")
                if code == codes.BACKUP_RESPONSE:
                    b.key = r._take(KEY_LEN)
                    step("response")
                    break
                if code != codes.BLOCK_HEADER:
                    raise BackupFailed("expected a batch, got %s" % codes.name(code), wire.log_texts())
                n = r.u16()
                for rec in _read_stream(wire, n):
                    if decode_after:
                        arrived.append(rec)
                    else:
                        _take_record(b, img, rec, backup_key, wire)
                batches += 1
                step("batch", batches)
            b.dup_map = blockstream.read_bitmap(session, b.block_count)
            step("dup_map")
            b.mysql_flags = blockstream.read_mysql_summary(session)
            step("summary")
            end = wire.read_frame()
            if end != codes.BACKUP_FINISHED:
                raise BackupFailed("ended with %s" % codes.name(end), wire.log_texts())
            b.stream_seconds = time.monotonic() - start
            if decode_after:
                img = _prepare_image(b, image_path, previous)
                for rec in arrived:
                    _take_record(b, img, rec, backup_key, wire)
        finally:
            if img:
                img.close()
    except (Stop, AssertionError):
        raise
    except Exception as e:  # noqa: BLE001 -- a closed or broken connection is a failed backup
        what = str(e) if isinstance(e, (BackupFailed, blockstream.StreamError)) else "%s: %s" % (type(e).__name__, e)
        try:
            after = wire.codes_until_closed()
        except Exception:  # noqa: BLE001
            after = []
        raise BackupFailed(what, wire.log_texts(), after)
    blockstream.check_complete(b.fs_map, b.dup_map, b.received, b.block_count)
    if previous is not None:
        for n in range(b.block_count):
            if blockstream.bit(b.dup_map, n) and not (n < previous.block_count and blockstream.bit(previous.fs_map, n)):
                raise BackupFailed("block %d marked duplicate but the previous backup did not hold it" % n,
                                   wire.log_texts())
    b.image = image_path
    b.logs = wire.log_texts()
    b.seconds = time.monotonic() - start
    return b


def _take_record(b, img, rec, backup_key, wire):
    """One record of the stream decoded, checked and written to the image."""
    plain = blockstream.decode_block(rec, b.block_size, backup_key)
    if rec.num in b.received:
        # A dirty block read again: the same snapshot content.
        img.seek(rec.num * b.block_size)
        if img.read(b.block_size) != plain:
            raise BackupFailed("block %d arrived twice with different content" % rec.num, wire.log_texts())
    b.received.add(rec.num)
    b.records[rec.num] = rec
    b.sent_bytes += len(rec.data)
    img.seek(rec.num * b.block_size)
    img.write(plain)


def chain_records(chain):
    """The records a restore of chain[-1] sends: for every block used at
    the last backup, the newest record of the chain (seed first) as stored,
    in block order.  A used block no backup of the chain holds is a broken
    chain (StreamError)."""
    last = chain[-1]
    out = []
    for n in last.used():
        for b in reversed(chain):
            rec = b.records.get(n)
            if rec is not None:
                out.append(rec)
                break
        else:
            raise blockstream.StreamError("block %d used by the last backup is in no backup of the chain" % n)
    return out


def _next_message(session, what):
    """The next encrypted message and its inner code; anything else fails."""
    frame = session.wire.read_frame()
    if frame != codes.ENCRYPTED_MSG:
        raise BackupFailed("%s, got %s" % (what, codes.name(frame)), session.wire.log_texts())
    r = _decrypt(session)
    return r, r.u32()


def _decrypt(session):
    return encmsg.Reader(encmsg.decrypt(session.net_key, session.wire.read_message(limit=262144)))


def _serve_after_request(session, total, per_stream, streams, step):
    """serve_checksums without its reading of the request (read already)."""
    wire = session.wire
    wire.send_code(codes.REQUEST_OK)
    session.send_encrypted(Payload(codes.RESTORE_SUMFILE_HEADER).u64(total).u32(per_stream).data)
    step("sums_header")
    replies = []
    for st in streams:
        body = st.body()
        send_stream(wire, body, hashlib.md5(body).digest())
        replies.append(wire.read_frame())
        step("sums_stream", len(replies))
        if replies[-1] != codes.RESTORE_SUMFILE_STREAM_OK:
            return replies
    wire.send_code(codes.RESTORE_SUMFILE_RESPONSE)
    return replies


def _read_stream(wire, n):
    if wire.read_u32() != codes.BLOCK_STRM_HEADER:
        raise blockstream.StreamError("expected BLOCK_STRM_HEADER")
    md5 = hashlib.md5()
    out = []
    for _ in range(n):
        head = wire.read_exact(blockstream.RECORD_HEADER.size)
        num, compressed, block_md5, length = blockstream.RECORD_HEADER.unpack(head)
        if length > (1 << 20):
            raise blockstream.StreamError("block %d of %d bytes" % (num, length))
        data = wire.read_exact(length)
        md5.update(head)
        md5.update(data)
        out.append(blockstream.Record(num, compressed, block_md5, data))
    if wire.read_u32() != codes.BLOCK_STRM_FOOTER:
        raise blockstream.StreamError("expected BLOCK_STRM_FOOTER")
    if wire.read_exact(16) != md5.digest():
        raise blockstream.StreamError("block stream MD5 does not match its records")
    return out


def _prepare_image(b, path, previous):
    """The image to rebuild, open for writing: the previous one's copy or zeros."""
    size = b.block_count * b.block_size
    if previous is not None and previous.block_size == b.block_size:
        shutil.copyfile(previous.image, path)
    else:
        open(path, "wb").close()
    f = open(path, "r+b")
    f.truncate(size)
    return f


def compare_used_blocks(rebuilt, golden, fs_map, block_size, block_count):
    """The used blocks whose content differs between the two images."""
    bad = []
    with open(rebuilt, "rb") as a, open(golden, "rb") as g:
        for n in range(block_count):
            if blockstream.bit(fs_map, n):
                a.seek(n * block_size)
                g.seek(n * block_size)
                if a.read(block_size) != g.read(block_size):
                    bad.append(n)
    return bad
