"""A crowd of strangers cannot keep the backup server out.

Four idle peers from each of five addresses (127.0.0.2 to 127.0.0.6), each
reconnecting as soon as it is dropped -- answered busy, or ended at the
login grace time -- against the defaults of the table (maxclients 20,
maxunauthperaddress 4, maxunknownclients half the table).  The backup
server's address has a key in server.allow, so the listener keeps room
for it: every one of its tries authenticates at the first connection,
never answered busy, for the whole run.

The same crowd against a table of one slot (maxclients 1), whose default
share for strangers is none: no stranger is ever admitted, and the
server, trying whenever its previous connection has ended and the crowd
has knocked again, always gets in.

The run lasts CROWD_SECONDS (25 by default; a minute or more for a long
check), with a grace time of 10 s, so the strangers are dropped and come
back several times meanwhile (and a server on a loaded machine still
authenticates within it).  The verdict counts outcomes, not times: a busy
answer to the server fails, however fast the machine; its reads wait as
long as a loaded machine may need.
"""

import multiprocessing
import os
import socket
import struct
import threading
import time
import unittest

from agentfixture import Agent, vornad_binary, wait_until
from backupserver import codes, keys, requests
from backupserver.session import ProtocolError, Session

SERVER_KEY = keys.new_rsa_key(2048)
SECONDS = float(os.environ.get("CROWD_SECONDS", "25"))
GRACE = 10
# What one read of the server waits at most (a bound, not a verdict).
PATIENCE = 30
STRANGERS = ["127.0.0.%d" % a for a in range(2, 7)]
PER_ADDRESS = 4
# After a busy answer a stranger is back this soon: a crowd, not a spin
# that would slow every other test on a small machine.
BUSY_PAUSE = 0.2
# The server's tries at a one-slot table.
ONE_SLOT_TRIES = 10


class Stranger(threading.Thread):
    """Connects from source and idles until dropped, again and again."""

    def __init__(self, port, source, stop, answered=None):
        super().__init__(daemon=True)
        self.port, self.source, self.stop, self.answered = port, source, stop, answered
        self.admitted = 0
        self.busy = 0
        self.slow = 0
        self.error = None

    def run(self):
        while not self.stop.is_set():
            try:
                self.once()
            except socket.timeout:
                # A loaded machine's listener may be slow to take or answer
                # a stranger: not the stranger's fault, it tries again.
                self.slow += 1
            except OSError as e:
                self.error = "%r from %s" % (e, self.source)
                time.sleep(0.1)

    def once(self):
        with socket.socket() as sock:
            sock.bind((self.source, 0))
            sock.settimeout(10)
            sock.connect(("127.0.0.1", self.port))
            first = b""
            while len(first) < 4:
                data = sock.recv(4 - len(first))
                if not data:
                    return
                first += data
            if self.answered is not None:
                with self.answered.get_lock():
                    self.answered.value += 1
            if struct.unpack(">I", first)[0] == codes.AGENT_BUSY:
                self.busy += 1
                time.sleep(BUSY_PAUSE)
                return
            self.admitted += 1
            # Idle until the agent ends the connection.
            sock.settimeout(0.2)
            while not self.stop.is_set():
                try:
                    if not sock.recv(65536):
                        return
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    return


def run_crowd(port, stop, results, answered=None):
    """The strangers, in a process of their own so that their threads never
    hold the lock the server's Python thread needs; what each saw, once
    stop is set.  answered (a shared counter) counts the agent's first
    words to them."""
    crowd = [Stranger(port, source, stop, answered) for source in STRANGERS for _ in range(PER_ADDRESS)]
    for s in crowd:
        s.start()
    stop.wait()
    for s in crowd:
        s.join(15)
    results.put([(s.admitted, s.busy, s.error) for s in crowd])


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class Crowd(unittest.TestCase):
    def start_crowd(self, maxclients):
        """The agent with a table of maxclients, the server's key named by
        its address, and the crowd at it; the agent, the crowd's stop
        event, its results queue and its counter of answers."""
        agent = Agent(binary=vornad_binary(), maxclients=maxclients, timeout=30, login_grace_time=GRACE,
                      max_unauth_per_address=PER_ADDRESS)
        self.addCleanup(agent.cleanup)
        agent.allow_key("127.0.0.1", SERVER_KEY)
        agent.start("-r")
        forked = multiprocessing.get_context("fork")
        stop = forked.Event()
        results = forked.Queue()
        answered = forked.Value("i", 0)
        strangers = forked.Process(target=run_crowd, args=(agent.port, stop, results, answered), daemon=True)

        def end_crowd():
            stop.set()
            strangers.join(30)
            if strangers.is_alive():
                strangers.kill()
        self.addCleanup(end_crowd)
        strangers.start()
        return agent, stop, results, answered

    def test_the_backup_server_always_finds_room(self):
        agent, stop, results, _ = self.start_crowd(20)

        tries = 0
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            with Session(agent.port, SERVER_KEY, timeout=PATIENCE) as s:
                code = s.wire.read_code()
                self.assertNotEqual(codes.AGENT_BUSY, code, "the server was answered busy at try %d" % (tries + 1))
                self.assertEqual(codes.VERSION, code)
                try:
                    s.handshake_after_first_code()
                except ProtocolError as e:
                    self.fail("try %d: %s; the agent said: %s" % (tries + 1, e, s.wire.log_texts()))
                requests.echo(s)
            tries += 1
            time.sleep(0.5)
        stop.set()
        crowd = results.get(timeout=60)
        self.assertEqual([], [error for _, _, error in crowd if error])
        # The crowd was at its limit all along: strangers were answered busy
        # and, dropped at the grace time, were admitted again.
        admitted = sum(a for a, _, _ in crowd)
        busy = sum(b for _, b, _ in crowd)
        self.assertGreater(busy, 0)
        self.assertGreater(admitted, 10)
        print("CROWD: %d tries of the server in %.0f s, all served; strangers admitted %d times, busy %d times"
              % (tries, SECONDS, admitted, busy))

    def test_a_one_slot_table_is_the_servers(self):
        agent, stop, results, answered = self.start_crowd(1)
        for attempt in range(ONE_SLOT_TRIES):
            # The slot is free (the server's previous connection has ended)
            # and the whole crowd has knocked since: only the share can
            # keep the strangers out now.
            self.assertTrue(wait_until(lambda: not agent.connection_processes(), PATIENCE),
                            "try %d: the slot stayed taken for %d s" % (attempt + 1, PATIENCE))
            knocks = answered.value + len(STRANGERS) * PER_ADDRESS
            self.assertTrue(wait_until(lambda: answered.value >= knocks, PATIENCE),
                            "try %d: the crowd was not answered" % (attempt + 1))
            with Session(agent.port, SERVER_KEY, timeout=PATIENCE) as s:
                code = s.wire.read_code()
                self.assertNotEqual(codes.AGENT_BUSY, code, "the server was answered busy at try %d" % (attempt + 1))
                self.assertEqual(codes.VERSION, code)
                s.handshake_after_first_code()
                requests.echo(s)
        stop.set()
        crowd = results.get(timeout=60)
        self.assertEqual([], [error for _, _, error in crowd if error])
        self.assertEqual(0, sum(a for a, _, _ in crowd), "a stranger was admitted to the one slot")
        self.assertGreaterEqual(sum(b for _, b, _ in crowd), ONE_SLOT_TRIES * len(crowd))


if __name__ == "__main__":
    unittest.main()
