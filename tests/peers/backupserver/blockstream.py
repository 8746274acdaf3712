"""A block backup as the server reads it from the agent's data child, and
the server's own encoding and decoding of each block.

In order (integers big-endian; Enc{...} is an encrypted message under the
network key):

  info      Enc{BACKUP_INFO_RESPONSE, u32 blocks per buffer, u32 block size,
            u64 block count, string mount point (servers above 0x00010005)}
  bitmap    BACKUP_INFO_BITMAP + message of (count + 7) // 8 bytes, block n
            at byte n // 8, bit n % 8; then Enc{BACKUP_INFO_BITMAP_MD5, MD5}.
            An empty bitmap is not sent at all.
  batches   Enc{BLOCK_HEADER, u16 n}, then BLOCK_STRM_HEADER, n records of
            u64 block, u8 compressed, 16-byte MD5 of the plain block,
            u32 length and the data, then BLOCK_STRM_FOOTER and the MD5 of
            the records.  The server answers nothing.
  response  Enc{BACKUP_RESPONSE, 56-byte change-map key}, the duplicate
            bitmap as above, then (servers above 0x00010009) the MySQL
            summary: Enc{u32 count, count x u32 failed flag}, no inner code.

Block data: the plain block, deflated (a zlib stream of its own) when that
makes it shorter (compressed 1), then, when the backup encrypts,
Blowfish-CBC under the backup key from its IV with PKCS padding.

Log records and PROT_WAIT may come between frames (Wire.read_frame takes
them aside), never inside a block stream.
"""

import hashlib
import struct
import zlib
from collections import namedtuple

from . import codes, encmsg

KEY_LEN = 56
RECORD_HEADER = struct.Struct(">QB16sI")

Record = namedtuple("Record", "num compressed md5 data")


class StreamError(Exception):
    """The agent's stream is not what the protocol says."""


def _expect(code, want):
    if code != want:
        raise StreamError("expected %s, got %s" % (codes.name(want), codes.name(code)))


def read_encrypted(session):
    """The next encrypted message's payload, as a Reader."""
    _expect(session.wire.read_frame(), codes.ENCRYPTED_MSG)
    return encmsg.Reader(encmsg.decrypt(session.net_key, session.wire.read_message(limit=262144)))


def _done(reader, what):
    if not reader.at_end():
        raise StreamError("%d bytes left after %s" % (len(reader.data) - reader.pos, what))


def read_backup_info(session, with_mount=True):
    r = read_encrypted(session)
    _expect(r.u32(), codes.BACKUP_INFO_RESPONSE)
    info = {"blocks_per_buffer": r.u32(), "block_size": r.u32(), "block_count": r.u64(), "mount_point": None}
    if with_mount:
        info["mount_point"] = r.string().decode()
    _done(r, "the backup info")
    return info


def read_bitmap(session, bits):
    """The bitmap of bits blocks and its checked MD5 (b"" for 0 bits: then
    nothing is sent)."""
    size = (bits + 7) // 8
    if size == 0:
        return b""
    wire = session.wire
    _expect(wire.read_frame(), codes.BACKUP_INFO_BITMAP)
    data = wire.read_message(limit=size)
    if len(data) != size:
        raise StreamError("bitmap of %d bytes, %d expected" % (len(data), size))
    r = read_encrypted(session)
    _expect(r.u32(), codes.BACKUP_INFO_BITMAP_MD5)
    md5 = r._take(16)
    _done(r, "the bitmap MD5")
    if md5 != hashlib.md5(data).digest():
        raise StreamError("bitmap MD5 does not match its bytes")
    return data


def read_batch(session, limit=1 << 20):
    """One batch's records; the count and the footer MD5 checked."""
    r = read_encrypted(session)
    _expect(r.u32(), codes.BLOCK_HEADER)
    return read_batch_records(session, batch_count(r), limit)


def batch_count(reader):
    """The record count of a block header whose code was read."""
    n = reader.u16()
    _done(reader, "the block header")
    return n


def read_batch_records(session, n, limit=1 << 20):
    """The stream of a batch of n records after its header."""
    wire = session.wire
    # Inside the stream nothing but the records may come: no log records.
    _expect(wire.read_u32(), codes.BLOCK_STRM_HEADER)
    md5 = hashlib.md5()
    records = []
    for _ in range(n):
        head = wire.read_exact(RECORD_HEADER.size)
        num, compressed, block_md5, length = RECORD_HEADER.unpack(head)
        if length > limit:
            raise StreamError("block %d of %d bytes" % (num, length))
        data = wire.read_exact(length)
        md5.update(head)
        md5.update(data)
        records.append(Record(num, compressed, block_md5, data))
    _expect(wire.read_u32(), codes.BLOCK_STRM_FOOTER)
    if wire.read_exact(16) != md5.digest():
        raise StreamError("block stream MD5 does not match its records")
    return records


def read_response(session):
    """The change-map key of the response."""
    r = read_encrypted(session)
    _expect(r.u32(), codes.BACKUP_RESPONSE)
    return response_key(r)


def response_key(r):
    """The key of a response whose code was read."""
    key = r._take(KEY_LEN)
    _done(r, "the backup response")
    return key


def read_mysql_summary(session):
    """The failed flag of each MySQL instance (read by position: no code)."""
    r = read_encrypted(session)
    flags = [r.u32() for _ in range(r.u32())]
    _done(r, "the MySQL summary")
    return flags


# -- each block --

def encrypt_block(backup_key, data):
    return encmsg.cbc_encrypt(backup_key, data)


def decrypt_block(backup_key, data):
    if not data or len(data) % 8:
        raise StreamError("encrypted block of %d bytes" % len(data))
    return encmsg.cbc_decrypt(backup_key, data)


def encode_block(plain, level=None, backup_key=None):
    """The server's own encoding of a plain block: (compressed, data)."""
    compressed, data = 0, plain
    if level is not None:
        z = zlib.compress(plain, level)
        if len(z) < len(plain):
            compressed, data = 1, z
    if backup_key is not None:
        data = encrypt_block(backup_key, data)
    return compressed, data


def decode_block(record, block_size, backup_key=None):
    """The plain block of a record: decrypted, inflated, its MD5 checked."""
    data = record.data
    if backup_key is not None:
        data = decrypt_block(backup_key, data)
    if record.compressed == 1:
        d = zlib.decompressobj()
        data = d.decompress(data, block_size + 1)
        if not d.eof or d.unused_data or d.unconsumed_tail:
            raise StreamError("block %d is not one whole zlib stream" % record.num)
    elif record.compressed != 0:
        raise StreamError("block %d has compressed flag %d" % (record.num, record.compressed))
    if len(data) != block_size:
        raise StreamError("block %d decodes to %d bytes, not %d" % (record.num, len(data), block_size))
    if hashlib.md5(data).digest() != record.md5:
        raise StreamError("block %d does not match its MD5" % record.num)
    return data


def bit(bitmap, n):
    return n // 8 < len(bitmap) and (bitmap[n // 8] >> (n % 8)) & 1


def check_complete(fs_map, dup_map, received, block_count):
    """Every used block was received or marked a duplicate, never both, and
    only used blocks were either."""
    for n in received:
        if n >= block_count or not bit(fs_map, n):
            raise StreamError("block %d received but not in use" % n)
        if bit(dup_map, n):
            raise StreamError("block %d received and marked duplicate" % n)
    for n in range(block_count):
        if bit(dup_map, n) and not bit(fs_map, n):
            raise StreamError("block %d marked duplicate but not in use" % n)
        if bit(fs_map, n) and not bit(dup_map, n) and n not in received:
            raise StreamError("block %d in use but neither received nor marked duplicate" % n)
