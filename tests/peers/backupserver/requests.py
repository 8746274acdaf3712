"""Requests of the backup server and the readers of the agent's answers.

Each request is one function that takes a handshaken Session, sends the
request as an encrypted message and returns what the agent answered, read
and checked; a request with a stream (block backups and restores, files)
reads or writes the stream through the session's wire.  Add requests here
as the agent learns them, one function each, and the stream formats in
modules of their own beside this one.
"""

from .encmsg import Payload


def send_bare_request(session, inner_code):
    """A request made of its inner code alone; the caller reads the answer."""
    session.send_encrypted(Payload(inner_code))
