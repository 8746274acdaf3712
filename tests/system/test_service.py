"""The service requests of a running vornad, from the test backup server:
echo, server information, the allowed-server list and the agent's keys,
and what each does with a request it must refuse."""

import os
import stat
import unittest

from agentfixture import AgentTest, read_file
from backupserver import codes, keys, requests
from backupserver.encmsg import Payload

SERVER_KEY = keys.new_rsa_key(2048)
KEY_5 = keys.new_rsa_key(1024)
KEY_6 = keys.new_rsa_key(1024)
STRANGER_KEY = keys.new_rsa_key(1024)


def directory(path):
    """Every entry of path with its bytes; {} when it does not exist."""
    if not os.path.isdir(path):
        return {}
    return {name: read_file(os.path.join(path, name), "rb") for name in os.listdir(path)}


class ServiceRequests(AgentTest):
    allowed = {"backupsrv": SERVER_KEY}
    server_key = SERVER_KEY

    def handshaken(self, key=None, **kw):
        s = self.session(key, **kw)
        s.handshake()
        return s

    def test_one_connection_serves_info_list_and_echo(self):
        url = "https://nvx.example:8443/a b?c=1&d=\u00e9"
        host = "backup-7.example"
        allow = self.agent.server_allow
        os.makedirs(allow, 0o700, exist_ok=True)
        with open(os.path.join(allow, "10.9.9.9"), "wb") as f:
            f.write(keys.public_pem(STRANGER_KEY))
        s = self.handshaken()
        requests.server_info(s, [(codes.SERVER_INFO_URL, url), (0xE1E7E6EE, "not an item"),
                                 (codes.SERVER_INFO_HOSTNAME, host)])
        pem5, pem6 = keys.public_pem(KEY_5), keys.public_pem(KEY_6)
        requests.allow_list(s, [("127.0.0.5", pem5), ("127.0.0.6", pem6)])
        # Both requests kept the connection open, and the unknown item was
        # only reported.
        requests.echo(s)
        self.assertEqual([], s.wire.codes_until_closed())
        self.assertIn("Uknown server info code (0xe1e7e6ee)", s.wire.log_texts(0))

        self.assertEqual(url.encode(), read_file(os.path.join(self.agent.db, "serverurl"), "rb"))
        self.assertEqual(host.encode(), read_file(os.path.join(self.agent.db, "hostname"), "rb"))
        self.assertEqual({"127.0.0.5": pem5, "127.0.0.6": pem6}, directory(allow))
        self.assertEqual(0o700, stat.S_IMODE(os.stat(allow).st_mode))
        for name in ("127.0.0.5", "127.0.0.6"):
            self.assertEqual(0o644, stat.S_IMODE(os.stat(os.path.join(allow, name)).st_mode))

        # The next connection admits the second server by its key; a list of
        # none empties the directory.
        s = self.handshaken(KEY_6, source="127.0.0.6")
        requests.allow_list(s, [])
        self.assertEqual({}, directory(allow))
        s.finish()
        self.assertEqual([], s.wire.codes_until_closed())
        s = self.session(KEY_6, source="127.0.0.6")
        s.up_to_key()
        self.assertIn(codes.ERROR_CLOSING, s.wire.codes_until_closed())

    def test_a_bad_list_changes_nothing(self):
        allow = self.agent.server_allow
        pem5, pem6 = keys.public_pem(KEY_5), keys.public_pem(KEY_6)
        s = self.handshaken()
        requests.allow_list(s, [("127.0.0.5", pem5)])
        before = directory(allow)
        self.assertEqual({"127.0.0.5": pem5}, before)

        many = [("10.0.%d.%d" % (i // 250, i % 250), pem6) for i in range(257)]
        cases = {
            "prefix length": dict(servers=[("10.0.0.0/8", pem6)]),
            "parent directory after a good pair": dict(servers=[("127.0.0.6", pem6), ("..", pem6)]),
            "empty address": dict(servers=[("", pem6)]),
            "host name": dict(servers=[("abc", pem6)]),
            "NUL inside the address": dict(servers=[("127.0.0.6\0/x", pem6)]),
            "key not PEM": dict(servers=[("127.0.0.6", b"-----BEGIN PUBLIC KEY-----\nxyz\n")]),
            "private key": dict(servers=[("127.0.0.6", keys.private_pem(KEY_6))]),
            "count 2^32-1": dict(servers=[("127.0.0.6", pem6)], count=0xFFFFFFFF),
            "more pairs than sent": dict(servers=[("127.0.0.6", pem6)], count=2),
            "257 servers": dict(servers=many),
            "wrong end": dict(servers=[("127.0.0.6", pem6)], end=codes.SERVER_ALLOW_LIST_DONE),
        }
        for name, case in cases.items():
            with self.subTest(case=name):
                s = self.handshaken()
                requests.send_allow_list(s, **case)
                seen = s.wire.codes_until_closed()
                self.assertNotIn(codes.SERVER_ALLOW_LIST_DONE, seen)
                self.assertIn(codes.ERROR_CLOSING, seen)
                self.assertEqual(before, directory(allow))

    def test_echo_and_keys_with_extra_bytes_get_no_answer(self):
        for request in (codes.ECHO_REQUEST, codes.AGENT_KEYS_REQUEST):
            with self.subTest(request=codes.name(request)):
                s = self.handshaken()
                s.send_encrypted(Payload(request).u8(0))
                self.assertEqual([], s.wire.codes_until_closed())

    def test_agent_keys_are_the_key_files(self):
        s = self.handshaken()
        got = requests.agent_keys(s)
        self.assertEqual([], s.wire.codes_until_closed())
        conf = self.agent.conf
        self.assertEqual(read_file(os.path.join(conf, "rsa.key"), "rb"), got.rsa_key)
        self.assertEqual(read_file(os.path.join(conf, "backup.key"), "rb"), got.backup_key)
        # What a server keeps is enough: the RSA key unwraps the backup key.
        backup = keys.parse_backup_key_file(got.backup_key, keys.load_private_pem(got.rsa_key))
        self.assertEqual(16, len(backup.key))
        self.assertEqual(backup, keys.read_backup_key_file(os.path.join(conf, "backup.key"),
                                                           self.agent.agent_private_key()))


class RecoveryWithNoServer(AgentTest):
    """A rescue system with no allowed server takes any key: its holder gets
    no keys."""
    start_args = ("-r",)
    recovery_binary = True
    server_key = STRANGER_KEY

    def test_agent_keys_are_refused(self):
        s = self.session()
        s.handshake()
        requests.send_agent_keys(s)
        seen = s.wire.codes_until_closed()
        self.assertNotIn(codes.ENCRYPTED_MSG, seen)
        self.assertIn(codes.ERROR_CLOSING, seen)
        self.assertTrue(any("agent keys are sent only to an allowed backup server" in t
                            for t in s.wire.log_texts(0)), s.wire.logs)


class RecoveryWithTheServerInstalled(AgentTest):
    start_args = ("-r",)
    recovery_binary = True
    allowed = {"backupsrv": SERVER_KEY}
    server_key = SERVER_KEY

    def test_agent_keys_are_sent(self):
        s = self.session()
        s.handshake()
        got = requests.agent_keys(s)
        self.assertEqual(read_file(os.path.join(self.agent.conf, "rsa.key"), "rb"), got.rsa_key)


if __name__ == "__main__":
    unittest.main()
