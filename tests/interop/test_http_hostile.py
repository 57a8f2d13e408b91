"""Hostile HTTP trackers against pellago download. A tracker that trickles its answer (one header
byte a second, for ever) shares a tier with a good opentracker: the announce to it ends by the
HTTP client's overall deadline however the bytes keep coming, the tier moves on, and the
download completes through the good tracker."""
import os
import re
import socket
import threading
import unittest

import fixtures
from kernel_host import info_hash_of
from peers import LibtorrentPeer, OpenTracker, wait_seed_announced
from test_download import Pellago

KIB = 1024


class TricklingTracker:
    """An HTTP server on 127.0.0.1 that reads each request and then sends a header that never
    ends, one byte a second, until the client goes away or close() is called. connections
    counts the requests it got; ended counts the connections the client closed."""

    PACE_S = 1.0

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.url = "http://127.0.0.1:%d/announce" % self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.connections = 0
        self.ended = 0
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._trickle, args=(connection,), daemon=True).start()

    def _trickle(self, connection):
        with connection:
            request = b""
            while b"\r\n\r\n" not in request and len(request) < 65536:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                request += chunk
            with self.lock:
                self.connections += 1
            header = b"HTTP/1.0 200 OK\r\nX-Slow: "
            sent = 0
            # The pace of the trickle (the server's behaviour, not a wait for a state); the
            # stop event cuts it short.
            while not self.stop.wait(self.PACE_S if sent >= len(header) else 0):
                byte = header[sent:sent + 1] or b"a"
                try:
                    connection.sendall(byte)
                except OSError:
                    with self.lock:
                        self.ended += 1
                    return
                sent += 1

    def close(self):
        self.stop.set()
        self.listener.close()


class TricklingTrackerInATier(unittest.TestCase):
    def setUp(self):
        self.tmp = fixtures.temp_dir()
        self.addCleanup(self.tmp.cleanup)
        self.root = self.tmp.name
        self.source = os.path.join(self.root, "data", "payload.bin")
        fixtures.write_random(self.source, (1 << 20) + 777, 23)

    def torrent(self, name, tier):
        path = os.path.join(self.root, name + ".torrent")
        fixtures.libtorrent_torrent(self.source, path, 64 * KIB, tiers=[tier])
        return path

    def test_download_completes_through_the_good_tracker_of_the_tier(self):
        info_hash = info_hash_of(self.torrent("probe", ["http://127.0.0.1:1/announce"]))
        good = OpenTracker([info_hash], self.root)
        self.addCleanup(good.close)
        slow = TricklingTracker()
        self.addCleanup(slow.close)

        seed = LibtorrentPeer(self.torrent("seed", [good.http_url]),
                              os.path.dirname(self.source))
        self.addCleanup(seed.close)
        seed.wait_seeding()
        wait_seed_announced(good, info_hash, seed)

        # One tier: the trickling tracker first, the good one second (the engine may shuffle
        # a tier; either order must complete).
        torrent = self.torrent("download", [slow.url, good.http_url])
        folder = fixtures.empty_folder(os.path.join(self.root, "dl"))
        run = Pellago("download", torrent, folder, "--verbose", log_dir=self.root)
        self.addCleanup(run.close)
        self.assertEqual(run.wait_exit(), 0, run.output())
        with open(os.path.join(folder, "payload.bin"), "rb") as got, \
                open(self.source, "rb") as want:
            self.assertTrue(got.read() == want.read())
        output = run.output()
        self.assertRegex(output, "tracker %s: Ok, Add [1-9][0-9]* peers" % re.escape(good.http_url))
        if slow.connections:
            # The trickling tracker was asked first: its announce ended by the deadline
            # ("110:Connection timed out"), however the bytes kept coming.
            self.assertIn(": 110:", output)


if __name__ == "__main__":
    unittest.main()
