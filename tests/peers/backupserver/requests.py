"""Requests of the backup server and the readers of the agent's answers.

Each request is one function that takes a handshaken Session, sends the
request as an encrypted message and returns what the agent answered, read
and checked; a request with a stream (block backups and restores, files)
reads or writes the stream through the session's wire.  Add requests here
as the agent learns them, one function each, and the stream formats in
modules of their own beside this one.

A function whose request may be refused has a send_ form that only sends,
for tests that look at the refusal themselves.
"""

import struct
from collections import namedtuple

from . import codes
from .encmsg import Payload


class AnswerError(Exception):
    """The agent's answer is not what the request calls for."""


def send_bare_request(session, inner_code):
    """A request made of its inner code alone; the caller reads the answer."""
    session.send_encrypted(Payload(inner_code))


def _expect_end(reader, what):
    if not reader.at_end():
        raise AnswerError("%s: %d bytes after the answer" % (what, len(reader.data) - reader.pos))


# -- echo --

def echo(session, extra=b""):
    """Echo: the agent answers ECHO_RESPONSE, and then ends the connection."""
    session.send_encrypted(Payload(codes.ECHO_REQUEST).raw(extra))
    r = session.read_encrypted()
    code = r.u32()
    if code != codes.ECHO_RESPONSE:
        raise AnswerError("echo answered %s" % codes.name(code))
    _expect_end(r, "echo")


# -- server information --

def server_info(session, items):
    """Server information: the request, then one message per item; items
    are (code, string) pairs, for codes SERVER_INFO_URL and
    SERVER_INFO_HOSTNAME (or any other), and SERVER_INFO_END is sent after
    them.  Nothing is answered."""
    session.send_encrypted(Payload(codes.SERVER_INFO_REQUEST))
    for code, text in items:
        session.send_encrypted(Payload(code).string(text))
    session.send_encrypted(Payload(codes.SERVER_INFO_END))


# -- the allowed-server list --

def allow_list_payload(servers, count=None, end=codes.SERVER_ALLOW_LIST_END):
    """The list request: servers are (address, PEM key) pairs; count and end
    may be given otherwise than the list calls for."""
    p = Payload(codes.SERVER_ALLOW_LIST).u32(len(servers) if count is None else count)
    for address, pem in servers:
        p.string(address).string(pem)
    return p.u32(end)


def send_allow_list(session, servers, **kw):
    session.send_encrypted(allow_list_payload(servers, **kw))


def allow_list(session, servers, **kw):
    """Replaces the agent's list of allowed servers; it answers the bare code
    SERVER_ALLOW_LIST_DONE and keeps the connection open."""
    send_allow_list(session, servers, **kw)
    session.expect(codes.SERVER_ALLOW_LIST_DONE)


# -- agent keys --

AgentKeys = namedtuple("AgentKeys", "rsa_key backup_key")


def send_agent_keys(session, extra=b""):
    session.send_encrypted(Payload(codes.AGENT_KEYS_REQUEST).raw(extra))


def agent_keys(session):
    """The agent's RSA private key file and backup key file, as stored."""
    send_agent_keys(session)
    r = session.read_encrypted()
    code = r.u32()
    if code != codes.AGENT_KEYS_RESPONSE:
        raise AnswerError("agent keys answered %s" % codes.name(code))
    rsa_key = r.string()
    backup_key = r.string()
    _expect_end(r, "agent keys")
    return AgentKeys(rsa_key, backup_key)


# -- user authentication --

UserDir = namedtuple("UserDir", "name real_path device path_in_device")
UserAuth = namedtuple("UserAuth", "panel auth_ok uid gid dirs")


def send_user_auth(session, user=None, password=None):
    """The request; a None field is left out."""
    p = Payload(codes.USER_AUTH_REQUEST)
    if user is not None:
        p.string(user)
    if password is not None:
        p.string(password)
    session.send_encrypted(p)


def read_user_auth(session):
    """The authentication answer (it has no inner code)."""
    r = session.read_encrypted()
    panel = r.u32()
    auth_ok = r.u8()
    uid, gid, count = r.u32(), r.u32(), r.u32()
    if not auth_ok and (uid, gid, count) != (0, 0, 0):
        raise AnswerError("a user not valid answered with ids or directories")
    dirs = [UserDir(*(r.string().decode() for _ in range(4))) for _ in range(count)]
    _expect_end(r, "user authentication")
    return UserAuth(panel, auth_ok, uid, gid, dirs)


def user_auth(session, user, password):
    """Whether user and password are valid on the agent's machine, with the
    user's ids and directories."""
    send_user_auth(session, user, password)
    return read_user_auth(session)


# -- partition list --

PartListEntry = namedtuple("PartListEntry",
                           "device_path whole_disk mounted major minor size_kb type target_path parent_name can_back_up")


def part_list(session):
    """The agent's disks, partitions and volumes; the connection stays open.
    Servers of protocol 0x00010005 and below get no target path, parent
    name or can-back-up (None here)."""
    send_bare_request(session, codes.PART_LIST_REQUEST)
    r = session.read_encrypted()
    code = r.u32()
    if code != codes.PART_LIST_RESPONSE:
        raise AnswerError("partition list answered %s" % codes.name(code))
    entries = []
    for _ in range(r.u32()):
        fields = [r.string().decode(), r.u8(), r.u8(), r.u32(), r.u32(), r.u32(), r.u32()]
        if session.version > 0x00010005:
            fields += [r.string().decode(), r.string().decode(), r.u8()]
        else:
            fields += [None, None, None]
        entries.append(PartListEntry(*fields))
    _expect_end(r, "partition list")
    return entries


# -- the end of a request that took the socket --

def read_end(session):
    """The encrypted end code of discovery and run-command: FIN_CLOSING or
    ERROR_CLOSING."""
    r = session.read_encrypted()
    code = r.u32()
    _expect_end(r, "end code")
    return code


# -- MySQL instance discovery --

Discovery = namedtuple("Discovery", "data_dir device dirs")


def send_mysql_discovery(session, user, password, socket_type, port, sock, dirs=("", "", "")):
    p = Payload(codes.MYSQL_DISCOVERY_REQUEST).string(user).string(password).u32(socket_type)
    p.string(port).string(sock)
    if session.version >= 0x0001000E:
        for d in dirs:
            p.string(d)
    session.send_encrypted(p)


def read_mysql_discovery(session):
    """The answer, or None when the agent answered ERROR_CLOSING."""
    r = session.read_encrypted()
    code = r.u32()
    if code == codes.ERROR_CLOSING:
        return None
    if code != codes.MYSQL_DISCOVERY_RESPONSE:
        raise AnswerError("discovery answered %s" % codes.name(code))
    data_dir, device = r.string().decode(), r.string().decode()
    dirs = None
    if session.version > 0x0001000D:
        dirs = tuple(r.string().decode() for _ in range(3))
    _expect_end(r, "discovery")
    end = read_end(session)
    if end != codes.FIN_CLOSING:
        raise AnswerError("discovery ended with %s" % codes.name(end))
    return Discovery(data_dir, device, dirs)


# -- run command --

END_OF_FILE = 0xFFFFFFFF


def run_cmd_start(session):
    """The request; the agent's library directory and the temporary
    directory the files go to."""
    send_bare_request(session, codes.RUN_CMD_REQUEST)
    r = session.read_encrypted()
    code = r.u32()
    if code != codes.RUN_CMD_RESPONSE:
        raise AnswerError("run command answered %s" % codes.name(code))
    libdir, tmpdir = r.string().decode(), r.string().decode()
    _expect_end(r, "run command")
    return libdir, tmpdir


def send_file(session, name, data, chunk=65536, compress=True, size=None, chunks=None, end=True):
    """One file of a run-command upload (servers above 0x0001000A): its
    name and size, chunks of at most `chunk` bytes (zlib-compressed when
    compress), and the final marker (not when end is false).  chunks, when
    given, are the chunk messages' payloads as sent, in place of those made
    from data."""
    import zlib
    size = len(data) if size is None else size
    p = Payload().string(name)
    if session.version < 0x00010010:
        p.u32(size)
    else:
        p.u64(size)
    session.send_encrypted(p)
    if chunks is None:
        chunks = []
        for i in range(0, len(data), chunk):
            piece = data[i:i + chunk]
            raw = zlib.compress(piece) if compress else piece
            chunks.append(Payload().u32(len(raw)).u8(1 if compress else 0).u32(len(piece)).raw(raw))
    for c in chunks:
        session.send_encrypted(c)
    if end:
        session.send_encrypted(Payload().u32(END_OF_FILE))


def send_files(session, files, **kw):
    """The upload: files are (name, bytes) pairs."""
    session.send_encrypted(Payload(codes.RUN_CMD_FILES).u32(len(files)))
    for name, data in files:
        send_file(session, name, data, **kw)


def send_command(session, command):
    session.send_encrypted(Payload().string(command))


def read_relay(session):
    """What the agent relays while a command runs, up to its encrypted end
    code: the bare codes (WAIT, and PERCENT_DONE as ("percent", n)) in
    order, and the end code.  Log records land in session.wire.logs."""
    from . import encmsg
    seen, code = read_progress(session)
    if code != codes.ENCRYPTED_MSG:
        raise AnswerError("the relay sent %s" % codes.name(code))
    r = encmsg.Reader(encmsg.decrypt(session.net_key, session.wire.read_message(limit=262144)))
    end = r.u32()
    _expect_end(r, "end code")
    return seen, end


def read_progress(session):
    """The bare codes relayed while a program runs (WAIT, and
    PERCENT_DONE as ("percent", n)) in order, and the first other code."""
    seen = []
    while True:
        code = session.wire.read_code()
        if code == codes.WAIT:
            seen.append("wait")
        elif code == codes.PERCENT_DONE:
            seen.append(("percent", session.wire.read_u32()))
        else:
            return seen, code


# -- partition tables --

PartInfo = namedtuple("PartInfo", "sector_size records")


def send_part_backup(session, device, set_id=1, incremental=0):
    session.send_encrypted(Payload(codes.PART_BACKUP_REQUEST).u32(set_id).u32(incremental).string(device))


def read_request_ok(session, what):
    r = session.read_encrypted()
    code = r.u32()
    if code != codes.REQUEST_OK:
        raise AnswerError("%s answered %s" % (what, codes.name(code)))
    _expect_end(r, what)


def part_backup(session, device):
    """The device's partition table: its sector size and the (lba, bytes)
    records, after the agent's FINISHED."""
    send_part_backup(session, device)
    read_request_ok(session, "partition backup")
    r = session.read_encrypted()
    code = r.u32()
    if code != codes.PART_INFO:
        raise AnswerError("partition backup sent %s" % codes.name(code))
    size, count = r.u32(), r.u32()
    _expect_end(r, "partition info")
    records = []
    for _ in range(count):
        code = session.wire.read_code()
        if code != codes.PART_DATA:
            raise AnswerError("partition record %s" % codes.name(code))
        lba = struct.unpack(">Q", session.wire.read_exact(8))[0]
        records.append((lba, session.wire.read_exact(size)))
    session.expect(codes.PART_BACKUP_FINISHED)
    return PartInfo(size, records)


def send_part_restore(session, device, sector_size, count, src="/dev/sdz", when="now", ptype=0):
    session.send_encrypted(Payload(codes.PART_RESTORE_REQUEST).u32(1).u32(0).u32(ptype).string(device)
                           .string(src).string(when).u32(sector_size).u32(count))


# What the end of a partition restore is waited for at most (a bound).
PART_RESTORE_END_PATIENCE = 120


def part_restore(session, device, sector_size, records):
    """Writes the (lba, bytes) records onto device; the agent's end code."""
    send_part_restore(session, device, sector_size, len(records))
    read_request_ok(session, "partition restore")
    session.expect(codes.PART_RESTORE_READY)
    for lba, data in records:
        session.wire.send(struct.pack(">IQ", codes.PART_DATA, lba) + data)
    # The agent syncs the whole machine and waits 2 s before it asks the
    # kernel to re-read the table: on a busy machine that sync alone may
    # take longer than a read is otherwise given.
    wait, session.wire.timeout = session.wire.timeout, max(session.wire.timeout, PART_RESTORE_END_PATIENCE)
    try:
        return session.wire.read_code()
    finally:
        session.wire.timeout = wait


# -- volume configuration --

def send_cfg_backup(session, cfg_type, device="/dev/md0"):
    session.send_encrypted(Payload(codes.CFG_BACKUP_REQUEST).u32(1).u32(0).u32(cfg_type).string(device))


def cfg_backup(session, cfg_type, device="/dev/md0"):
    """The configuration text the script printed (its final NUL included)
    and the end code."""
    send_cfg_backup(session, cfg_type, device)
    read_request_ok(session, "configuration backup")
    r = session.read_encrypted()
    if r.u32() != codes.CFG_INFO:
        raise AnswerError("configuration backup sent no CFG_INFO")
    length = r.u32()
    r = session.read_encrypted()
    if r.u32() != codes.CFG_DATA:
        raise AnswerError("configuration backup sent no CFG_DATA")
    data = r._take(length)
    _expect_end(r, "configuration data")
    return data, session.wire.read_code()


def cfg_restore(session, cfg_type, text, device="/dev/md0", src="/dev/md0"):
    """Sends text as the configuration; what the agent relays (WAIT and
    ("percent", n)) and its end code."""
    data = text.encode() if isinstance(text, str) else text
    session.send_encrypted(Payload(codes.CFG_RESTORE_REQUEST).u32(1).u32(0).string(device).string(src)
                           .string("now").u32(cfg_type).u32(len(data) + 1))
    read_request_ok(session, "configuration restore")
    session.expect(codes.CFG_RESTORE_READY)
    session.send_encrypted(Payload(codes.CFG_DATA).string(data + b"\0"))
    return read_progress(session)


# -- file restores (the stream: filestream.py) --

def file_restore_payload(alt, overwrite=0, to_same=0, src="/dev/sdz1", inner=codes.FILE_RESTORE_REQUEST):
    return (Payload(inner).u32(1).u32(0).u32(0).u8(to_same).string(alt).string(src).string("now")
            .u32(65536).u8(0).u8(overwrite))


def send_file_restore(session, alt, overwrite=0, **kw):
    session.send_encrypted(file_restore_payload(alt, overwrite, **kw))


def send_user_file_restore(session, alt, user, password, overwrite=0, **kw):
    p = file_restore_payload(alt, overwrite, inner=codes.USER_FILE_RESTORE_REQUEST, **kw)
    session.send_encrypted(p.string(user).string(password))
