"""MySQL instance discovery by a running vornad, from the test backup
server, against a private MariaDB server and the real tavrik: the data
directory and its device answered, and directories on two devices
refused.

The server's data directory lies on an ext3 file system on a loop device,
a second one holds a directory the request names as the InnoDB log
directory; both are mounted before any daemon starts, in the suite's
private mount namespace.
"""

import os
import unittest

from agentfixture import AgentTest
from backupserver import codes, keys, requests
from loopdisks import LoopDisks
from mariadbfixture import MariaDB

SERVER_KEY = keys.new_rsa_key(2048)
SOCKET_UNIX = 1

fs = {}   # the module's disks, work directory, server and paths



def mounted_fs(name, mib):
    """An ext3 file system of mib MiB on a loop device, mounted; its mount
    point and device."""
    disks = fs["disks"]
    loop = disks.attach(disks.image(name + ".img", mib, "mkfs.ext3"))
    return disks.mount(loop, "ext3", name), loop


def start_mariadb(data):
    """A private server on a socket only, root without a password."""
    fs["server"] = MariaDB(data, work=os.path.join(fs["work"], "mariadb"))
    fs["server"].install().start()
    fs["socket"] = fs["server"].socket


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root")
    fs["disks"] = LoopDisks("vornad-discovery.", dir="/tmp")
    fs["work"] = fs["disks"].work
    try:
        point, fs["data_device"] = mounted_fs("datafs", 160)
        fs["data"] = os.path.join(point, "data")
        other, _ = mounted_fs("otherfs", 8)
        fs["elsewhere"] = os.path.join(other, "logs")
        os.mkdir(fs["elsewhere"])
        start_mariadb(fs["data"])
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    if fs.get("server"):
        fs["server"].stop()
    if fs.get("disks"):
        fs["disks"].cleanup()


class Discovery(AgentTest):
    allowed = {"backupsrv": SERVER_KEY}
    server_key = SERVER_KEY

    @classmethod
    def prepare_agent(cls):
        os.symlink(os.environ["TAVRIK"], os.path.join(cls.agent.root, "lib", "tavrik"))

    @classmethod
    def tearDownClass(cls):
        # The daemon goes; the module's server is not one of its own.
        if fs.get("server"):
            fs["server"].stop()
        super().tearDownClass()

    def discover(self, dirs=("", "", "")):
        s = self.session()
        s.handshake()
        requests.send_mysql_discovery(s, "root", "", SOCKET_UNIX, "", fs["socket"], dirs)
        return s, requests.read_mysql_discovery(s)

    def test_answers_the_data_directory_and_its_device(self):
        s, d = self.discover()
        self.assertIsNotNone(d, s.wire.log_texts())
        data = os.path.realpath(fs["data"])
        self.assertEqual((data, fs["data_device"], (data, data, data)), d)
        self.assertIn("MySQL instance discovery request accepted.", s.wire.log_texts(2))
        self.assertEqual([], s.wire.codes_until_closed())

    def test_directories_on_two_devices_are_refused(self):
        s, d = self.discover(("", "", fs["elsewhere"]))
        self.assertIsNone(d)
        errors = s.wire.log_texts(0)
        self.assertIn("InnoDB data directories are not located on the same devices as the MySQL data directory.",
                      errors)
        self.assertIn("This MySQL instance can not be backedup.", errors)
        self.assertEqual([], s.wire.codes_until_closed())


if __name__ == "__main__":
    unittest.main()
