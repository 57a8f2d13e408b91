"""The kernel's peer connections against real clients on 127.0.0.1: python3-libtorrent and aria2c
dialled by a task and dialling in through the context's listener, and the pieces each side learns
the other has (bitfield, have)."""
import os
import unittest

import libtorrent as lt

import fixtures
import raw_peer
import velkor
from kernel_host import KernelHost
from peers import WAIT_LIMIT_S, Aria2Peer, LibtorrentPeer, Tracker, wait_until

PIECE = 16384
# aria2c downloads slowly so it stays a leecher (a finished one drops its seeds) while the test
# looks at the connection.
SLOW_ARIA2 = ["--max-download-limit=1K"]


def idle_leecher(torrent, save_path):
    """A libtorrent leecher that wants no file for now, so it stays connected to a seed without
    finishing (over loopback a download completes within milliseconds, and a finished peer drops
    its seeds); started, so it takes connections."""
    peer = LibtorrentPeer(torrent, save_path, seed=False,
                          settings={"close_redundant_connections": False})
    peer.handle.prioritize_files([0] * peer.info.num_files())

    def started():
        st = peer.status()
        return not st.paused and st.state in (lt.torrent_status.downloading,
                                              lt.torrent_status.finished)
    try:
        wait_until(started, what="libtorrent leecher started")
    except TimeoutError:
        peer.close()
        raise
    return peer


def piece_length(view, index):
    """The length of piece index (the last one may be shorter)."""
    return min(view["piece_size"], view["total_size"] - index * view["piece_size"])


class PeerWireCase(unittest.TestCase):
    """One kernel host (context listening on 127.0.0.1) and a small folder torrent made by
    libtorrent, its complete data under seed/payload."""

    @classmethod
    def setUpClass(cls):
        cls.host = KernelHost()
        root = cls.host.root
        cls.seed_dir = os.path.join(root, "seed")
        cls.source = os.path.join(cls.seed_dir, "payload")
        fixtures.make_tree(cls.source)
        cls.torrent = fixtures.libtorrent_torrent(cls.source, os.path.join(root, "t.torrent"),
                                                  PIECE)
        cls.view = fixtures.libtorrent_view(cls.torrent)
        cls.info_hash = cls.view["info_hash"]
        cls.pieces = cls.view["piece_count"]

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def folder(self, name):
        """A fresh empty folder below the host's temp dir."""
        return fixtures.empty_folder(os.path.join(self.host.root, name))

    def running_task(self, dest):
        """A task for the torrent storing at dest, running (it takes sources); closed at the
        end of the test so the next one can register the same info hash."""
        task = self.host.add_task(self.torrent, dest)
        self.addCleanup(self.host.remove_task, task)
        self.host.wait_state(task, velkor.STATE_RUNNING)
        return task

    def seeding_task(self):
        task = self.running_task(self.source)
        have = self.host.lib.VLK_Stat_GetTotalFileHaveSize(task.handle)
        self.assertEqual(have, self.view["total_size"], "the seeding task misses data")
        return task

    def empty_task(self, name):
        """An empty task, paused so that it only watches: a seeder on loopback would otherwise
        fill it in milliseconds, and two complete peers part at once."""
        task = self.running_task(os.path.join(self.folder(name), "payload"))
        self.host.pause(task)
        return task

    def wait_record(self, task, predicate):
        return self.host.wait_peer_record(task, predicate)


class WithLibtorrent(PeerWireCase):
    def test_seeding_task_dials_a_leecher_and_takes_one_in(self):
        """Outgoing: the handshake completes, the record names libtorrent, and libtorrent learns
        that we have every piece. Incoming: a second leecher reaches the task through the
        context's listener, and once it wants the files it downloads them all from us."""
        task = self.seeding_task()
        with idle_leecher(self.torrent, self.folder("lt-out")) as leech:
            self.host.add_source(task, "127.0.0.1", leech.listen_port)
            record = self.wait_record(task, lambda r: r.port == leech.listen_port)
            self.assertEqual(record.ip_text, "127.0.0.1")
            self.assertTrue(record.client.startswith(b"LibTorrent "), record.client)
            self.assertEqual(record.outgoing, 1)
            self.assertTrue(bytes(record.peer_id).startswith(b"-LT"), bytes(record.peer_id))
            # libtorrent's own view of us: a kernel peer id and all pieces.
            seen = leech.wait_peer(lambda p: p["pid"].startswith(b"*QLN065-")
                                   and len(p["pieces"]) == self.pieces and all(p["pieces"]))
            self.assertFalse(seen["outgoing"])

            with idle_leecher(self.torrent, self.folder("lt-in")) as caller:
                caller.connect_peer(*self.host.listen_address)
                incoming = self.wait_record(
                    task, lambda r: r.outgoing == 0 and r.client.startswith(b"LibTorrent "))
                self.assertEqual(incoming.ip_text, "127.0.0.1")
                seen = caller.wait_peer(lambda p: p["port"] == self.host.listen_port)
                self.assertTrue(seen["outgoing"])
                self.assertTrue(seen["pid"].startswith(b"*QLN065-"), seen["pid"])
                total, active, passive, connecting = self.host.peer_counts(task)
                self.assertEqual((total, active, passive, connecting), (2, 1, 1, 0))

                # libtorrent checks every piece it receives against the torrent's hashes.
                caller.handle.prioritize_files([1] * caller.info.num_files())
                caller.wait_seeding()

    def test_empty_task_learns_a_seeders_bitfield(self):
        with LibtorrentPeer(self.torrent, self.seed_dir) as seed:
            seed.wait_seeding()
            task = self.empty_task("lt-leech")
            self.host.add_source(task, "127.0.0.1", seed.listen_port)
            record = self.wait_record(
                task, lambda r: r.port == seed.listen_port and r.have_bytes != 0)
            self.assertEqual(record.have_bytes, self.view["total_size"])
            self.assertEqual(record.outgoing, 1)


class WithRawPeer(PeerWireCase):
    def test_bitfield_then_haves_add_up(self):
        """A peer that starts with no pieces and announces them one at a time: have_bytes is
        the sum of the announced pieces' lengths (the short last piece counts its own length),
        and a repeated have adds nothing."""
        task = self.empty_task("raw-have")
        last = self.pieces - 1
        with raw_peer.RawPeer.connect(self.host.listen_address) as raw:
            raw.send_handshake(self.info_hash, b"-XX0000-" + os.urandom(12))
            _, their_hash, their_id = raw.read_handshake()
            self.assertEqual(their_hash, self.info_hash)
            self.assertTrue(their_id.startswith(b"*QLN065-"), their_id)
            raw.send_raw(raw_peer.bitfield(self.pieces, set()))
            port = raw.local_port
            record = self.wait_record(task, lambda r: r.port == port)
            self.assertEqual((record.have_bytes, record.outgoing), (0, 0))
            expected = 0
            announced = set()
            for index in (last, 0, last, 1):
                if index not in announced:
                    expected += piece_length(self.view, index)
                    announced.add(index)
                with self.subTest(have=index):
                    raw.send_raw(raw_peer.have(index))
                    # A keep-alive after each have: nothing but the have can change the count.
                    raw.send_keep_alive()
                    record = self.wait_record(
                        task, lambda r, e=expected: r.port == port and r.have_bytes == e)
                    self.assertEqual(record.have_bytes, expected)
            self.assertNotEqual(piece_length(self.view, last), self.view["piece_size"],
                                "the fixture's last piece should be short")


    def test_private_exchange_with_a_peer_of_our_own_kind(self):
        """A peer with the own id prefix and the last reserved byte set gets the identify
        message; once it identifies, the task asks it for peers, dials the address it lists,
        and answers its own request with the task's outgoing connections only."""
        task = self.seeding_task()
        own_kind_id = b"*QLN065-" + os.urandom(12)
        with raw_peer.Listener() as listener, \
                raw_peer.RawPeer.connect(self.host.listen_address) as raw:
            raw.send_handshake(self.info_hash, own_kind_id, reserved=bytes(7) + b"\x01")
            _, _, kernel_id = raw.read_handshake()
            self.assertEqual(raw.read_until(raw_peer.IDENTIFY), raw_peer.IDENTIFY_TEXT)
            raw.send_raw(raw_peer.identify())
            record = self.wait_record(task, lambda r: r.port == raw.local_port)
            self.assertEqual(record.client, b"*Quillon 0.6.5")

            request = raw.read_until(raw_peer.PEER_REQUEST, timeout=WAIT_LIMIT_S)
            self.assertEqual(len(request), 2)
            self.assertIn(request[0], (0, 1))
            raw.send_raw(raw_peer.peer_list([("127.0.0.1", listener.port)]))
            with listener.accept(WAIT_LIMIT_S) as dialled:
                dialled.send_handshake(self.info_hash, b"-XX0000-" + os.urandom(12))
                _, their_hash, their_id = dialled.read_handshake()
                self.assertEqual((their_hash, their_id), (self.info_hash, kernel_id))
                out = self.wait_record(task, lambda r: r.port == listener.port)
                self.assertEqual(out.outgoing, 1)

                raw.send_raw(raw_peer.peer_request(False, 50))
                entries = raw_peer.parse_peer_list(raw.read_until(raw_peer.PEER_LIST))
                self.assertEqual(entries, [("127.0.0.1", listener.port)])


class WithAria2(PeerWireCase):
    def test_task_dials_an_aria2_seeder(self):
        with Aria2Peer(self.torrent, self.seed_dir, log_dir=self.host.root) as aria:
            aria.wait_seeding()
            task = self.empty_task("aria-leech")
            self.host.add_source(task, "127.0.0.1", aria.listen_port)
            record = self.wait_record(
                task, lambda r: r.port == aria.listen_port and r.have_bytes != 0)
            self.assertEqual(record.have_bytes, self.view["total_size"])
            self.assertEqual(record.outgoing, 1)
            self.assertTrue(bytes(record.peer_id).startswith(b"A2-"), bytes(record.peer_id))
            self.assertNotEqual(record.client, b"")
            aria.wait_peer(lambda p: p["pid"].startswith(b"*QLN065-"))

    def test_aria2_dials_in_to_a_tracker_given_address(self):
        """aria2c only dials what a tracker hands it: a tracker naming the kernel's listen
        port makes it connect in through the context. The task is paused so that aria2 stays a
        leecher (and the connection stays) while the test looks."""
        task = self.seeding_task()
        self.host.pause(task)
        with Tracker(self.host.listen_port) as tracker, \
                Aria2Peer(self.torrent, self.folder("aria-in"), seed=False,
                          log_dir=self.host.root,
                          extra_args=["--bt-tracker=" + tracker.url] + SLOW_ARIA2) as aria:
            try:
                record = self.wait_record(
                    task, lambda r: r.outgoing == 0 and bytes(r.peer_id).startswith(b"A2-"))
            except TimeoutError as e:
                raise AssertionError("%s\ntracker announces: %d\naria2 log:\n%s"
                                     % (e, tracker.announces, aria.log_text()[-4000:]))
            self.assertEqual(record.ip_text, "127.0.0.1")
            self.assertNotEqual(record.client, b"")
            self.assertGreater(tracker.announces, 0)
            aria.wait_peer(lambda p: len(p["pieces"]) == self.pieces and all(p["pieces"]))


if __name__ == "__main__":
    unittest.main()
