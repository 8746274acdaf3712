"""A backup server that plays a script against one agent data child, for
tests that drive the agent's privileged side themselves.

  python3 -m backupserver.scripted SCENARIO RESULT

SCENARIO is JSON: the port to connect to on 127.0.0.1, the network key and
the backup key (hex), and the steps; the server connects, runs the steps
in order, checks everything the agent sends against them, and writes
RESULT: "ok" or "error: ..." on the first line, then "waits N" (PROT_WAITs
seen between frames) and the agent's log records ("log LEVEL TEXT").  After
each step it prints "done INDEX OP" on standard output, so the test can
follow it.

Steps (op and its fields):
  backup_info    blocks_per_buffer, block_size, block_count, mount_point
                 (null: a server that gets none)
  bitmap         which ("fs" or "dup"), bits, map (hex) or map_file (read
                 when the step runs, hex): the map must be this
  batch          compress (deflate level or null), encrypt (0/1), blocks:
                 [{num, plain (hex), compressed?, length?}]: every record is
                 decoded, checked against its block, and must equal the
                 server's own encoding byte for byte
  response       key (hex)
  mysql_summary  flags
  complete       every used block was received or marked duplicate
  serve_sums     total, max, streams [{entries [[block, md5 hex]],
                 bad_copies?, count?, footer?}], ok?, header (hex)?, end?,
                 replies (the agent's answer names, in order)
  stream         block_size, compress, encrypt, key (hex), golden (image
                 path)?, pause_ms?, end?: batches, as many as come, until
                 the response with this key (end "error": until a bare
                 PROT_ERROR_CLOSING or the connection's end instead).  Every
                 record is decoded and must equal the server's own encoding
                 and the golden image's block (a block sent twice too).
                 pause_ms: a pause after each batch header (a slow server,
                 with rcvbuf small).  The result gets "stream BATCHES BLOCKS
                 REPEATS".
  close_mid_batch  reads the batch header and a little of its stream, then
                 closes the connection
  waits          count: that many PROT_WAITs and nothing else
  code           name: the next frame is this bare code
  closed         the agent closes (PROT_WAITs allowed before)
"""

import json
import socket
import struct
import sys
import time
import traceback

from . import blockstream, codes, encmsg, keys
from .session import Session
from .sumstream import SumStream, serve_checksums
from .wire import Closed


class ScriptError(Exception):
    pass


def check(cond, what, *args):
    if not cond:
        raise ScriptError(what % args if args else what)


def code_value(v):
    return v if isinstance(v, int) else getattr(codes, v)


class Script:
    def __init__(self, sc):
        self.sc = sc
        self.session = Session(sc["port"], None, timeout=60.0, rcvbuf=sc.get("rcvbuf"))
        self.session.net_key = keys.SessionKey(bytes.fromhex(sc["net_key"]), bytes.fromhex(sc["net_iv"]))
        self.backup_key = None
        if sc.get("backup_key"):
            self.backup_key = keys.SessionKey(bytes.fromhex(sc["backup_key"]), bytes.fromhex(sc["backup_iv"]))
        self.fs_map = b""
        self.dup_map = b""
        self.block_count = 0
        self.block_size = 0
        self.received = set()
        self.stats = [0, 0, 0]  # batches, blocks, blocks sent again

    # -- steps --

    def backup_info(self, st):
        want_mount = st.get("mount_point")
        info = blockstream.read_backup_info(self.session, with_mount=want_mount is not None)
        for k in ("blocks_per_buffer", "block_size", "block_count", "mount_point"):
            check(info[k] == st.get(k), "backup info %s is %r, not %r", k, info[k], st.get(k))
        self.block_count = info["block_count"]
        self.block_size = info["block_size"]

    def bitmap(self, st):
        data = blockstream.read_bitmap(self.session, st["bits"])
        want = st.get("map")
        if "map_file" in st:
            with open(st["map_file"]) as f:
                want = f.read().strip()
        check(data == bytes.fromhex(want), "%s bitmap is %s, not %s", st["which"], data.hex(), want)
        if st["which"] == "fs":
            self.fs_map = data
        else:
            self.dup_map = data

    def batch(self, st):
        records = blockstream.read_batch(self.session)
        want = st["blocks"]
        check(len(records) == len(want), "batch of %d records, not %d", len(records), len(want))
        key = self.backup_key if st.get("encrypt") else None
        for rec, w in zip(records, want):
            plain = bytes.fromhex(w["plain"])
            check(rec.num == w["num"], "record for block %d, not %d", rec.num, w["num"])
            try:
                got = blockstream.decode_block(rec, len(plain), key)
            except (blockstream.StreamError, ValueError) as e:
                raise ScriptError("block %d: %s" % (rec.num, e))
            check(got == plain, "block %d decodes to other bytes", rec.num)
            compressed, data = blockstream.encode_block(plain, st.get("compress"), key)
            check(rec.compressed == compressed, "block %d compressed %d, the server's encoding %d", rec.num,
                  rec.compressed, compressed)
            check(rec.data == data, "block %d: %d bytes differ from the server's own %d", rec.num, len(rec.data),
                  len(data))
            for k, v in (("compressed", rec.compressed), ("length", len(rec.data))):
                if k in w:
                    check(v == w[k], "block %d %s is %d, not %d", rec.num, k, v, w[k])
            self.received.add(rec.num)

    def response(self, st):
        key = blockstream.read_response(self.session)
        check(key == bytes.fromhex(st["key"]), "response key %s, not %s", key.hex(), st["key"])

    def mysql_summary(self, st):
        flags = blockstream.read_mysql_summary(self.session)
        check(flags == st["flags"], "MySQL summary %r, not %r", flags, st["flags"])

    def complete(self, st):
        try:
            blockstream.check_complete(self.fs_map, self.dup_map, self.received, self.block_count)
        except blockstream.StreamError as e:
            raise ScriptError(str(e))

    def serve_sums(self, st):
        streams = [SumStream([(n, bytes.fromhex(m)) for n, m in s["entries"]], s.get("bad_copies", 0),
                             s.get("count"), code_value(s.get("footer", "RESTORE_SUMFILE_STREAM_FOOTER")))
                   for s in st.get("streams", [])]
        end = st.get("end", "response")
        if end not in ("response", "error", "silence"):
            end = code_value(end)
        ok = st.get("ok", "bare")
        if ok not in ("bare", "enc", "silence"):
            ok = code_value(ok)
        header = bytes.fromhex(st["header"]) if "header" in st else None
        replies = serve_checksums(self.session, st.get("total", 0), st.get("max", 0), streams, ok, header, end)
        names = [codes.name(c) for c in replies]
        check(names == st.get("replies", []), "agent answered %s, not %s", names, st.get("replies", []))

    def stream(self, st):
        bs = st["block_size"]
        key = self.backup_key if st.get("encrypt") else None
        level = st.get("compress")
        to_error = st.get("end") == "error"
        golden = open(st["golden"], "rb") if st.get("golden") else None
        wire = self.session.wire
        try:
            batches = 0
            while True:
                try:
                    frame = wire.read_frame()
                    if to_error and frame == codes.ERROR_CLOSING:
                        break
                    check(frame == codes.ENCRYPTED_MSG, "expected a block header, got %s", codes.name(frame))
                    r = encmsg.Reader(encmsg.decrypt(self.session.net_key, wire.read_message(limit=262144)))
                except Closed:
                    if to_error:
                        break
                    raise
                code = r.u32()
                if code == codes.BACKUP_RESPONSE:
                    got = blockstream.response_key(r)
                    check(got == bytes.fromhex(st["key"]), "response key %s, not %s", got.hex(), st["key"])
                    break
                check(code == codes.BLOCK_HEADER, "expected a block header or the response, got %s",
                      codes.name(code))
                n = blockstream.batch_count(r)
                if st.get("pause_ms"):
                    time.sleep(st["pause_ms"] / 1000.0)
                try:
                    records = blockstream.read_batch_records(self.session, n)
                except Closed:
                    if to_error:
                        break
                    raise
                for rec in records:
                    self.stream_record(rec, bs, level, key, golden)
                batches += 1
                self.stats[0] = batches
        finally:
            if golden:
                golden.close()

    def stream_record(self, rec, bs, level, key, golden):
        check(rec.num < self.block_count, "block %d past the file system's %d", rec.num, self.block_count)
        try:
            plain = blockstream.decode_block(rec, bs, key)
        except (blockstream.StreamError, ValueError) as e:
            raise ScriptError("block %d: %s" % (rec.num, e))
        compressed, data = blockstream.encode_block(plain, level, key)
        check((rec.compressed, rec.data) == (compressed, data), "block %d differs from the server's own encoding",
              rec.num)
        if golden:
            golden.seek(rec.num * bs)
            check(golden.read(bs) == plain, "block %d differs from the golden image", rec.num)
        self.stats[1] += 1
        if rec.num in self.received:
            self.stats[2] += 1
        self.received.add(rec.num)

    def close_mid_batch(self, st):
        r = blockstream.read_encrypted(self.session)
        check(r.u32() == codes.BLOCK_HEADER, "expected a block header")
        wire = self.session.wire
        check(wire.read_u32() == codes.BLOCK_STRM_HEADER, "expected the block stream")
        wire.read_exact(st.get("bytes", 64))
        # Unread data makes the close a reset: the agent's next write fails.
        self.session.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.session.close()

    def waits(self, st):
        wire = self.session.wire
        while wire.waits < st["count"]:
            code = wire.read_code()
            check(code == codes.WAIT, "expected PROT_WAIT, got %s", codes.name(code))
            wire.waits += 1

    def code(self, st):
        got = self.session.wire.read_frame()
        check(got == code_value(st["name"]), "expected %s, got %s", st["name"], codes.name(got))

    def closed(self, st):
        try:
            got = self.session.wire.read_frame()
        except Closed:
            return
        raise ScriptError("expected the agent to close, got %s" % codes.name(got))


def main(argv):
    scenario, result = argv[1], argv[2]
    with open(scenario) as f:
        sc = json.load(f)
    verdict = "ok"
    script = None
    try:
        script = Script(sc)
        for i, st in enumerate(sc["steps"]):
            try:
                getattr(script, st["op"])(st)
            except Exception as e:
                raise ScriptError("step %d (%s): %s: %s" % (i, st["op"], type(e).__name__, e))
            print("done %d %s" % (i, st["op"]), flush=True)
    except Exception as e:
        verdict = "error: %s" % e
        traceback.print_exc()
    with open(result, "w") as f:
        f.write(verdict.replace("\n", " ") + "\n")
        if script:
            wire = script.session.wire
            f.write("waits %d\n" % wire.waits)
            f.write("stream %d %d %d\n" % tuple(script.stats))
            for level, text in wire.logs:
                f.write("log %d %s\n" % (level, text.replace("\n", " ")))
    if script:
        script.session.close()
    return 0 if verdict == "ok" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
