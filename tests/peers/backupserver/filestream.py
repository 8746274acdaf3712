"""File restore streams, as the backup server sends them.

After the request's acceptance the server sends, in the clear:

  FILE_STRM_HEADER
  per object: FILE_HEADER, u32 n, n bytes of attribute list,
              FILE_DATA_HEADER, u64 file id,
              a regular file's chunks: [WAIT...] FILE_DATA, u64 id, u32 len, bytes
              or a symbolic link's target, raw,
              FILE_DATA_FOOTER, FILE_FOOTER
  FILE_STRM_FOOTER

and the agent answers each object with FILE_RESTORE_OK, u64 id, or
FILE_RESTORE_ERROR, u64 id, u32 len, text; at the end FILE_STRM_DONE.

An object is an Obj: its attribute list (attrs, built with the helpers
below), and what follows its data header: a list of steps, each bytes
(sent as they are) or a Pause (the peer stops there until the test lets
it go on).
"""

import struct
import threading

from . import codes

# Attribute types.
STRING, U8, I8, U16, I16, U32, I32, U64, I64, BOOLEAN = range(1, 11)
_FORMATS = {U8: ">B", I8: ">b", U16: ">H", I16: ">h", U32: ">I", I32: ">i", U64: ">Q", I64: ">q",
            BOOLEAN: ">B"}


def attr_list(attrs):
    """Encodes (name, type, value) triples; a type without a format gets
    no value bytes."""
    out = struct.pack(">I", len(attrs))
    for name, t, v in attrs:
        n = name.encode()
        out += struct.pack(">I", len(n)) + n + struct.pack(">I", t)
        if t == STRING:
            b = v.encode() if isinstance(v, str) else v
            out += struct.pack(">I", len(b)) + b
        elif t in _FORMATS:
            out += struct.pack(_FORMATS[t], v)
    return out


def ext_attrs(path, mode, size=0, uid=0, gid=0, atime=1000000000, mtime=1100000000, dev=None, srcfs="ext"):
    a = [("srcfs", STRING, srcfs), ("filePath", STRING, path), ("fileSize", U64, size),
         ("uid", U32, uid), ("gid", U32, gid), ("mode", U16, mode),
         ("accessTime", U64, atime), ("modifyTime", U64, mtime)]
    if dev is not None:
        a += [("devMajor", U32, dev[0]), ("devMinor", U32, dev[1])]
    return a


def chunk(file_id, data):
    return struct.pack(">IQI", codes.FILE_DATA, file_id, len(data)) + data


def code(c):
    return struct.pack(">I", c)


class Pause:
    """A point in the stream where the peer waits: `reached` is set when
    it gets there, and it goes on when `go` is set."""

    def __init__(self):
        self.reached = threading.Event()
        self.go = threading.Event()


class Obj:
    def __init__(self, attrs, file_id, steps=(), raw_attrs=None):
        self.attrs = attrs
        self.file_id = file_id
        self.steps = list(steps)
        self.raw_attrs = raw_attrs

    def header(self):
        body = self.raw_attrs if self.raw_attrs is not None else attr_list(self.attrs)
        return (code(codes.FILE_HEADER) + struct.pack(">I", len(body)) + body +
                code(codes.FILE_DATA_HEADER) + struct.pack(">Q", self.file_id))


def file_obj(path, data, file_id, mode=0o100644, chunks=1, **kw):
    """A regular file, its content in `chunks` chunks."""
    steps = []
    if data:
        n = max(1, -(-len(data) // chunks))
        steps = [chunk(file_id, data[i:i + n]) for i in range(0, len(data), n)]
    return Obj(ext_attrs(path, mode, len(data), **kw), file_id, steps)


def link_obj(path, target, file_id, **kw):
    t = target.encode()
    return Obj(ext_attrs(path, 0o120777, len(t), **kw), file_id, [t])


def dir_obj(path, file_id, mode=0o40755, **kw):
    return Obj(ext_attrs(path, mode, **kw), file_id)


def node_obj(path, mode, file_id, dev=None, **kw):
    return Obj(ext_attrs(path, mode, dev=dev, **kw), file_id)


Answer = __import__("collections").namedtuple("Answer", "ok file_id text")


def read_answer(wire):
    c = wire.read_code()
    if c == codes.FILE_RESTORE_OK:
        return Answer(True, struct.unpack(">Q", wire.read_exact(8))[0], "")
    if c == codes.FILE_RESTORE_ERROR:
        fid = struct.unpack(">Q", wire.read_exact(8))[0]
        text = wire.read_message().decode("utf-8", "replace")
        return Answer(False, fid, text)
    raise AssertionError("expected an object's answer, got %s" % codes.name(c))


def send_object(wire, obj):
    """Sends one object, stopping at its pauses, and reads its answer.

    The agent answers once it has the object's content, before the footers,
    so the answer is read after the steps and before the footers."""
    wire.send(obj.header())
    for s in obj.steps:
        if isinstance(s, Pause):
            s.reached.set()
            if not s.go.wait(30):
                raise AssertionError("a pause was never released")
        else:
            wire.send(s)
    answer = read_answer(wire)
    wire.send(code(codes.FILE_DATA_FOOTER) + code(codes.FILE_FOOTER))
    return answer


def send_stream(wire, objs, header=True):
    """The whole stream; the answers in order, and whether the agent ended
    with FILE_STRM_DONE."""
    if header:
        wire.send(code(codes.FILE_STRM_HEADER))
    answers = [send_object(wire, o) for o in objs]
    wire.send(code(codes.FILE_STRM_FOOTER))
    return answers, wire.read_code() == codes.FILE_STRM_DONE
