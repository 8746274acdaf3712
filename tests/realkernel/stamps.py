"""The judge of a backup image taken while the stamping writer
(guest/stampwriter.c) wrote: is the image the device at one instant?
It reads only the writer's log and the image, never the driver's state.

The writer's files are overwritten in place, one whole file-system block
per write; each write has a sequence number (seq), its intent record
(seq, file, block) goes to the log before its data goes to the block, and
the block holds a stamp: a head naming (log, seq, file, block) and a
body drawn from them, so a torn, stale or foreign block shows.  Seq 0 is
the initial fill of every block; the log's map says on which device block
each file block lies.  The log and stamp layouts are described at the top
of stampwriter.c.

The rule.  The writer is one sequential process: write k's record, then
write k's data, then write k+1's record.  The device at one instant T
(a frozen file system: every write before T complete, none after)
therefore holds a point P, the seq of the write in flight at T or the
next one to come, such that every write with seq < P has landed, no
write with seq > P has, and write P may or may not have.  A block b
holding stamp s (0 for the initial fill), whose next logged write after
s is n (infinity if there is none), is consistent with P exactly when

    s <= P <= n

(s landed, so P is not before it, s = P being the write in flight that
landed; n did not land, so P is not past it, n = P being the write in
flight that did not).  Each write goes to one block, so no P is asked to
have landed on one block and not on another.  The image is the device
at one instant iff every mapped block holds a well-formed stamp of this
log whose (seq, file, block) the log records (or seq 0), and
max_b s_b <= min_b n_b: the valid points are the interval
[max s, min(min n, last logged seq + 1)].  A record whose writer was
killed before its data landed is such an n, which is sound because the
writer's next run first writes the stamp of a log's last intent record
when no run-end record follows it: the interrupted write lands late, but
before any later one.  The log must have been synced before it is read
(the writer syncs it at the end of a run; after a SIGKILL, `sync` in the
guest): no stamp is on the disk without its record, but only the kernel
that ran the writer orders the two, in its caches.

API:
  read_log(path) -> Log (raises LogError)
  judge(log, image, offset=0) -> Verdict: .ok, .interval (lo, hi) or
      None, .problems [Problem], .stamps {(file, block): seq}, str(v)
  state_at(log, point, landed) -> {(file, block): seq}: what an image at
      point must hold (landed: whether write `point` landed)
  stamp_bytes(log_id, seq, file, block, block_size) -> the block's bytes
  log_bytes(...) -> a log image's bytes (synthetic logs for tests)
  write_stamps(log, image, stamps, offset=0): lays stamps into an image
  ext_used_blocks(image) -> FsUse: the used-block bitmap of ext2/ext3
      read from the image's own group descriptors and block bitmaps
  check_restored(restored, backup, sentinel) -> RestoreCheck: used blocks
      that differ from the backup, unused ones that lost the sentinel
"""

import bisect
import os
import struct
import zlib

LOG_MAGIC = b"STMPLOG1"
LOG_VERSION = 1
LOG_HEADER_SIZE = 4096
RECORD_SIZE = 32
RECORD_MAGIC = b"SWR1"
STAMP_MAGIC = b"SWBK"
STAMP_HEAD = 32

KIND_INTENT = 1
KIND_RUN_START = 2
KIND_RUN_END = 3

MAX_FILES = 1024
MAX_MAP_ENTRIES = 1 << 22

G1 = 0x9E3779B97F4A7C15
G2 = 0xBF58476D1CE4E5B9
G3 = 0x94D049BB133111EB
M64 = (1 << 64) - 1

INFINITY = float("inf")

_HEADER = struct.Struct("<8sIIQIIIIIIIII")   # up to and with the header CRC at 0x38
_RECORD = struct.Struct("<4sIQIIII")
_STAMP = struct.Struct("<4sIQIIII")


class LogError(Exception):
    """A log that cannot be read as a stamp log: the reason."""


class ExtError(Exception):
    """An image whose ext2/ext3 block bitmap cannot be read soundly."""


def _mix(z):
    z = ((z ^ (z >> 30)) * G2) & M64
    z = ((z ^ (z >> 27)) * G3) & M64
    return z ^ (z >> 31)


def stamp_bytes(log_id, seq, file, block, block_size):
    """The block stampwriter writes for write seq to (file, block)."""
    head = struct.pack("<4sIQIII", STAMP_MAGIC, log_id & 0xFFFFFFFF, seq, file, block, block_size)
    head += struct.pack("<I", zlib.crc32(head))
    x = (log_id ^ ((seq * G1) & M64) ^ ((((file << 32) | block) * G2) & M64)) & M64
    unit = b"".join(struct.pack("<Q", _mix((x + (j + 1) * G3) & M64)) for j in range(4))
    return head + unit * ((block_size - STAMP_HEAD) // 32)


class Log:
    """A stamp log: its id, the file-system block size, files x
    blocks_per_file blocks and where each lies (map[file * blocks_per_file
    + block], in file-system blocks of the device), the intent records
    [(seq, file, block)] in order, the run records [(kind, seq, a)], and
    per block the seqs written to it (0 first)."""

    def __init__(self, log_id, block_size, files, blocks_per_file, block_map, intents, runs=()):
        self.log_id = log_id
        self.block_size = block_size
        self.files = files
        self.blocks_per_file = blocks_per_file
        self.map = list(block_map)
        self.intents = list(intents)
        self.runs = list(runs)
        self.last_seq = self.intents[-1][0] if self.intents else 0
        self.writes_to = {}
        for f in range(files):
            for b in range(blocks_per_file):
                self.writes_to[(f, b)] = [0]
        for seq, f, b in self.intents:
            self.writes_to[(f, b)].append(seq)
        self.by_seq = {seq: (f, b) for seq, f, b in self.intents}

    def device_block(self, file, block):
        return self.map[file * self.blocks_per_file + block]

    def next_write(self, file, block, seq):
        """The first logged seq written to (file, block) after seq;
        INFINITY when none."""
        seqs = self.writes_to[(file, block)]
        i = bisect.bisect_right(seqs, seq)
        return seqs[i] if i < len(seqs) else INFINITY

    def logged(self, file, block, seq):
        seqs = self.writes_to[(file, block)]
        i = bisect.bisect_left(seqs, seq)
        return i < len(seqs) and seqs[i] == seq


def _records_offset(entries):
    return (LOG_HEADER_SIZE + entries * 4 + 4095) // 4096 * 4096


def read_log(path):
    """The Log in a log image (or device); LogError with the reason when it
    is not a whole stamp log."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < LOG_HEADER_SIZE:
        raise LogError("%s: %d bytes, shorter than a log header" % (path, len(data)))
    (magic, version, header_size, log_id, bs, files, bpf, map_off, entries, rec_off, rec_size, map_crc,
     head_crc) = _HEADER.unpack_from(data, 0)
    if magic != LOG_MAGIC:
        raise LogError("%s: not a stamp log" % path)
    if head_crc != zlib.crc32(data[:0x38]):
        raise LogError("%s: log header checksum does not match" % path)
    if version != LOG_VERSION or header_size != LOG_HEADER_SIZE or rec_size != RECORD_SIZE:
        raise LogError("%s: log version %d (header %d, records %d) not understood" %
                       (path, version, header_size, rec_size))
    if (not 1 <= files <= MAX_FILES or bpf < 1 or entries != files * bpf or entries > MAX_MAP_ENTRIES or
            map_off != LOG_HEADER_SIZE or rec_off != _records_offset(entries) or rec_off > len(data) or
            bs < 1024 or bs > 65536 or bs & (bs - 1)):
        raise LogError("%s: log header fields out of range" % path)
    raw_map = data[map_off:map_off + entries * 4]
    if zlib.crc32(raw_map) != map_crc:
        raise LogError("%s: the log's map checksum does not match" % path)
    block_map = list(struct.unpack("<%dI" % entries, raw_map))
    if len(set(block_map)) != entries or min(block_map) == 0:
        raise LogError("%s: the log's map names a device block twice or block 0" % path)

    intents, runs = [], []
    last = 0
    for off in range(rec_off, len(data) - RECORD_SIZE + 1, RECORD_SIZE):
        magic, kind, seq, a, b, lid, crc = _RECORD.unpack_from(data, off)
        if (magic != RECORD_MAGIC or lid != log_id & 0xFFFFFFFF or crc != zlib.crc32(data[off:off + 28]) or
                kind not in (KIND_INTENT, KIND_RUN_START, KIND_RUN_END)):
            break
        if kind == KIND_INTENT:
            if seq <= last or a >= files or b >= bpf:
                raise LogError("%s: record %d (seq %d, file %d, block %d) out of order or out of range" %
                               (path, (off - rec_off) // RECORD_SIZE, seq, a, b))
            intents.append((seq, a, b))
            last = seq
        else:
            runs.append((kind, seq, a))
    return Log(log_id, bs, files, bpf, block_map, intents, runs)


def log_bytes(log_id, block_size, files, blocks_per_file, block_map, records, size=None):
    """A log image: records are (kind, seq, a, b) or intents (seq, file,
    block).  For tests; the writer's own logs come from stampwriter."""
    entries = files * blocks_per_file
    raw_map = struct.pack("<%dI" % entries, *block_map)
    rec_off = _records_offset(entries)
    head = struct.pack("<8sIIQIIIIIIII", LOG_MAGIC, LOG_VERSION, LOG_HEADER_SIZE, log_id, block_size, files,
                       blocks_per_file, LOG_HEADER_SIZE, entries, rec_off, RECORD_SIZE, zlib.crc32(raw_map))
    head += struct.pack("<I", zlib.crc32(head))
    out = bytearray(head.ljust(LOG_HEADER_SIZE, b"\0") + raw_map)
    out = out.ljust(rec_off, b"\0")
    for r in records:
        kind, seq, a, b = r if len(r) == 4 else (KIND_INTENT,) + tuple(r)
        rec = struct.pack("<4sIQIII", RECORD_MAGIC, kind, seq, a, b, log_id & 0xFFFFFFFF)
        out += rec + struct.pack("<I", zlib.crc32(rec))
    size = size if size is not None else len(out) + 4096
    return bytes(out.ljust(size, b"\0"))


class Problem:
    """Why a block rules the image out: kind is "not a stamp", "foreign"
    (a stamp of another log, file or block), "torn" (head and body
    disagree), "unlogged" (a seq the log never wrote to this block) or
    "order" (the block's stamp and another block's cannot both be true at
    one point; records names the log records in conflict)."""

    def __init__(self, kind, file, block, device_block, found, detail, records=()):
        self.kind = kind
        self.file = file
        self.block = block
        self.device_block = device_block
        self.found = found
        self.detail = detail
        self.records = list(records)

    def __str__(self):
        return "file %d block %d (device block %d): %s: %s" % (self.file, self.block, self.device_block, self.kind,
                                                               self.detail)

    __repr__ = __str__


class Verdict:
    """judge()'s answer: ok; interval, the valid points (lo, hi) as seqs
    (None when there is none); problems; stamps, the seq each block holds
    (None where no valid stamp)."""

    def __init__(self, interval, problems, stamps, last_seq):
        self.interval = interval
        self.problems = problems
        self.stamps = stamps
        self.last_seq = last_seq
        self.ok = interval is not None and not problems

    def __str__(self):
        if self.ok:
            return "one instant: any point in [%d, %d] of writes 1..%d" % (self.interval + (self.last_seq,))
        lines = ["not one instant: %d problem(s)" % len(self.problems)]
        lines += ["  %s" % p for p in self.problems[:40]]
        if len(self.problems) > 40:
            lines.append("  ... and %d more" % (len(self.problems) - 40))
        return "\n".join(lines)


def _read_stamp(log, data, file, block, device_block):
    """(seq, None) for a well-formed stamp of this log at (file, block);
    (None, Problem) otherwise."""
    bs = log.block_size
    if len(data) != bs:
        return None, Problem("not a stamp", file, block, device_block, None, "past the end of the image")
    magic, lid, seq, sf, sb, sbs, crc = _STAMP.unpack_from(data, 0)
    if magic != STAMP_MAGIC or crc != zlib.crc32(data[:28]):
        return None, Problem("not a stamp", file, block, device_block, None,
                             "no stamp head (starts %s)" % data[:16].hex())
    if lid != log.log_id & 0xFFFFFFFF or sf != file or sb != block or sbs != bs:
        return None, Problem("foreign", file, block, device_block, seq,
                             "stamp of log %08x file %d block %d size %d, seq %d" % (lid, sf, sb, sbs, seq))
    if data != stamp_bytes(log.log_id, seq, file, block, bs):
        return None, Problem("torn", file, block, device_block, seq, "head of seq %d, body not of it" % seq)
    if not log.logged(file, block, seq):
        where = log.by_seq.get(seq)
        why = ("the log's seq %d went to file %d block %d" % ((seq,) + where) if where
               else "the log has no seq %d (last %d)" % (seq, log.last_seq))
        return None, Problem("unlogged", file, block, device_block, seq, "holds seq %d: %s" % (seq, why))
    return seq, None


def read_stamps(log, image, offset=0):
    """{(file, block): seq or None} and [Problem] for the stamps of an
    image (offset: the byte where the file system starts)."""
    stamps, problems = {}, []
    bs = log.block_size
    with open(image, "rb") as img:
        for f in range(log.files):
            for b in range(log.blocks_per_file):
                dev = log.device_block(f, b)
                img.seek(offset + dev * bs)
                seq, problem = _read_stamp(log, img.read(bs), f, b, dev)
                stamps[(f, b)] = seq
                if problem:
                    problems.append(problem)
    return stamps, problems


def judge(log, image, offset=0, most=20):
    """Whether image is the device at one instant of log (the rule above):
    a Verdict.  most bounds the order conflicts named per side."""
    stamps, problems = read_stamps(log, image, offset)
    good = {k: s for k, s in stamps.items() if s is not None}
    if problems or not good:
        return Verdict(None, problems, stamps, log.last_seq)
    nexts = {k: log.next_write(k[0], k[1], s) for k, s in good.items()}
    lo = max(good.values())
    hi = min(min(nexts.values()), log.last_seq + 1)
    if lo <= hi:
        return Verdict((lo, int(hi)), [], stamps, log.last_seq)

    # Name the conflicts: blocks ahead of the earliest missing write, and
    # blocks missing a write that comes before the latest one present.
    first_missing = min(nexts.values())
    latest = lo
    ahead_of = [k for k, s in good.items() if s > first_missing]
    behind = [k for k, n in nexts.items() if n < latest]
    latest_at = max(good, key=lambda k: good[k])
    missing_at = min(nexts, key=lambda k: nexts[k])
    for k in sorted(behind, key=lambda k: nexts[k])[:most]:
        n = nexts[k]
        problems.append(Problem(
            "order", k[0], k[1], log.device_block(*k), good[k],
            "holds seq %d, but the log's seq %d to it comes before seq %d, held by file %d block %d" %
            (good[k], n, latest, latest_at[0], latest_at[1]),
            [(n, k[0], k[1]), (latest, latest_at[0], latest_at[1])]))
    for k in sorted(ahead_of, key=lambda k: -good[k])[:most]:
        problems.append(Problem(
            "order", k[0], k[1], log.device_block(*k), good[k],
            "holds seq %d, after the log's seq %d to file %d block %d, which that block lacks (it holds %d)" %
            (good[k], first_missing, missing_at[0], missing_at[1], good[missing_at]),
            [(good[k], k[0], k[1]), (first_missing, missing_at[0], missing_at[1])]))
    return Verdict(None, problems, stamps, log.last_seq)


def state_at(log, point, landed):
    """{(file, block): seq} an image at point must hold: every write below
    point, and write point itself when landed."""
    state = {(f, b): 0 for f in range(log.files) for b in range(log.blocks_per_file)}
    for seq, f, b in log.intents:
        if seq < point or (seq == point and landed):
            state[(f, b)] = seq
    return state


def write_stamps(log, image, stamps, offset=0):
    """Writes the stamp of seq to each (file, block) of stamps into image,
    in place (tests: images at chosen points)."""
    with open(image, "r+b") as img:
        for (f, b), seq in stamps.items():
            img.seek(offset + log.device_block(f, b) * log.block_size)
            img.write(stamp_bytes(log.log_id, seq, f, b, log.block_size))


# ---- ext2/ext3 used blocks, read from the image itself ----
#
# Superblock at byte 1,024 (little-endian): 0x04 s_blocks_count, 0x14
# s_first_data_block, 0x18 s_log_block_size, 0x20 s_blocks_per_group,
# 0x38 s_magic (0xEF53), 0x60 s_feature_incompat, 0x64 s_feature_ro_compat.
# Group descriptors of 32 bytes from block s_first_data_block + 1: 0x00
# the block bitmap's block, 0x12 bg_flags.  Bit i of group g's bitmap is
# block s_first_data_block + g * s_blocks_per_group + i; blocks below
# s_first_data_block (the boot block of 1 KiB file systems) count as used.

EXT_MAGIC = 0xEF53
INCOMPAT_FILETYPE = 0x2
INCOMPAT_RECOVER = 0x4
INCOMPAT_FLEX_BG = 0x200
INCOMPAT_KNOWN = INCOMPAT_FILETYPE | INCOMPAT_RECOVER | INCOMPAT_FLEX_BG
RO_COMPAT_GDT_CSUM = 0x10
RO_COMPAT_METADATA_CSUM = 0x400
BG_BLOCK_UNINIT = 0x2


class FsUse:
    """An ext2/ext3 file system's size and used blocks: block_size,
    blocks (the block count), used(n)."""

    def __init__(self, block_size, blocks, bitmap):
        self.block_size = block_size
        self.blocks = blocks
        self.bitmap = bitmap

    def used(self, n):
        return bool(self.bitmap[n >> 3] >> (n & 7) & 1)

    def used_count(self):
        return sum(1 for n in range(self.blocks) if self.used(n))


def ext_used_blocks(image, offset=0):
    """The used-block map of the ext2/ext3 file system in image; ExtError
    when it cannot be read soundly (unknown incompatible features, groups
    whose bitmap was never written, a bitmap past the image)."""
    size = os.path.getsize(image)
    with open(image, "rb") as f:
        f.seek(offset + 1024)
        sb = f.read(1024)
        if len(sb) < 1024:
            raise ExtError("%s: shorter than an ext2 superblock" % image)
        blocks, = struct.unpack_from("<I", sb, 0x04)
        first, log_bs = struct.unpack_from("<II", sb, 0x14)
        per_group, = struct.unpack_from("<I", sb, 0x20)
        magic, = struct.unpack_from("<H", sb, 0x38)
        incompat, ro_compat = struct.unpack_from("<II", sb, 0x60)
        if magic != EXT_MAGIC:
            raise ExtError("%s: no ext2/ext3 magic" % image)
        if incompat & ~INCOMPAT_KNOWN:
            raise ExtError("%s: incompatible features %#x not understood" % (image, incompat & ~INCOMPAT_KNOWN))
        if log_bs > 6:
            raise ExtError("%s: block size 1024 << %d" % (image, log_bs))
        bs = 1024 << log_bs
        if not 8 <= per_group <= 8 * bs or first >= blocks or first > 1:
            raise ExtError("%s: blocks per group %d, first data block %d, blocks %d out of range" %
                           (image, per_group, first, blocks))
        if offset + blocks * bs > size:
            raise ExtError("%s: %d blocks of %d bytes, the image holds %d bytes" % (image, blocks, bs, size - offset))
        groups = (blocks - first + per_group - 1) // per_group
        f.seek(offset + (first + 1) * bs)
        desc = f.read(groups * 32)
        if len(desc) != groups * 32:
            raise ExtError("%s: group descriptors past the end" % image)
        bitmap = bytearray((blocks + 7) // 8)
        for n in range(first):
            bitmap[n >> 3] |= 1 << (n & 7)
        for g in range(groups):
            where, = struct.unpack_from("<I", desc, g * 32)
            flags, = struct.unpack_from("<H", desc, g * 32 + 0x12)
            if ro_compat & (RO_COMPAT_GDT_CSUM | RO_COMPAT_METADATA_CSUM) and flags & BG_BLOCK_UNINIT:
                raise ExtError("%s: group %d's block bitmap is uninitialised" % (image, g))
            if not first < where < blocks:
                raise ExtError("%s: group %d's block bitmap at block %d, outside the file system" % (image, g, where))
            f.seek(offset + where * bs)
            bits = f.read(bs)
            start = first + g * per_group
            count = min(per_group, blocks - start)
            for i in range(count):
                if bits[i >> 3] >> (i & 7) & 1:
                    n = start + i
                    bitmap[n >> 3] |= 1 << (n & 7)
        return FsUse(bs, blocks, bytes(bitmap))


class RestoreCheck:
    """check_restored()'s answer: differing, the used blocks whose bytes
    differ from the backup; touched, the unused blocks (and whole blocks
    past the file system) that lost the sentinel; used, the used-block
    count; ok when both are empty."""

    def __init__(self, differing, touched, used, block_size):
        self.differing = differing
        self.touched = touched
        self.used = used
        self.block_size = block_size
        self.ok = not differing and not touched

    def __str__(self):
        if self.ok:
            return "restored disk equal to the backup on %d used blocks, sentinel elsewhere" % self.used
        return "restored disk: %d used block(s) differ (first %s), %d unused block(s) lost the sentinel (first %s)" % (
            len(self.differing), self.differing[:10], len(self.touched), self.touched[:10])


def check_restored(restored, backup, sentinel):
    """The restored disk against the backup image it came from: on every
    block the backup's file system uses (its own bitmap) the same bytes;
    on every other block, and past the file system's end, the sentinel
    byte the disk was filled with before the restore."""
    use = ext_used_blocks(backup)
    bs = use.block_size
    blank = bytes([sentinel]) * bs
    differing, touched = [], []
    chunk = 256
    with open(restored, "rb") as r, open(backup, "rb") as b:
        size = r.seek(0, os.SEEK_END)
        if size < use.blocks * bs:
            raise ExtError("%s: %d bytes, smaller than the backup's file system (%d)" % (restored, size, use.blocks * bs))
        r.seek(0)
        for start in range(0, use.blocks, chunk):
            count = min(chunk, use.blocks - start)
            got = r.read(count * bs)
            want = b.read(count * bs)
            for i in range(count):
                n = start + i
                piece = got[i * bs:(i + 1) * bs]
                if use.used(n):
                    if piece != want[i * bs:(i + 1) * bs]:
                        differing.append(n)
                elif piece != blank:
                    touched.append(n)
        n = use.blocks
        while True:
            piece = r.read(bs)
            if not piece:
                break
            if piece != blank[:len(piece)]:
                touched.append(n)
            n += 1
    return RestoreCheck(differing, touched, use.used_count(), bs)


def main(argv):
    """stamps.py judge LOG IMAGE | restored RESTORED BACKUP SENTINEL: the
    verdict on stdout, status 0 when good, 1 when not, 2 on bad input."""
    import sys
    try:
        if len(argv) == 3 and argv[0] == "judge":
            v = judge(read_log(argv[1]), argv[2])
            print(v)
            return 0 if v.ok else 1
        if len(argv) == 4 and argv[0] == "restored":
            c = check_restored(argv[1], argv[2], int(argv[3], 0))
            print(c)
            return 0 if c.ok else 1
    except (LogError, ExtError, OSError, ValueError) as e:
        print("stamps: %s" % e, file=sys.stderr)
        return 2
    print("usage: stamps.py judge LOG IMAGE | restored RESTORED BACKUP SENTINEL", file=sys.stderr)
    return 2


if __name__ == "__main__":
    import sys
    sys.exit(main(sys.argv[1:]))
