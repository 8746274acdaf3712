"""The handshake between the test backup server and a running vornad:
versions, keys, challenges both ways, what the agent refuses, in normal
mode (driver stand-in), with the address check, and in disaster recovery
mode (the program itself)."""

import os
import shutil
import socket
import struct
import tempfile
import time
import unittest

import agentfixture
from agentfixture import alive, children_of, cmdline, memory_holds, read_file, status_field, wait_until
from backupserver import codes, encmsg, keys
from backupserver.encmsg import Payload
from backupserver.session import IP_OPTIONS_RECORD_ROUTE
from backupserver.wire import Closed

SERVER_KEY = keys.new_rsa_key(2048)     # allowed
OTHER_KEY = keys.new_rsa_key(2048)      # allowed only where a test says so
STRANGER_KEY = keys.new_rsa_key(1024)   # never allowed


def socket_inode(local_port, remote_port):
    """The inode of the agent's end of a loopback connection."""
    want = ":%04X" % local_port, ":%04X" % remote_port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(want[0]) and fields[2].endswith(want[1]):
                return fields[9]
    return None


def holders(pids, inode):
    out = []
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "socket:[%s]" % inode:
                    out.append(pid)
                    break
        except OSError:
            pass
    return out


class AgentTest(agentfixture.AgentTest):
    allowed = {"backupsrv": SERVER_KEY}
    server_key = SERVER_KEY

    def processes_of(self, s):
        """The connection process and the network child serving session s."""
        inode = socket_inode(self.agent.port, s.local_port)
        conn = holders(self.agent.connection_processes(), inode)
        self.assertEqual(1, len(conn), "connection process of port %d" % s.local_port)
        net = holders(children_of(conn[0]), inode)
        return conn[0], net[0] if net else None

    def assertRefusedWith(self, s, line, codes_seen=None):
        """The agent ends the connection with line among its error records
        and nothing that would let the server in."""
        seen = s.wire.codes_until_closed() if codes_seen is None else codes_seen
        self.assertIn(codes.ERROR_CLOSING, seen)
        for c in (codes.AUTH_OK, codes.ENCRYPTED_MSG, codes.AUTH_CHALLENGE):
            self.assertNotIn(c, seen)
        self.assertTrue(any(line in t for t in s.wire.log_texts(0)), s.wire.logs)

    def assertNoServerListShown(self, s):
        for text in s.wire.log_texts():
            self.assertNotIn("allowing control", text)
            self.assertNotIn("backupsrv", text)


class NormalMode(AgentTest):
    def test_handshake_then_the_server_challenges_once(self):
        s = self.session()
        s.handshake()
        self.assertEqual((2, "(Orlund Backup Linux Agent) 1.77.0 build 12283"), s.wire.logs[0])
        self.assertEqual(0x00010020, s.agent_version)
        self.assertEqual(1, s.agent_os)
        self.assertFalse(s.recovery_notice)
        self.assertEqual(read_file(os.path.join(self.agent.conf, "rsa_public.key"), "rb"), s.agent_key_pem)
        self.assertEqual((1, 16, 8), (s.net_key.key_type, len(s.net_key.key), len(s.net_key.iv)))
        self.assertIn("host (127.0.0.1) port (%d) authentication successful" % s.local_port, s.wire.log_texts(2))

        # The process tree while the connection is open.
        conn, net = self.processes_of(s)
        self.assertTrue(cmdline(conn).endswith(": [authenticated]"), cmdline(conn))
        self.assertEqual(["0"] * 4, status_field(conn, "Uid"))
        self.assertTrue(cmdline(net).endswith(": [net]"), cmdline(net))
        self.assertEqual(["65534"] * 4, status_field(net, "Uid"))
        self.assertEqual(["65534"] * 4, status_field(net, "Gid"))
        self.assertEqual(["65534"], status_field(net, "Groups"))
        self.assertEqual(self.agent.cache, os.readlink("/proc/%d/root" % net))

        # It never saw the network key in the clear, nor the agent's
        # private key (the connection process holds both: the scan works).
        d = keys.private_exponent_bytes(self.agent.agent_private_key())
        for needle in (s.net_key.key, d[8:40]):
            self.assertTrue(memory_holds(conn, needle))
            self.assertFalse(memory_holds(net, needle))

        mine, answer = s.challenge_agent()
        self.assertEqual(mine, answer)
        s.wire.send_message(codes.AUTH_CHALLENGE, keys.wrap(s.agent_key, keys.SessionKey.random()))
        got = s.wire.codes_until_closed()
        self.assertEqual([codes.REQUEST_INVALID_CLOSING, codes.ERROR_CLOSING], got, s.wire.logs)
        self.assertNoServerListShown(s)

    def test_requests_without_a_handler_are_refused(self):
        for inner in (codes.ECHO_RESPONSE, codes.BACKUP_FINISHED, 0xE1E7E6EE):
            with self.subTest(inner="0x%08x" % inner):
                s = self.session()
                s.handshake()
                s.send_encrypted(Payload(inner))
                self.assertEqual([codes.REQUEST_INVALID_CLOSING, codes.ERROR_CLOSING], s.wire.codes_until_closed())
                self.assertIn("invalid encrypted request from host (0x%08x)" % inner, s.wire.log_texts(0))

    def test_largest_encrypted_message_is_relayed_and_decrypted(self):
        """One limit on both sides of the agent: the largest payload
        (MAX_PAYLOAD, 262111 bytes) crosses the network child and is
        decrypted (its inner code, which no request has, is read and
        refused); one byte more makes a message of MAX_MESSAGE bytes, which
        the network child relays and decryption refuses; a longer message is
        refused by the network child before it reads it."""
        inner = 0xE1E7E6EE
        payload = Payload(inner).data
        payload += bytes(i % 251 for i in range(encmsg.MAX_PAYLOAD - len(payload)))
        for name, extra, body_len, answer, line in (
                ("largest", 0, encmsg.MAX_MESSAGE - 8, codes.REQUEST_INVALID_CLOSING,
                 "invalid encrypted request from host (0x%08x)" % inner),
                ("one payload byte more", 1, encmsg.MAX_MESSAGE, codes.ERROR_CLOSING, "Error decrypting message"),
                ("one byte more", 0, encmsg.MAX_MESSAGE + 1, codes.ERROR_CLOSING,
                 "error reading PROT_ENCRYPTED_MSG from host")):
            with self.subTest(name):
                s = self.session()
                s.handshake()
                if body_len <= encmsg.MAX_MESSAGE:
                    body = encmsg.encrypt(s.net_key, payload + bytes(extra))
                    self.assertEqual(body_len, len(body))
                    s.wire.send_message(codes.ENCRYPTED_MSG, body)
                else:
                    # Refused on its length: the body never needs sending.
                    s.wire.send_code(codes.ENCRYPTED_MSG, body_len)
                seen = s.wire.codes_until_closed()
                self.assertEqual(answer, seen[0], seen)
                self.assertIn(line, s.wire.log_texts(0))
                if not extra:
                    self.assertNotIn("Error decrypting message", s.wire.log_texts(0))

    def test_tampered_request_gets_no_answer(self):
        s = self.session()
        s.handshake()
        data = bytearray(encmsg.encrypt(s.net_key, Payload(codes.ECHO_REQUEST).data))
        data[5] ^= 0x40
        s.wire.send_message(codes.ENCRYPTED_MSG, bytes(data))
        seen = s.wire.codes_until_closed()
        self.assertNotIn(codes.ENCRYPTED_MSG, seen)
        self.assertIn("Error decrypting message", " ".join(s.wire.log_texts(0)))

    def test_unknown_key_is_refused_before_any_challenge(self):
        s = self.session(STRANGER_KEY)
        s.up_to_key()
        self.assertRefusedWith(s, "dropping connection from unknown remote host (127.0.0.1) port (%d)" % s.local_port)
        self.assertNoServerListShown(s)

    def test_wrong_answers_to_the_challenge_end_the_connection(self):
        def other_iv(s):
            s.send_response(keys.SessionKey(s.net_key.key, os.urandom(8)))

        def other_type(s):
            s.send_response(keys.SessionKey(s.net_key.key, s.net_key.iv, 0))

        def other_key(s):
            s.send_response(keys.SessionKey.random())

        def extra_bytes(s):
            s.send_response(extra=b"\0\0")

        def garbage(s):
            s.send_response(raw=os.urandom(128))

        def oversized(s):
            s.send_response(raw=os.urandom(1025))

        for answer, failed in ((other_iv, True), (other_type, True), (other_key, True), (extra_bytes, True),
                               (garbage, True), (oversized, False)):
            with self.subTest(answer=answer.__name__):
                # The answer alone: the privileged side's verdict, or the
                # network child's refusal of a message too long to read.
                s = self.session()
                s.up_to_challenge()
                answer(s)
                seen = s.wire.codes_until_closed()
                self.assertEqual([codes.AUTH_FAILED, codes.ERROR_CLOSING] if failed else [codes.ERROR_CLOSING], seen)
                self.assertEqual(failed, any("failed authentication" in t for t in s.wire.log_texts(0)), s.wire.logs)

            with self.subTest(answer=answer.__name__, request="in the same write"):
                # A request right behind the answer, with the key of the
                # challenge, is never answered.  Which the network child
                # reads first, the request or the verdict, is not ordered:
                # the request before authentication is a protocol error.
                s = self.session()
                s.up_to_challenge()
                with s.wire.one_write():
                    answer(s)
                    s.send_encrypted(Payload(codes.ECHO_REQUEST))
                seen = s.wire.codes_until_closed()
                texts = " ".join(s.wire.log_texts(0))
                if failed and codes.AUTH_FAILED in seen:
                    self.assertEqual([codes.AUTH_FAILED, codes.ERROR_CLOSING], seen)
                else:
                    self.assertEqual([codes.ERROR_CLOSING], seen)
                    if failed:
                        self.assertIn("protocol error", texts, s.wire.logs)
                self.assertNotIn("invalid encrypted request", " ".join(s.wire.log_texts()))

    def test_failed_connections_end_at_once(self):
        """Neither side waits out a time-out after a refusal."""
        s = self.session()
        s.up_to_challenge()
        conn, net = self.processes_of(s)
        started = time.monotonic()
        s.send_response(keys.SessionKey.random())
        s.wire.codes_until_closed()
        self.assertTrue(wait_until(lambda: not alive(conn) and not alive(net), timeout=15))
        self.assertLess(time.monotonic() - started, self.agent.timeout)

    def test_old_server_is_refused(self):
        s = self.session(version=0x0001001F)
        s.exchange_versions()
        # The refusal may come before or after the clear steps that follow.
        seen = []
        try:
            while True:
                code = s.wire.read_code()
                seen.append(code)
                if code == codes.OS_INFO:
                    s.wire.read_u32()
                    s.wire.send_code(codes.OS_INFO, codes.OS_LINUX)
                elif code == codes.AUTH_PUBLIC_KEY_REQUESTED:
                    s.send_public_key()
        except Closed:
            pass
        self.assertRefusedWith(s, "NVX Server protocol version is incompatible.  The NVX Server will need to be "
                                  "upgraded to the latest version.", seen)

    def test_server_that_only_fetches_the_key(self):
        s = self.session()
        s.up_to_key()
        s.read_agent_key()
        conn, net = self.processes_of(s)
        s.wire.send_code(codes.HOST_INIT_COMPLETE)
        self.assertEqual([], s.wire.codes_until_closed())
        self.assertTrue(wait_until(lambda: not alive(conn) and not alive(net), timeout=15))

    def test_encrypted_message_before_authentication(self):
        s = self.session()
        s.up_to_challenge()
        s.send_encrypted(Payload(codes.ECHO_REQUEST))
        self.assertRefusedWith(s, "protocol error")

    def test_public_key_length_is_bounded(self):
        s = self.session()
        s.up_to_key_request()
        s.wire.send_code(codes.AUTH_PUBLIC_KEY, 0xFFFFFFFF)
        self.assertRefusedWith(s, "public key from host has invalid length (4294967295)")

    def test_a_clean_end(self):
        s = self.session()
        s.handshake()
        conn, net = self.processes_of(s)
        s.finish()
        self.assertEqual([], s.wire.codes_until_closed())
        self.assertTrue(wait_until(lambda: not alive(conn) and not alive(net), timeout=15))


def fd_links(pid):
    """Each descriptor of pid and what it is."""
    d = "/proc/%d/fd" % pid
    links = {}
    for fd in os.listdir(d):
        try:
            links[int(fd)] = os.readlink(os.path.join(d, fd))
        except FileNotFoundError:  # closed meanwhile (the listing's own)
            pass
    return links


def unix_socket_inodes():
    with open("/proc/net/unix") as f:
        return {line.split()[6] for line in f.readlines()[1:]}


class InheritedDescriptors(AgentTest):
    """The network child holds only what it is given, whatever descriptors
    the daemon was started with."""

    @classmethod
    def setUpClass(cls):
        # What a careless starter leaves open: a file, a pipe, a listening socket.
        cls.scratch = tempfile.mkdtemp(prefix="vornad-fds.")
        cls.stray_path = os.path.join(cls.scratch, "stray-file")
        cls.stray_file = open(cls.stray_path, "w")
        cls.stray_pipe = os.pipe()
        cls.stray_listener = socket.socket()
        cls.stray_listener.bind(("127.0.0.1", 0))
        cls.stray_listener.listen(1)
        cls.pass_fds = (cls.stray_file.fileno(), cls.stray_pipe[0], cls.stray_pipe[1], cls.stray_listener.fileno())
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.stray_file.close()
        for fd in cls.stray_pipe:
            os.close(fd)
        cls.stray_listener.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_network_child_holds_its_socket_pipes_and_log_queue_only(self):
        strays = set(fd_links(os.getpid())[fd] for fd in self.pass_fds)
        # The daemon did start with them.
        self.assertTrue(strays <= set(fd_links(self.agent.pid).values()), fd_links(self.agent.pid))

        s = self.session()
        s.up_to_challenge()
        conn, net = self.processes_of(s)
        links = fd_links(net)
        conn_links = set(fd_links(conn).values())
        sock = "socket:[%s]" % socket_inode(self.agent.port, s.local_port)
        lock = os.path.join(self.agent.cache, "logbuffer.%d.shm.sem" % conn)
        # Its connection to syslog, where the machine has one.
        log_sockets = unix_socket_inodes() if os.path.exists("/dev/log") else set()
        pipes, syslog, others = [], [], []
        for fd, what in sorted(links.items()):
            if fd <= 2:
                self.assertEqual("/dev/null", what)
            elif what.startswith("pipe:"):
                pipes.append(what)
            elif what.startswith("socket:[") and what[8:-1] in log_sockets:
                syslog.append(what)
            elif what != sock and what != lock:
                others.append((fd, what))
        self.assertEqual([], others, links)
        self.assertLessEqual(len(syslog), 1, links)
        self.assertIn(sock, links.values())
        self.assertIn(lock, links.values())
        # Its two pipes are the ones to its connection process.
        self.assertEqual(2, len(set(pipes)), links)
        self.assertTrue(set(pipes) <= conn_links)
        self.assertFalse(strays & set(links.values()))


class AddressCheck(AgentTest):
    ipauthentication = True
    allowed = {"127.0.0.2": SERVER_KEY, "backupsrv": OTHER_KEY}

    def raw_answer(self, source, ip_options=None):
        c = socket.socket()
        self.addCleanup(c.close)
        c.bind((source, 0))
        if ip_options:
            c.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, ip_options)
        c.settimeout(10)
        c.connect(("127.0.0.1", self.agent.port))
        data = b""
        while True:
            chunk = c.recv(64)
            if not chunk:
                return data
            data += chunk

    def test_listed_address_with_its_key(self):
        s = self.session(source="127.0.0.2")
        s.handshake()
        self.assertNoServerListShown(s)

    def test_unlisted_address_or_ip_options_get_host_refused_alone(self):
        self.assertEqual(struct.pack(">I", codes.HOST_REFUSED), self.raw_answer("127.0.0.3"))
        self.assertEqual(struct.pack(">I", codes.HOST_REFUSED),
                         self.raw_answer("127.0.0.2", ip_options=IP_OPTIONS_RECORD_ROUTE))

    def test_listed_address_with_another_allowed_key(self):
        s = self.session(OTHER_KEY, source="127.0.0.2")
        s.up_to_key()
        self.assertRefusedWith(s, "public key received from server does not match stored key")


class RecoveryWithServersInstalled(AgentTest):
    start_args = ("-r",)
    recovery_binary = True
    ipauthentication = True

    def test_listed_key_passes_from_any_address(self):
        s = self.session(source="127.0.0.9")
        s.handshake()
        self.assertTrue(s.recovery_notice)

    def test_unlisted_key_is_refused(self):
        s = self.session(STRANGER_KEY)
        s.up_to_key()
        self.assertRefusedWith(s, "dropping connection from unknown remote host (127.0.0.1) port (%d)" % s.local_port)

    def test_server_may_decline_to_send_its_key(self):
        s = self.session()
        s.up_to_key_request()
        s.wire.send_code(codes.ERROR_CLOSING)
        self.assertIn(codes.ERROR_CLOSING, s.wire.codes_until_closed())
        self.assertIn("host is not sending further requests because we are in recovery mode", s.wire.log_texts(2))


class RecoveryWithNoServers(AgentTest):
    start_args = ("-r",)
    recovery_binary = True
    allowed = {}

    def test_any_key_is_taken_with_a_warning(self):
        s = self.session(STRANGER_KEY)
        s.handshake()
        self.assertTrue(s.recovery_notice)
        self.assertTrue(any("taking the host's public key unchecked" in t for t in s.wire.log_texts(1)), s.wire.logs)
        mine, answer = s.challenge_agent()
        self.assertEqual(mine, answer)


if __name__ == "__main__":
    unittest.main()
