"""Peers that try to lock a seeding task away from everyone else, on 127.0.0.1: silent peers
that hold every connection place, one address that reconnects in a loop to hold the places of
connections waiting for their handshake, and peers that ask for data and never read it. After
each, a python3-libtorrent leecher must still get the whole torrent."""
import os
import threading
import unittest

import fixtures
import raw_peer
import velkor
from kernel_host import KernelHost
from peers import WAIT_LIMIT_S, LibtorrentPeer, wait_until
from test_transfer import DataSet

KIB = 1024


class LockoutCase(unittest.TestCase):
    # Default settings: a connection that sends nothing after its handshake makes room for a
    # newcomer at once, whatever peer_replace_grace says.
    SETTINGS = {}

    @classmethod
    def setUpClass(cls):
        cls.host = KernelHost(cls.SETTINGS)
        cls.data = DataSet(cls.host.root, "lockout", {"": 1 << 20}, 64 * KIB)
        cls.task = cls.host.add_task(cls.data.torrent, cls.data.source)
        state = cls.host.wait_state(cls.task, (velkor.STATE_RUNNING, velkor.STATE_FAILED))
        assert state == velkor.STATE_RUNNING, cls.host.log_text(cls.task)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def raw(self, n, source=None, receive_buffer=None):
        """A raw peer with a valid handshake and id number n, closed at the end."""
        peer = raw_peer.RawPeer.connect(self.host.listen_address, source=source,
                                        receive_buffer=receive_buffer)
        self.addCleanup(peer.close)
        peer.send_handshake(self.data.view["info_hash"], b"-XX0000-%012d" % n)
        return peer

    def assert_leecher_completes(self, name):
        dest = fixtures.empty_folder(os.path.join(self.host.root, name))
        with LibtorrentPeer(self.data.torrent, dest, seed=False) as leech:
            leech.connect_peer(*self.host.listen_address)
            try:
                leech.wait_finished()
            except TimeoutError as e:
                records = ["%s:%d down %d up %d" % (r.ip_text, r.port, r.downloaded, r.uploaded)
                           for r in self.host.peer_records(self.task)]
                raise AssertionError("%s; peers %s; context log:\n%s\ntask log:\n%s" % (
                    e, records, self.host.context_log_text()[-1500:],
                    self.host.log_text(self.task)[-1500:]))
        with open(os.path.join(dest, self.data.top), "rb") as got, \
                open(self.data.source, "rb") as want:
            self.assertEqual(got.read(), want.read())

    def peer_count(self):
        return self.host.lib.VLK_Stat_GetTotalPeerCount(self.task.handle)


class SilentPeers(LockoutCase):
    def test_silent_peers_make_room(self):
        """100 connections send a handshake and nothing else: the task keeps as many as it
        takes (max_allow_in + 1), and a newcomer takes the place of a mute one at once, within
        the default grace of the others."""
        for n in range(100):
            try:
                self.raw(n)
            except OSError:
                pass  # refused while the context was full: as good as silent
        wait_until(lambda: self.peer_count() >= 76, what="silent peers kept")
        self.assert_leecher_completes("after-silent")
        self.assertIn("Peer is idle, replaced by a newcomer", self.host.log_text(self.task))


class ReconnectLoop(LockoutCase):
    def test_one_address_cannot_hold_the_handshake_places(self):
        """127.0.0.2 holds 70 connections that send nothing and reconnects each one the task
        closes; the leecher, from 127.0.0.1, gets in meanwhile."""
        stop = threading.Event()
        filled = threading.Event()
        errors = []

        def attack():
            held = []
            while not stop.is_set():
                closed = [peer for peer in held if peer.closed_by_remote()]
                for peer in closed:
                    peer.close()
                held = [peer for peer in held if peer not in closed]
                while len(held) < 70 and not stop.is_set():
                    # The connects come faster than the task's loop accepts and closes them;
                    # when the listen queue is full the system drops the SYN and sends it again
                    # a second later, so the wait covers that resend.
                    try:
                        held.append(raw_peer.RawPeer.connect(self.host.listen_address,
                                                             source="127.0.0.2", timeout=5))
                    except OSError as error:
                        errors.append(error)
                        break
                if len(held) >= 70:
                    filled.set()
                stop.wait(0.05)
            for peer in held:
                peer.close()
        attacker = threading.Thread(target=attack, daemon=True)
        attacker.start()
        self.addCleanup(attacker.join, WAIT_LIMIT_S)
        self.addCleanup(stop.set)
        self.assertTrue(filled.wait(WAIT_LIMIT_S), "the attacker never held 70 connections; "
                        "%d failed connects, the last: %r" % (len(errors), errors[-1:]))
        self.assert_leecher_completes("after-loop")


class PeersThatNeverRead(LockoutCase):
    # Two upload slots and no optimistic extra: the slots decide who is served.
    SETTINGS = {"max_uploads": 2, "min_uploads": 0}

    def test_upload_slots_go_to_a_peer_that_reads(self):
        """20 peers send interested and 2,000 requests and never read; those unchoked fill what
        the system buffers hold and give up their upload slots, and the leecher is served."""
        asks = raw_peer.request(0, 0, 16 * KIB) * 2000
        for n in range(20):
            peer = self.raw(1000 + n, receive_buffer=4096)
            peer.read_exact(raw_peer.HANDSHAKE_LEN)
            peer.send_raw(raw_peer.interested())
            if n < 4:
                # Requests count once we unchoke the peer: the first ones take the two slots.
                try:
                    peer.read_until(raw_peer.UNCHOKE, timeout=0.5)
                except TimeoutError:
                    pass
            peer.send_raw(asks)
        self.assert_leecher_completes("after-stuck")


if __name__ == "__main__":
    unittest.main()
