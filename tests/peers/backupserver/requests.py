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
