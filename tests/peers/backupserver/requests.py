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
    seen = []
    while True:
        code = session.wire.read_code()
        if code == codes.WAIT:
            seen.append("wait")
        elif code == codes.PERCENT_DONE:
            seen.append(("percent", session.wire.read_u32()))
        elif code == codes.ENCRYPTED_MSG:
            r = encmsg.Reader(encmsg.decrypt(session.net_key, session.wire.read_message(limit=262144)))
            end = r.u32()
            _expect_end(r, "end code")
            return seen, end
        else:
            raise AnswerError("the relay sent %s" % codes.name(code))
