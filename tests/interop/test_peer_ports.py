"""Addresses a tracker names on ports below 1024 (ssh, smtp, http, pop3, imap) are never dialled:
a task that learns them from an HTTP tracker on 127.0.0.1 sends no connection there, while it
does dial the address named after them on an ordinary port. With allow_privileged_ports=1 the
same answer reaches every listener."""
import os
import select
import socket
import struct
import unittest

import fixtures
from kernel_host import KernelHost, write_config
from peers import ReplyTracker

KIB = 1024
# Services that a hostile tracker would like our handshakes to reach.
PRIVILEGED = [22, 25, 80, 110, 143]
HANDSHAKE_HEAD = b"\x13BitTorrent protocol"
# Hang guard for the one connection each task is expected to make.
CONNECT_LIMIT_S = 60


def naming_tracker(ports):
    """An HTTP tracker on 127.0.0.1 whose every answer names the given ports on 127.0.0.1 in
    compact form, in that order."""
    peers = b"".join(socket.inet_aton("127.0.0.1") + struct.pack(">H", p) for p in ports)
    return ReplyTracker(b"d8:intervali1800e5:peers%d:%se" % (len(peers), peers))


def listener(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(8)
    return sock


def pending(sock):
    """True when a connection waits to be accepted (no waiting)."""
    return bool(select.select([sock], [], [], 0)[0])


class PrivilegedPeerPorts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = KernelHost()
        cls.source = os.path.join(cls.host.root, "data", "payload.bin")
        fixtures.write_random(cls.source, 256 * KIB + 99, 11)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def setUp(self):
        self.low = {}
        for port in PRIVILEGED:
            try:
                self.low[port] = listener(port)
            except OSError:
                continue  # taken by a service of this machine, or not root
            self.addCleanup(self.low[port].close)
        if not self.low:
            self.skipTest("no port below 1024 can be bound here")
        self.control = listener(0)
        self.addCleanup(self.control.close)
        # The ordinary port comes last: the dialer takes addresses in arrival order, so once it
        # reaches the control every address before it has had its turn.
        ports = list(self.low) + [self.control.getsockname()[1]]
        self.tracker = naming_tracker(ports)
        self.addCleanup(self.tracker.close)

    def leech(self, name, overrides=None):
        """A task for a torrent of the data that announces to the tracker alone, with its own
        config (overrides on top of the test defaults), saving into an empty folder."""
        torrent = os.path.join(self.host.root, name + ".torrent")
        fixtures.libtorrent_torrent(self.source, torrent, 64 * KIB, comment=name,
                                    tiers=[[self.tracker.url]])
        config = os.path.join(self.host.root, name + ".ini")
        write_config(config, overrides)
        dest = fixtures.empty_folder(os.path.join(self.host.root, name))
        task = self.host.add_task(torrent, os.path.join(dest, "payload.bin"),
                                  config_path=config)
        self.addCleanup(lambda: task.handle and self.host.remove_task(task))
        return task

    def wait_control_handshake(self, task):
        ready = select.select([self.control], [], [], CONNECT_LIMIT_S)[0]
        self.assertTrue(ready, "the task never dialled the ordinary port; log:\n"
                        + self.host.log_text(task)[-4000:])
        conn, _ = self.control.accept()
        with conn:
            conn.settimeout(CONNECT_LIMIT_S)
            self.assertEqual(conn.recv(len(HANDSHAKE_HEAD), socket.MSG_WAITALL), HANDSHAKE_HEAD)

    def test_privileged_ports_from_a_tracker_are_not_dialled(self):
        task = self.leech("default")
        self.wait_control_handshake(task)
        dialled = [port for port, sock in self.low.items() if pending(sock)]
        self.assertEqual(dialled, [])

    def test_the_setting_lets_them_through(self):
        task = self.leech("allowed", {"allow_privileged_ports": 1})
        self.wait_control_handshake(task)
        dialled = [port for port, sock in self.low.items() if pending(sock)]
        self.assertEqual(dialled, list(self.low))


if __name__ == "__main__":
    unittest.main()
