#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/seed-*).

Each seed is a small sound input in the layout its target documents, so the
fuzzer starts past the magic numbers and checksums.  Inputs that once crashed
a target are committed beside them under other names and never rewritten.
Run it again only when a format changes: python3 makeseeds.py
(needs mke2fs and mkreiserfs for the file-system seeds).
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
# The test backup server's encoders (written from the protocol).
sys.path.insert(0, os.path.join(HERE, "..", "..", "peers"))
from backupserver import backup, codes, filestream, requests, restorestream  # noqa: E402
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def md5(b):
    return hashlib.md5(b).digest()


VERSION = bytes([0, 1, 0, 0])


# ---- state files (agent/formats) ----

def idx_file(entries, block_size, data_size, dirty=0):
    h = struct.pack(">IIH4sHIHH20sHHIQI", 0xE9E4F8E6, 0xE9E4F8E8, 50, VERSION, dirty, 0xFFFFFFFF, 0, 0,
                    b"\0" * 20, block_size, 24, len(entries), data_size, 0xE9E5F3F4)
    return h + b"".join(struct.pack(">IQH", n, off, ln) for n, off, ln in entries)


def data_file(blocks):
    """blocks: [(number, bytes)] -> (file, [(number, offset, length)])."""
    out = struct.pack(">I", 0xE6ECE4F4)
    entries = []
    for n, b in blocks:
        entries.append((n, len(out), len(b)))
        out += struct.pack(">IB", n, 0) + md5(b) + b
    return out, entries


def map_file(entries):
    h = struct.pack(">IIH4sHII", 0xE6ECEDF0, 0xE6ECEDE8, 14, VERSION, 0, 7, len(entries))
    return h + struct.pack(">I", 0xEDE1F3F4) + b"".join(struct.pack(">II", s, o) for s, o in entries)


def sum_file(sums, dirty=0):
    h = struct.pack(">IIH4sHII", 0xF3F5EDF3, 0xF3E6E8E4, 10, VERSION, dirty, len(sums), 0xF3E6F3F4)
    return h + b"".join(sums)


def state_files():
    bs = 512
    blocks = [(3, bytes([3]) * bs), (9, bytes(range(256)) * 2), (4, b"\0" * bs)]
    data, entries = data_file(blocks)
    idx = idx_file(entries, bs, len(data))
    put("cachefiles", "three", struct.pack(">H", len(idx)) + idx + data)
    put("cachefiles", "empty", struct.pack(">H", 64) + idx_file([], bs, 4) + struct.pack(">I", 0xE6ECE4F4))

    # The chain: blocks 0..5, set 7 holds 1, 3 and 4.
    offsets = {n: 64 + 14 * i for i, (n, _, _) in enumerate(entries)}
    mp = map_file([(7, offsets[n]) if n in offsets else (0xFFFFFFFF, 0) for n in range(10)])
    put("mapchain", "chain", struct.pack(">H", len(mp)) + mp + struct.pack(">H", len(idx)) + idx + data)

    put("sumfile", "four", sum_file([md5(bytes([i])) for i in range(3)] + [b"\0" * 16]))
    put("sumfile", "dirty", sum_file([md5(b"x")], dirty=1))
    put("sumfile", "short", sum_file([md5(b"x")])[:-8])


# ---- file systems (agent/fsmaps/ext2map, reiserfsmap) ----

def fs_images():
    with tempfile.TemporaryDirectory() as t:
        img = os.path.join(t, "ext2")
        with open(img, "wb") as f:
            f.truncate(128 * 1024)
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-N", "16", img], check=True)
        with open(img, "rb") as f:
            ext2 = f.read().rstrip(b"\0")
        # Mode byte: bit 0 ext2, block size index 0 (1024).
        put("fsmap", "ext2-1k", bytes([0x00]) + ext2)
        put("fsmap", "ext2-1k-unreadable", bytes([0x20]) + ext2)

        img = os.path.join(t, "reiser")
        with open(img, "wb") as f:
            f.truncate(40 * 1024 * 1024)
        subprocess.run(["mkreiserfs", "-q", "-f", "-f", "-b", "4096", img], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(img, "rb") as f:
            f.seek(65536)
            # The superblock's block and the first bitmap block.
            reiser = f.read(2 * 4096).rstrip(b"\0")
        # Mode byte: bit 0 ReiserFS at 65,536, block size index 1 (4096).
        put("fsmap", "reiser-4k", bytes([0x01 | (1 << 2)]) + reiser)


# ---- what a server sends (agent/conn, agent/engine) ----

def u32(v):
    return struct.pack(">I", v)


def plain(b):
    """A serverWire chunk sent as it is."""
    return bytes([0]) + struct.pack(">H", len(b)) + b


def enc(payload):
    """A serverWire chunk sent as an encrypted message."""
    return bytes([1]) + struct.pack(">H", len(payload)) + payload


def network():
    # Requests: the selector, then the payload after its inner code.
    class Inst:
        user, password, socket_type, port, socket = "root", "secret", 1, "3306", "/run/mysqld/mysqld.sock"
    bu = backup.request_payload(3, "/dev/sdb1", instances=(Inst(),)).data[4:]
    put("requests", "backup", bytes([0]) + u32(0x00010020) + bu)
    put("requests", "backup-old", bytes([0]) + u32(0x00010004) + backup.request_payload(0, "/dev/sda").data[4:])
    rs = restorestream.request_payload("/dev/sdc", 4096, 10, 4, encrypt=1, check_fs=1)[4:]
    put("requests", "restore", bytes([1]) + rs)
    put("requests", "filerestore", bytes([2]) + requests.file_restore_payload("/srv/alt").data[4:])
    mysql = (struct.pack(">I", 4) + b"root" + struct.pack(">I", 6) + b"secret" + u32(2) +
             struct.pack(">I", 4) + b"3306" + struct.pack(">I", 9) + b"127.0.0.1")
    put("requests", "mysql", bytes([3]) + mysql)
    attrs = filestream.attr_list(filestream.ext_attrs("etc/hosts", 0o100644, size=12, dev=(8, 1)))
    put("requests", "attrlist", bytes([4]) + attrs)
    put("requests", "fields", bytes([6, 6, 0, 1, 2, 4, 5, 3]) + u32(7) + struct.pack(">Q", 9) + b"\x01" +
        u32(3) + b"abc" + u32(2) + b"de" + b"xyz")

    # The checksum fetch: answer, header, one good stream, one corrupt and
    # its resend, the end.
    entries = b"".join(u32(n) + md5(bytes([n])) for n in (0, 2, 5))
    good = u32(codes.RESTORE_SUMFILE_STREAM_HEADER) + u32(3) + entries + u32(
        codes.RESTORE_SUMFILE_STREAM_FOOTER) + md5(entries)
    bad = good[:-1] + bytes([good[-1] ^ 1])
    put("sumstream", "fetch", enc(u32(codes.REQUEST_OK)) +
        enc(u32(codes.RESTORE_SUMFILE_HEADER) + struct.pack(">QI", 8, 4)) +
        plain(good) + plain(bad) + plain(good) + plain(u32(codes.RESTORE_SUMFILE_RESPONSE)))
    put("sumstream", "bare-ok", plain(u32(codes.REQUEST_OK)) +
        enc(u32(codes.RESTORE_SUMFILE_HEADER) + struct.pack(">QI", 3, 1)) +
        plain(u32(codes.RESTORE_SUMFILE_RESPONSE)))

    # A restore: two streams of raw and deflated blocks, the response.
    def records(blocks, bs):
        out = b""
        for n, data, z in blocks:
            body = zlib.compress(data) if z else data
            out += struct.pack(">QB", n, 1 if z else 0) + md5(data) + u32(len(body)) + body
        return out

    def stream(blocks, bs):
        r = records(blocks, bs)
        return (enc(u32(codes.BLOCK_HEADER) + struct.pack(">H", len(blocks))) +
                plain(u32(codes.BLOCK_STRM_HEADER) + r + u32(codes.BLOCK_STRM_FOOTER) + md5(r)))

    bs = 512
    put("restorestream", "raw-deflated", bytes([0, 1]) +
        stream([(1, b"\x11" * bs, False), (7, bytes(range(256)) * 2, True)], bs) +
        stream([(3, b"\0" * bs, True)], bs) + enc(u32(codes.RESTORE_RESPONSE) + u32(0)))

    # The handshake of a recent server: version, OS, its public key, the
    # agent's key accepted, a challenge and a response, then messages.
    pem = b"-----BEGIN PUBLIC KEY-----\nMFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAK\n-----END PUBLIC KEY-----\n"
    hello = (u32(codes.VERSION) + u32(0x00010020) + u32(codes.OS_INFO) + u32(1) +
             u32(codes.AUTH_PUBLIC_KEY) + u32(len(pem)) + pem + u32(codes.AUTH_PUBLIC_KEY_OK))
    relay = (u32(codes.AUTH_RESPONSE) + u32(20) + b"r" * 20 + u32(codes.AUTH_CHALLENGE) + u32(16) + b"c" * 16 +
             u32(codes.ENCRYPTED_MSG) + u32(16) + b"e" * 16 + u32(codes.FILE_STRM_HEADER) +
             u32(codes.FIN_CLOSING))
    for script in range(4):
        put("netchild", "recent-%d" % script, bytes([script << 1]) + hello + relay)
    put("netchild", "recovery", bytes([1]) + hello + relay)
    put("netchild", "old-server", bytes([0]) + u32(codes.VERSION) + u32(0x00010005) +
        u32(codes.AUTH_RESPONSE) + u32(4) + b"resp" + u32(codes.ERROR_CLOSING))
    put("netchild", "init-only", bytes([0]) + hello[:-4] + u32(codes.HOST_INIT_COMPLETE))


# ---- the tools ----

def tools():
    put("dbrequest", "full", b"""<?xml version="1.0"?>
<mysqlInstanceShema version="3" checked="0" overwrite="true" keepbackup="true">
  <restore name="dataDir">/var/lib/mysql</restore>
  <restore name="mysqlUser">root</restore>
  <restore name="mysqlPass">pw</restore>
  <restore name="mysqlPort">3306</restore>
  <restore name="mysqlSocket">/run/mysqld/mysqld.sock</restore>
  <restore name="mysqlSocketType">1</restore>
  <variable name="innodb_file_per_table">ON</variable>
  <variable name="innodb_data_file_path">ibdata1:12M:autoextend</variable>
  <variable name="innodb_log_files_in_group">2</variable>
  <variable name="innodb_log_file_size">48M</variable>
  <innodb_log_file name="ib_logfile0">logs</innodb_log_file>
  <innodb_data_file name="ibdata1">data</innodb_data_file>
  <database restoreAlt="true" customRestoreAs="newdb" checked="1">
    <name>db</name>
    <table restoreAlt="true" customRestoreAs="t2" checked="1"><name>t</name><type>InnoDB</type></table>
    <table checked="0"><name>u</name><type>MyISAM</type></table>
  </database>
  <database checked="0"><name>other</name>
    <table checked="1"><name>v</name><type>MyISAM</type></table>
  </database>
</mysqlInstanceShema>
""")
    put("dbrequest", "bad-names", b"""<mysqlInstanceShema checked="1">
  <restore name="dataDir">/var/lib/../mysql</restore>
  <database><name>..</name><table><name>a/b</name></table></database>
</mysqlInstanceShema>
""")
    put("httpreply", "redirect", b"HTTP/1.1 302 Found\r\nLocation: http://vmk.kelvane.invalid/build?id=7\r\nServer: vmk\r\n\r\n")
    put("httpreply", "status-page", b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"
        b"<html><!-- URL: /build/7 -->\n</html>")
    module = b"\x7fELF" + bytes(60)
    put("httpreply", "attachment", b"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"quillan.ko\"\r\n"
        b"Content-Length: %d\r\n\r\n" % len(module) + module)
    put("httpreply", "not-found", b"HTTP/1.1 404 Not Found\r\n\r\n")


if __name__ == "__main__":
    state_files()
    fs_images()
    network()
    tools()
