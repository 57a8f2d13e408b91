"""Trackers as the only source of peers: opentracker on 127.0.0.1 over HTTP and over UDP. A kernel
task finds a python3-libtorrent seeder through it and completes; the announce table shows the
tracker's answer; "completed" goes out once and "stopped" when the task closes; a swarm of the
kernel, python3-libtorrent, aria2c and transmission-cli finds itself through the tracker alone;
pellago download needs nothing but the torrent and a folder."""
import os
import re
import shutil
import unittest

import fixtures
import velkor
from kernel_host import KernelHost, info_hash_of
from peers import (Aria2Peer, LibtorrentPeer, OpenTracker, free_udp_port, wait_seed_announced,
                   wait_until)
from test_download import Pellago
from test_transfer import TransmissionPeer

KIB = 1024
OK_STATUS = re.compile(r"^Ok, Add (\d+) peers into peers queue$")


class TrackerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = KernelHost()
        cls.source = os.path.join(cls.host.root, "data", "payload.bin")
        fixtures.write_random(cls.source, (3 << 20) + 4321, 7)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def torrent_for(self, name, url):
        """A torrent of the data announcing to url alone."""
        path = os.path.join(self.host.root, name + ".torrent")
        fixtures.libtorrent_torrent(self.source, path, 64 * KIB, tiers=[[url]])
        return path

    def folder(self, name):
        return fixtures.empty_folder(os.path.join(self.host.root, name))

    def seeded_swarm(self, name, kind):
        """opentracker for a torrent of the data announcing to it over kind ("http" or "udp"),
        and a libtorrent seeder the tracker already knows: (tracker, url, torrent, info hash).
        The info hash does not depend on the announce URL, so the tracker is started for the
        torrent before the torrent names it."""
        info_hash = info_hash_of(self.torrent_for(name, "http://127.0.0.1:1/announce"))
        tracker = OpenTracker([info_hash], self.host.root)
        self.addCleanup(tracker.close)
        url = tracker.http_url if kind == "http" else tracker.udp_url
        torrent = self.torrent_for(name, url)
        seed = self.seeder(torrent)
        wait_seed_announced(tracker, info_hash, seed)
        return tracker, url, torrent, info_hash

    def seeder(self, torrent):
        seed = LibtorrentPeer(torrent, os.path.dirname(self.source))
        self.addCleanup(seed.close)
        seed.wait_seeding()
        return seed

    def announce_rows(self, task):
        return velkor.announce_rows(self.host.lib, task.handle)

    def same_data(self, path):
        with open(path, "rb") as got, open(self.source, "rb") as want:
            return got.read() == want.read()


class OnlyTrackerSource(TrackerCase):
    def run_case(self, kind):
        tracker, url, torrent, info_hash = self.seeded_swarm("only-" + kind, kind)

        dest = os.path.join(self.folder("leech-" + kind), "payload.bin")
        task = self.host.add_task(torrent, dest)
        self.addCleanup(lambda: task.handle and self.host.remove_task(task))
        wait_until(lambda: self.host.lib.VLK_Downloader_IsFinished(task.handle) == 1,
                   what="download through the tracker")
        self.assertTrue(self.same_data(dest))

        rows = self.announce_rows(task)
        self.assertEqual(len(rows), 1)
        row = rows[0]
        self.assertEqual(row.url.decode(), url)
        self.assertEqual(row.in_use, 1)
        match = OK_STATUS.match(row.status.decode())
        self.assertTrue(match, row.status)
        self.assertGreaterEqual(int(match.group(1)), 1)
        self.assertEqual(row.failures, 0)

        # "completed" once: the tracker counts it, and a re-announce carries no event.
        wait_until(lambda: tracker.scrape(info_hash)["downloaded"] == 1, what="completed sent")
        attempts = row.attempts
        self.host.lib.VLK_Downloader_ReannounceAll(task.handle)
        wait_until(lambda: self.announce_rows(task)[0].attempts > attempts,
                   what="re-announce answered")
        self.assertEqual(tracker.scrape(info_hash)["downloaded"], 1)
        self.assertEqual(tracker.scrape(info_hash)["complete"], 2)

        # Closing the task tells the tracker it left.
        self.host.remove_task(task)
        task.handle = None
        wait_until(lambda: tracker.scrape(info_hash)["complete"] == 1, what="stopped sent")

    def test_http(self):
        self.run_case("http")

    def test_udp(self):
        self.run_case("udp")


class SwarmThroughTracker(TrackerCase):
    """A libtorrent seeder and leechers of every kind that learn of each other only from the
    tracker; everyone ends with the same bytes."""

    def run_case(self, kind):
        tracker, url, torrent, info_hash = self.seeded_swarm("swarm-" + kind, kind)

        dest = os.path.join(self.folder("swarm-kernel-" + kind), "payload.bin")
        task = self.host.add_task(torrent, dest)
        self.addCleanup(lambda: task.handle and self.host.remove_task(task))
        aria_dir = self.folder("swarm-aria-" + kind)
        # aria2 sends UDP announces from its DHT socket: the DHT is on (with no node to ask)
        # for a UDP tracker.
        extra = () if kind == "http" else ("--enable-dht=true",
                                           "--dht-listen-port=%d" % free_udp_port())
        aria = Aria2Peer(torrent, aria_dir, seed=False, log_dir=self.host.root, trackers=True,
                         extra_args=extra)
        self.addCleanup(aria.close)
        leechers = [aria]
        tr_dir = None
        if shutil.which("transmission-cli"):
            tr_dir = self.folder("swarm-tr-" + kind)
            transmission = TransmissionPeer(torrent, tr_dir, self.host.root)
            self.addCleanup(transmission.close)
            leechers.append(transmission)

        wait_until(lambda: self.host.lib.VLK_Downloader_IsFinished(task.handle) == 1,
                   what="kernel download in the swarm")
        aria.wait_finished()
        if tr_dir:
            leechers[1].wait_seeding()
        self.assertTrue(self.same_data(dest))
        self.assertTrue(self.same_data(os.path.join(aria_dir, "payload.bin")))
        if tr_dir:
            self.assertTrue(self.same_data(os.path.join(tr_dir, "payload.bin")))

    def test_http(self):
        self.run_case("http")

    def test_udp(self):
        self.run_case("udp")


class PellagoWithTrackers(TrackerCase):
    def test_download_finds_its_peers_through_the_torrents_tracker(self):
        tracker, url, torrent, info_hash = self.seeded_swarm("pellago", "http")

        folder = self.folder("pellago-dl")
        run = Pellago("download", torrent, folder, "--verbose", log_dir=self.host.root)
        self.addCleanup(run.close)
        self.assertEqual(run.wait_exit(), 0, run.output())
        self.assertTrue(self.same_data(os.path.join(folder, "payload.bin")))
        self.assertRegex(run.output(), "tracker %s: Ok, Add [1-9][0-9]* peers into peers queue"
                         % re.escape(tracker.http_url))


if __name__ == "__main__":
    unittest.main()
