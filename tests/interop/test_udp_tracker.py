"""The UDP tracker client against opentracker on 127.0.0.1: in a swarm of 250 peers its answer
to a UDP announce is the full 200-peer datagram (1,220 bytes), and the short answer for a torrent
the tracker does not serve fails that announce at once."""
import os
import re
import unittest
import urllib.parse
import urllib.request

import fixtures
import velkor
from kernel_host import KernelHost, info_hash_of
from peers import OpenTracker, wait_until

KIB = 1024
SWARM = 250
# opentracker's largest UDP peer list.
UDP_PEERS = 200
OK_STATUS = re.compile(r"^Ok, Add (\d+) peers into peers queue$")
# The swarm's peers sit on ports below 1024, which the kernel never dials: nothing on this
# machine is called by the test.
FIRST_PORT = 100


def announce_swarm(tracker, info_hash, count):
    """count peers of their own (peer id, port) join the torrent over HTTP."""
    for n in range(count):
        query = urllib.parse.urlencode({
            "info_hash": info_hash, "peer_id": b"-FK0001-%012d" % n, "port": FIRST_PORT + n,
            "uploaded": 0, "downloaded": 0, "left": 1000, "event": "started", "compact": 1},
            quote_via=urllib.parse.quote)  # "%20", not "+", which opentracker keeps as it is
        with urllib.request.urlopen(tracker.http_url + "?" + query, timeout=10) as answer:
            answer.read()


class UdpTrackerAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = KernelHost()
        cls.source = os.path.join(cls.host.root, "data", "payload.bin")
        fixtures.write_random(cls.source, 256 * KIB + 17, 11)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def torrent_for(self, name, url):
        path = os.path.join(self.host.root, name + ".torrent")
        fixtures.libtorrent_torrent(self.source, path, 16 * KIB, tiers=[[url]])
        return path

    def first_answer(self, torrent, name):
        """The announce row of a task of torrent once its first announce was answered."""
        dest = os.path.join(fixtures.empty_folder(os.path.join(self.host.root, name)),
                            "payload.bin")
        task = self.host.add_task(torrent, dest)
        self.addCleanup(lambda: task.handle and self.host.remove_task(task))
        return wait_until(lambda: next((row for row in velkor.announce_rows(self.host.lib,
                                                                            task.handle)
                                        if row.attempts >= 1), None),
                          what="first UDP announce answered")

    def test_a_large_swarm_gives_the_whole_peer_list(self):
        info_hash = info_hash_of(self.torrent_for("probe", "http://127.0.0.1:1/announce"))
        tracker = OpenTracker([info_hash], self.host.root)
        self.addCleanup(tracker.close)
        # Announced again until the tracker counts them all: it may still be reading its
        # whitelist when the first announces come.
        wait_until(lambda: announce_swarm(tracker, info_hash, SWARM) or
                   tracker.scrape(info_hash)["incomplete"] == SWARM, what="swarm announced")

        row = self.first_answer(self.torrent_for("swarm", tracker.udp_url), "swarm")
        status = row.status.decode()
        match = OK_STATUS.match(status)
        self.assertTrue(match, status)
        self.assertEqual(int(match.group(1)), UDP_PEERS)
        self.assertEqual(row.failures, 0)

    def test_an_unserved_torrent_is_bad_data_not_a_time_out(self):
        # The tracker serves another torrent only, and answers this one's announce with its
        # 8-byte head alone: the answer (our transaction id), not a datagram to wait past.
        tracker = OpenTracker([bytes(20)], self.host.root)
        self.addCleanup(tracker.close)
        row = self.first_answer(self.torrent_for("unserved", tracker.udp_url), "unserved")
        self.assertEqual(row.status.decode(), "-1:Bad data from tracker!")
        self.assertEqual(row.failures, 1)


if __name__ == "__main__":
    unittest.main()
