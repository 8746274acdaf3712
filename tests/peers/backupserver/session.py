"""One connection of the backup server to the agent.

The handshake, as the server sees it:

  agent  VERSION, u32 agent version
  server VERSION, u32 server version
  agent  OS_INFO, u32 agent OS            (servers above 0x00010007)
  server OS_INFO, u32 server OS
  agent  AUTH_RECOVERY_MODE               (agent in recovery mode), or
         AUTH_PUBLIC_KEY_REQUESTED        (servers above 0x0001000E)
  server AUTH_PUBLIC_KEY, message: its PEM public key
  agent  AUTH_PUBLIC_KEY, message: the agent's PEM public key
  server HOST_INIT_COMPLETE (and the agent closes), or AUTH_PUBLIC_KEY_OK
  agent  AUTH_CHALLENGE, message: KeyMsg of the network key for the server
  server AUTH_RESPONSE, message: KeyMsg of the same key for the agent
  agent  AUTH_OK (or AUTH_FAILED, ERROR_CLOSING)
  server AUTH_CHALLENGE (optional, once), message: KeyMsg of a key of its own
  agent  AUTH_RESPONSE, message: that key wrapped for the server

Then requests and answers travel as encrypted messages under the network
key.  Each step is a method, so a test can stop anywhere, or send something
else in its place; `handshake` runs them all.
"""

import socket

from . import codes, encmsg, keys
from .wire import Wire

IP_OPTIONS_RECORD_ROUTE = bytes([7, 7, 4, 0, 0, 0, 0, 0])
# Linux's SO_RCVBUFFORCE, which Python's socket module does not name.
SO_RCVBUFFORCE = 33


class ProtocolError(Exception):
    pass


class Session:
    def __init__(self, port, server_key, host="127.0.0.1", source=None, ip_options=None, timeout=10.0,
                 version=codes.PROTOCOL_VERSION, os_value=codes.OS_LINUX, rcvbuf=None):
        self.server_key = server_key     # the server's RSA private key
        self.version = version
        self.os_value = os_value
        self.agent_version = None
        self.agent_os = None
        self.agent_key_pem = None
        self.agent_key = None
        self.net_key = None              # the network session key, from the challenge
        self.recovery_notice = False
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if source:
            sock.bind((source, 0))
        if ip_options:
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, ip_options)
        if rcvbuf:
            # Forced where it may be (root), as a server may size it beyond
            # the machine's cap for others.
            try:
                sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, rcvbuf)
            except OSError:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(timeout)
        sock.connect((host, port))
        sock.settimeout(None)
        self.sock = sock
        self.wire = Wire(sock, timeout)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def local_port(self):
        return self.sock.getsockname()[1]

    def expect(self, code):
        got = self.wire.read_code()
        if got != code:
            raise ProtocolError("expected %s, got %s (logs: %s)" % (codes.name(code), codes.name(got),
                                                                    self.wire.log_texts()))

    # -- the handshake --

    def exchange_versions(self):
        self.expect(codes.VERSION)
        self.agent_version = self.wire.read_u32()
        self.wire.send_code(codes.VERSION, self.version)

    def exchange_os(self):
        self.expect(codes.OS_INFO)
        self.agent_os = self.wire.read_u32()
        self.wire.send_code(codes.OS_INFO, self.os_value)

    def read_key_request(self):
        """AUTH_PUBLIC_KEY_REQUESTED, or AUTH_RECOVERY_MODE from an agent in
        recovery mode."""
        code = self.wire.read_code()
        if code == codes.AUTH_RECOVERY_MODE:
            self.recovery_notice = True
        elif code != codes.AUTH_PUBLIC_KEY_REQUESTED:
            raise ProtocolError("expected a key request, got %s" % codes.name(code))

    def send_public_key(self, pem=None):
        self.wire.send_message(codes.AUTH_PUBLIC_KEY, pem if pem is not None else keys.public_pem(self.server_key))

    def read_agent_key(self):
        self.expect(codes.AUTH_PUBLIC_KEY)
        self.agent_key_pem = self.wire.read_message()
        self.agent_key = keys.load_public_pem(self.agent_key_pem)

    def accept_agent_key(self):
        self.wire.send_code(codes.AUTH_PUBLIC_KEY_OK)

    def read_challenge(self):
        """The agent's challenge, unwrapped: the network session key."""
        self.expect(codes.AUTH_CHALLENGE)
        self.net_key = keys.unwrap(self.server_key, self.wire.read_message())
        return self.net_key

    def send_response(self, key=None, extra=b"", raw=None):
        """The answer to the challenge: the same key wrapped for the agent,
        or another key, extra bytes, or raw bytes in its place."""
        msg = raw if raw is not None else keys.wrap(self.agent_key, key or self.net_key, extra)
        self.wire.send_message(codes.AUTH_RESPONSE, msg)

    def challenge_agent(self, key=None):
        """Challenges the agent with a key of the server's; the agent's answer
        unwrapped."""
        key = key or keys.SessionKey.random()
        self.wire.send_message(codes.AUTH_CHALLENGE, keys.wrap(self.agent_key, key))
        self.expect(codes.AUTH_RESPONSE)
        return key, keys.unwrap(self.server_key, self.wire.read_message())

    def up_to_key_request(self):
        """The clear steps before the server's public key."""
        self.exchange_versions()
        self.exchange_os()
        self.read_key_request()

    def up_to_key(self, pem=None):
        """The clear steps, up to and with the server's public key."""
        self.up_to_key_request()
        self.send_public_key(pem)

    def up_to_challenge(self):
        """Everything before the server's answer; the network key."""
        self.up_to_key()
        self.read_agent_key()
        self.accept_agent_key()
        return self.read_challenge()

    def handshake_after_first_code(self):
        """The rest of the handshake to AUTH_OK once the caller has read the
        agent's first code and found it VERSION (not AGENT_BUSY)."""
        self.agent_version = self.wire.read_u32()
        self.wire.send_code(codes.VERSION, self.version)
        self.exchange_os()
        self.read_key_request()
        self.send_public_key()
        self.read_agent_key()
        self.accept_agent_key()
        self.read_challenge()
        self.send_response()
        self.expect(codes.AUTH_OK)

    def handshake(self):
        """The whole handshake to AUTH_OK."""
        self.up_to_challenge()
        self.send_response()
        self.expect(codes.AUTH_OK)

    # -- encrypted messages --

    def send_encrypted(self, payload, key=None):
        data = payload.data if isinstance(payload, encmsg.Payload) else payload
        self.wire.send_message(codes.ENCRYPTED_MSG, encmsg.encrypt(key or self.net_key, data))

    def read_encrypted(self):
        """The payload of the next encrypted message, as a Reader."""
        self.expect(codes.ENCRYPTED_MSG)
        return encmsg.Reader(encmsg.decrypt(self.net_key, self.wire.read_message(limit=262144)))

    def finish(self):
        self.wire.send_code(codes.FIN_CLOSING)
