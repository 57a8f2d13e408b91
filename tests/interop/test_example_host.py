"""The example hosts built against the installed tree (by the install test, with pkg-config and
through find_package): single_download fetches a torrent from a python3-libtorrent seeder on
127.0.0.1 through libPellagoDownloader's single-download interface, with its own install folder,
and torrent_info reads a torrent through libVelkorAPI.

PELLAGO_EXAMPLES names the install test's folder (set by ctest)."""
import filecmp
import os
import subprocess
import unittest

import fixtures
from peers import WAIT_LIMIT_S, LibtorrentPeer, free_port

_BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
EXAMPLES = os.environ.get("PELLAGO_EXAMPLES", os.path.join(_BUILD, "install-test"))
BUILDS = ("pkg-config", "cmake")


def example(build, name):
    return os.path.join(EXAMPLES, build, name)


def run(argv, env=None):
    return subprocess.run(argv, capture_output=True, text=True, timeout=4 * WAIT_LIMIT_S,
                          env=env)


class ExampleHosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = fixtures.temp_dir()
        root = cls.tmp.name
        cls.seed_dir = os.path.join(root, "seed")
        cls.source = os.path.join(cls.seed_dir, "album")
        cls.layout = fixtures.make_tree(cls.source)
        cls.torrent = fixtures.libtorrent_torrent(cls.source, os.path.join(root, "album.torrent"),
                                                  32768)
        cls.view = fixtures.libtorrent_view(cls.torrent)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def host_env(self, home):
        return dict(os.environ, PELLAGO_HOME=home)

    def test_single_download_from_libtorrent_seeder(self):
        root = self.tmp.name
        dest = fixtures.empty_folder(os.path.join(root, "dest"))
        home = fixtures.empty_folder(os.path.join(root, "home"))
        ini = os.path.join(root, "host.ini")
        with LibtorrentPeer(self.torrent, self.seed_dir) as seeder:
            seeder.wait_seeding()
            result = run([example("pkg-config", "single_download"), self.torrent, dest, ini,
                          "--peer", "127.0.0.1:%d" % seeder.listen_port,
                          "--port", str(free_port(1025, 32767)), "--bind", "127.0.0.1",
                          "--timeout", str(2 * WAIT_LIMIT_S)], self.host_env(home))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("complete: " + dest, result.stdout)
        for rel in self.layout:
            with self.subTest(file=rel):
                got = os.path.join(dest, "album", rel)
                self.assertTrue(filecmp.cmp(os.path.join(self.source, rel), got, shallow=False))
        # The wrapper wrote its kernel and default configuration into the host's install folder.
        self.assertTrue(os.path.isfile(os.path.join(home, "PellagoUtil.so")))
        self.assertTrue(os.path.isfile(os.path.join(home, "config.ini")))

    def test_single_download_failures(self):
        root = self.tmp.name
        home = fixtures.empty_folder(os.path.join(root, "home-failures"))
        dest = os.path.join(root, "dest-failures")
        ini = os.path.join(root, "failures.ini")
        rows = [
            ([os.path.join(root, "missing.torrent"), dest, ini, "--timeout", "5"], 1),
            ([self.torrent, dest], 2),
            ([self.torrent, dest, ini, "--peer", "127.0.0.1"], 2),
            ([self.torrent, dest, ini, "--port", "70000"], 2),
        ]
        for build in BUILDS:
            for args, expected in rows:
                with self.subTest(build=build, args=" ".join(args)):
                    result = run([example(build, "single_download")] + args, self.host_env(home))
                    self.assertEqual(result.returncode, expected, result.stderr)
                    self.assertIn("single_download", result.stderr)

    def test_torrent_info_matches_libtorrent(self):
        view = self.view
        expected = ["name: " + view["name"], "info hash: " + view["info_hash"].hex(),
                    "size: %d" % view["total_size"],
                    "pieces: %d of %d bytes" % (view["piece_count"], view["piece_size"])]
        expected += ["file: %d %s" % (size, rel) for rel, size in view["files"]]
        for build in BUILDS:
            with self.subTest(build=build):
                result = run([example(build, "torrent_info"), self.torrent])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines(), expected)
        missing = run([example("cmake", "torrent_info"), os.path.join(self.tmp.name, "none")])
        self.assertEqual(missing.returncode, 1)


if __name__ == "__main__":
    unittest.main()
