"""pellago download through real proxies on 127.0.0.1: microsocks (SOCKS5, with and without a
user and password), danted (SOCKS4, SOCKS4a) and tinyproxy (HTTP CONNECT). The tracker's
announces always go through the proxy; the connection to the seeder too, unless
--proxy-trackers-only. The proxies connect out from 127.0.0.2, so the tracker and the seeder
see which way each connection came."""
import os
import unittest

import fixtures
from peers import LibtorrentPeer, Tracker, wait_until
from proxies import OUTGOING, Dante, Microsocks, Tinyproxy
from test_download import Pellago

KIB = 1024


class ProxiedDownload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.tmp = tempfile.TemporaryDirectory(prefix="vlk-proxy-")
        cls.root = cls.tmp.name
        cls.source = os.path.join(cls.root, "data", "payload.bin")
        fixtures.write_random(cls.source, 2 << 20, 11)
        # The seeder's copy names no live tracker: only pellago announces to the test's.
        cls.seed_torrent = os.path.join(cls.root, "seed.torrent")
        fixtures.libtorrent_torrent(cls.source, cls.seed_torrent, 64 * KIB,
                                    tiers=[["http://127.0.0.1:1/announce"]])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def download_through(self, name, proxy_url, trackers_only=False):
        seed = LibtorrentPeer(self.seed_torrent, os.path.dirname(self.source))
        self.addCleanup(seed.close)
        seed.wait_seeding()
        # Slow enough that the connection is still there when the test looks at it.
        seed.handle.set_upload_limit(512 * KIB)
        tracker = Tracker(seed.listen_port)
        self.addCleanup(tracker.close)
        torrent = os.path.join(self.root, name + ".torrent")
        fixtures.libtorrent_torrent(self.source, torrent, 64 * KIB, tiers=[[tracker.url]])

        folder = fixtures.empty_folder(os.path.join(self.root, "dl-" + name))
        args = ["download", torrent, folder, "--proxy", proxy_url]
        if trackers_only:
            args.append("--proxy-trackers-only")
        run = Pellago(*args, log_dir=self.root)
        self.addCleanup(run.close)
        peer = wait_until(lambda: next(iter(seed.handle.get_peer_info()), None),
                          what="the download's connection at the seeder")
        self.assertEqual(run.wait_exit(), 0, run.output())
        with open(os.path.join(folder, "payload.bin"), "rb") as got, \
                open(self.source, "rb") as want:
            self.assertTrue(got.read() == want.read())
        self.assertTrue(tracker.clients)
        self.assertEqual(set(tracker.clients), {OUTGOING}, "announces not through the proxy")
        self.assertEqual(peer.ip[0], "127.0.0.1" if trackers_only else OUTGOING)

    def test_socks5(self):
        with Microsocks(self.root) as proxy:
            self.download_through("socks5", proxy.url())

    def test_socks5_with_user_and_password(self):
        with Microsocks(self.root, user="velkor", password="s3cret") as proxy:
            self.download_through("socks5-login", proxy.url())

    def test_socks4_and_socks4a(self):
        with Dante(self.root) as proxy:
            for scheme in ("socks4", "socks4a"):
                with self.subTest(scheme=scheme):
                    self.download_through(scheme, proxy.url(scheme))

    def test_http_connect(self):
        with Tinyproxy(self.root) as proxy:
            self.download_through("http", proxy.url())

    def test_peers_direct_with_proxy_for_trackers_only(self):
        with Microsocks(self.root) as proxy:
            self.download_through("trackers-only", proxy.url(), trackers_only=True)


if __name__ == "__main__":
    unittest.main()
