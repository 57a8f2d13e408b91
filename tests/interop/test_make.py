"""Torrents made by the kernel (through pellago make) are accepted by python3-libtorrent, which
finds the data complete, and have the info hash the kernel reports after reopening."""
import hashlib
import os
import select
import signal
import subprocess
import unittest

import fixtures
import velkor


def pellago(*args):
    return subprocess.run([velkor.PELLAGO] + list(args), capture_output=True, text=True)


class MadeTorrentsInteroperate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = velkor.load_kernel()

    def setUp(self):
        self.tmp = fixtures.temp_dir()
        self.root = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def make(self, source, name, *extra):
        out = os.path.join(self.root, name)
        result = pellago("make", source, "-o", out, "-t", fixtures.TRACKER,
                         "--tier", fixtures.BACKUP_TRACKER + ",http://127.0.0.1:6971/a", *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return out

    def test_libtorrent_accepts_and_checks_complete(self):
        single = os.path.join(self.root, "single.bin")
        fixtures.write_random(single, 3_000_017, 7)
        tree = os.path.join(self.root, "tree")
        fixtures.make_tree(tree)
        cases = [("single file", single, ["--piece-size", "32768"]),
                 ("folder tree", tree, ["--piece-size", "16384", "--comment", "kernel made"]),
                 ("automatic piece size", single, [])]
        for label, source, extra in cases:
            with self.subTest(label):
                path = self.make(source, label.replace(" ", "-") + ".torrent", *extra)
                have, total = fixtures.libtorrent_check(path, self.root)
                self.assertEqual(have, total)
                ours = velkor.KernelTorrent(self.lib, path)
                theirs = fixtures.libtorrent_view(path)
                self.assertEqual(ours.info_hash, theirs["info_hash"])
                self.assertEqual(ours.files, theirs["files"])
                self.assertEqual(theirs["tiers"][0], [fixtures.TRACKER])

    def test_sparse_file_hashes_right_across_4_gib(self):
        path = os.path.join(self.root, "sparse.img")
        size = 5 << 30
        with open(path, "wb") as f:
            f.truncate(size)
            for offset in ((4 << 30) - 3, 1 << 20, size - 1):
                f.seek(offset)
                f.write(b"\x5a\xa5\x01"[:size - offset])
        torrent = self.make(path, "sparse.torrent", "--piece-size", str(4 << 20))
        ours = velkor.KernelTorrent(self.lib, torrent)
        self.assertEqual(ours.total_size, os.path.getsize(path))
        expected = bytearray()
        with open(path, "rb") as f:
            while True:
                piece = f.read(4 << 20)
                if not piece:
                    break
                expected += hashlib.sha1(piece).digest()
        self.assertEqual(ours.piece_hashes, bytes(expected))

    def test_ctrl_c_stops_and_writes_nothing(self):
        path = os.path.join(self.root, "big.img")
        with open(path, "wb") as f:
            f.truncate(64 << 30)  # far more than can be hashed before the signal
        out = os.path.join(self.root, "big.torrent")
        proc = subprocess.Popen([velkor.PELLAGO, "make", path, "-o", out, "-t", fixtures.TRACKER],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The first progress line comes once the Ctrl-C handler is in place; 60 s is a hang
        # guard only.
        ready, _, _ = select.select([proc.stderr], [], [], 60)
        self.assertTrue(ready, "no progress line")
        first = proc.stderr.readline()
        self.assertTrue(first.startswith("hashing"), first)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        err = first + err
        self.assertEqual(proc.returncode, 130, err)
        self.assertIn("stopped", err)
        self.assertEqual([n for n in os.listdir(self.root) if n != "big.img"], [])

    def test_protected_round_trip(self):
        tree = os.path.join(self.root, "tree")
        fixtures.make_tree(tree)
        plain = self.make(tree, "plain.torrent", "--piece-size", "16384")
        secret = self.make(tree, "secret.torrent", "--piece-size", "16384", "--passphrase", "P")
        self.assertEqual(self.lib.VLK_Torrent_IsCipherTorrent(secret.encode()), 1)
        self.assertEqual(self.lib.VLK_Torrent_IsCipherTorrent(plain.encode()), 0)
        self.assertEqual(velkor.KernelTorrent(self.lib, secret, passphrase="P").info_hash,
                         velkor.KernelTorrent(self.lib, plain).info_hash)
        for passphrase in (None, "wrong"):
            with self.subTest(passphrase=passphrase):
                with self.assertRaises(ValueError):
                    velkor.KernelTorrent(self.lib, secret, passphrase=passphrase)
        info = pellago("info", secret, "--passphrase", "P")
        self.assertEqual(info.returncode, 0, info.stderr)
        # The same passphrase read from a file, as it is kept out of process listings.
        secret_file = os.path.join(self.root, "passphrase.txt")
        with open(secret_file, "w") as f:
            f.write("P\n")
        from_file = self.make(tree, "from-file.torrent", "--piece-size", "16384",
                              "--passphrase-file", secret_file)
        self.assertEqual(velkor.KernelTorrent(self.lib, from_file, passphrase="P").info_hash,
                         velkor.KernelTorrent(self.lib, plain).info_hash)
        refused = pellago("info", secret)
        self.assertIn("Failed to decode torrent content!", refused.stderr)

    def test_bad_input_is_a_clear_error_and_writes_nothing(self):
        empty = os.path.join(self.root, "empty-dir")
        os.mkdir(empty)
        data = os.path.join(self.root, "data.bin")
        fixtures.write_random(data, 1000, 1)
        backslash = os.path.join(self.root, "back\\slash.bin")
        fixtures.write_random(backslash, 1000, 2)
        # One piece more than a torrent file can carry digests for; sparse, refused unhashed.
        too_many = os.path.join(self.root, "too-many.img")
        with open(too_many, "wb") as f:
            f.truncate(104_858 * 16384)
        cases = [
            ("missing source", os.path.join(self.root, "nope"), os.path.join(self.root, "a.t"),
             []),
            ("empty folder", empty, os.path.join(self.root, "b.t"), []),
            ("output folder missing", data, os.path.join(self.root, "no/such/dir/c.t"), []),
            ("name holding a backslash", backslash, os.path.join(self.root, "d.t"), []),
            ("104,858 pieces", too_many, os.path.join(self.root, "e.t"),
             ["--piece-size", "16384"]),
        ]
        for label, source, out, extra in cases:
            with self.subTest(label):
                result = pellago("make", source, "-o", out, "-t", fixtures.TRACKER, *extra)
                self.assertNotEqual(result.returncode, 0)
                errors = [line for line in result.stderr.splitlines()
                          if not line.startswith("hashing")]
                self.assertEqual(len(errors), 1, result.stderr)
                self.assertFalse(os.path.exists(out))
        self.assertEqual(sorted(os.listdir(self.root)),
                         ["back\\slash.bin", "data.bin", "empty-dir", "too-many.img"])

    def test_most_pieces_a_torrent_file_carries(self):
        path = os.path.join(self.root, "sparse.img")
        with open(path, "wb") as f:
            f.truncate(104_857 * 16384)
        torrent = self.make(path, "most.torrent", "--piece-size", "16384")
        self.assertEqual(velkor.KernelTorrent(self.lib, torrent).piece_count, 104_857)
        self.assertEqual(fixtures.libtorrent_view(torrent)["piece_count"], 104_857)


if __name__ == "__main__":
    unittest.main()
