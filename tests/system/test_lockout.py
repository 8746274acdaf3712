"""Peers that never authenticate cannot keep the backup server out.

A server has the login grace time from its connection to pass the agent's
challenge; a peer that has not by then is dropped, its network child ended
at once, however it spends the time: idle, or trickling a handshake a byte
at a time so that no single read ever waits long.  And one address may hold
only so many connections that have not authenticated: beyond that it is
answered busy, while the others keep their slots and other addresses are
served.

The verdicts do not depend on the machine's speed or load: the grace time
is a short setting and the time-out a long one, and the tests look at
outcomes -- who was dropped, who was answered busy, who got in -- with
generous upper bounds that the grace time meets and the time-out cannot.
"""

import os
import select
import socket
import struct
import threading
import time
import unittest

from agentfixture import Agent
from backupserver import codes, keys
from backupserver.session import ProtocolError, Session

SERVER_KEY = keys.new_rsa_key(2048)
# Far beyond every wait here: only the grace time can end a peer in time.
TIMEOUT = 300
# What a test waits at most for an outcome the grace time brings.
PATIENCE = 120

# A valid opening for a trickling peer: versions, operating system, key.
TRICKLE = (struct.pack(">II", codes.VERSION, codes.PROTOCOL_VERSION) + struct.pack(">II", codes.OS_INFO, codes.OS_LINUX)
           + struct.pack(">II", codes.AUTH_PUBLIC_KEY, len(keys.public_pem(SERVER_KEY))) + keys.public_pem(SERVER_KEY))
TRICKLE_GAP = 0.25


class Peer(threading.Thread):
    """A peer from source that never authenticates: idle, or trickling.

    outcome is "busy" (the agent's first word was PROT_AGENT_BUSY) or
    "admitted"; closed is when the agent ended the connection (None while
    it is open); received holds every byte the agent sent."""

    def __init__(self, port, source, trickle, stop):
        super().__init__(daemon=True)
        self.port, self.source, self.trickle, self.stop = port, source, trickle, stop
        self.outcome = None
        self.decided = threading.Event()
        self.connected = None
        self.closed = None
        self.received = b""
        self.error = None

    def run(self):
        sock = socket.socket()
        try:
            self.talk(sock)
        except Exception as e:  # reported by the test
            self.error = "%s from %s" % (repr(e), self.source)
        finally:
            self.decided.set()
            sock.close()

    def receive(self, sock, wait):
        """Bytes that arrived within wait; b"" when the agent closed."""
        ready, _, _ = select.select([sock], [], [], wait)
        if not ready:
            return None
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = time.monotonic()
        self.received += data
        return data

    def talk(self, sock):
        sock.bind((self.source, 0))
        sock.settimeout(30)
        # Taken before connect: the agent cannot have started this peer's
        # clock earlier, however late this thread runs after connect returns.
        self.connected = time.monotonic()
        sock.connect(("127.0.0.1", self.port))
        sock.settimeout(None)
        while len(self.received) < 4:
            if not self.receive(sock, 30):
                raise RuntimeError("no first word")
        busy = struct.unpack(">I", self.received[:4])[0] == codes.AGENT_BUSY
        self.outcome = "busy" if busy else "admitted"
        self.decided.set()
        sent = 0
        while self.closed is None and not self.stop.is_set():
            data = self.receive(sock, TRICKLE_GAP)
            if data is None and self.trickle and not busy and sent < len(TRICKLE):
                try:
                    sock.send(TRICKLE[sent:sent + 1])
                    sent += 1
                except OSError:
                    pass

    def told(self, text):
        return text.encode() in self.received


def serve_with_retries(port, source="127.0.0.1", patience=PATIENCE):
    """A real server that tries until it is served; its Session, which
    passed the challenge, and how many times it was answered busy."""
    end = time.monotonic() + patience
    busy = 0
    while time.monotonic() < end:
        s = Session(port, SERVER_KEY, source=source)
        code = s.wire.read_code()
        if code == codes.AGENT_BUSY:
            busy += 1
            s.close()
            time.sleep(0.2)
            continue
        if code != codes.VERSION:
            raise ProtocolError("first code %s" % codes.name(code))
        try:
            s.handshake_after_first_code()
        except ProtocolError as e:
            # A loaded machine may make this server itself miss a short
            # grace time: it was let in, only too slow, and tries again.
            if "did not authenticate within" not in str(e):
                raise
            s.close()
            continue
        return s, busy
    raise AssertionError("the server was kept out for %d s (%d busy answers)" % (patience, busy))


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class LockOut(unittest.TestCase):
    def start_agent(self, **kw):
        self.agent = Agent(timeout=TIMEOUT, **kw)
        self.addCleanup(self.agent.cleanup)
        self.agent.allow_key("backupsrv", SERVER_KEY)
        self.agent.start()
        self.stop = threading.Event()
        self.peers = []

        def end_peers():
            self.stop.set()
            for p in self.peers:
                p.join(10)
        self.addCleanup(end_peers)

    def peer(self, source, trickle):
        p = Peer(self.agent.port, source, trickle, self.stop)
        self.peers.append(p)
        p.start()
        return p

    def assertNoPeerErrors(self):
        self.assertEqual([], [p.error for p in self.peers if p.error])

    def test_idle_and_trickling_peers_are_dropped_at_the_deadline(self):
        grace = 3
        self.start_agent(maxclients=20, login_grace_time=grace, max_unauth_per_address=20)
        # Forty peers of their own addresses for twenty slots: twenty idle,
        # twenty trickling, one after the other.
        peers = [self.peer("127.0.%d.%d" % (1 + i % 2, 10 + i), trickle=i % 2 == 1) for i in range(40)]
        for p in peers:
            self.assertTrue(p.decided.wait(60), "no answer for %s" % p.source)
        self.assertNoPeerErrors()
        admitted = [p for p in peers if p.outcome == "admitted"]
        self.assertGreaterEqual(len(admitted), 20)
        for p in peers:
            if p.outcome == "busy":
                self.assertEqual(struct.pack(">I", codes.AGENT_BUSY), p.received)

        # The real server gets in, long before any time-out could free a slot.
        s, _ = serve_with_retries(self.agent.port)
        self.addCleanup(s.close)

        # Every admitted peer, idle or trickling, was dropped at its deadline
        # and not before, and told why.
        end = time.monotonic() + PATIENCE
        while time.monotonic() < end and any(p.closed is None for p in admitted):
            time.sleep(0.1)
        self.assertNoPeerErrors()
        for p in admitted:
            with self.subTest(peer=p.source, trickle=p.trickle):
                self.assertIsNotNone(p.closed, "still connected after %d s" % PATIENCE)
                self.assertGreaterEqual(p.closed - p.connected, grace - 0.05)
                self.assertTrue(p.told("did not authenticate within (%d) seconds" % grace))
                self.assertFalse(p.told("authentication successful"))
        self.assertTrue(any(p.trickle for p in admitted) and any(not p.trickle for p in admitted))

    def test_one_address_is_bounded_and_others_keep_their_slots(self):
        self.start_agent(maxclients=20, login_grace_time=PATIENCE * 2, max_unauth_per_address=4)
        # A server of the busy address that is slow to authenticate.
        slow = Session(self.agent.port, SERVER_KEY, source="127.0.0.2")
        self.addCleanup(slow.close)
        slow.exchange_versions()
        peers = []
        for i in range(39):
            p = self.peer("127.0.0.2", trickle=i >= 19)
            self.assertTrue(p.decided.wait(60))
            peers.append(p)
        self.assertNoPeerErrors()
        admitted = [p for p in peers if p.outcome == "admitted"]
        self.assertEqual(3, len(admitted))
        self.assertEqual(peers[:3], admitted, "admitted out of order")

        # Another address is served; the busy address's admitted peers keep
        # their slots, and its slow server finishes.
        s, busy = serve_with_retries(self.agent.port, patience=30)
        self.addCleanup(s.close)
        self.assertEqual(0, busy)
        slow.exchange_os()
        slow.read_key_request()
        slow.send_public_key()
        slow.read_agent_key()
        slow.accept_agent_key()
        slow.read_challenge()
        slow.send_response()
        slow.expect(codes.AUTH_OK)
        self.assertEqual([None] * 3, [p.closed for p in admitted])

        # An authenticated connection no longer counts: one more of that
        # address is admitted, and the next is busy again.
        more = []
        for _ in range(2):
            more.append(self.peer("127.0.0.2", trickle=False))
            self.assertTrue(more[-1].decided.wait(60))
        self.assertNoPeerErrors()
        self.assertEqual(["admitted", "busy"], [p.outcome for p in more])


if __name__ == "__main__":
    unittest.main()
