"""Torrents made by python3-libtorrent and mktorrent read through the kernel's Torrent family
report what libtorrent reports: info hash, name, sizes, pieces, files and trackers."""
import os
import subprocess
import unittest

import fixtures
import velkor


class TorrentInfoMatchesLibtorrent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = velkor.load_kernel()
        cls.tmp = fixtures.temp_dir()
        root = cls.tmp.name
        single = os.path.join(root, "single.bin")
        fixtures.write_random(single, 1_000_003, 42)  # piece size does not divide the length
        tree = os.path.join(root, "tree")
        fixtures.make_tree(tree)
        cls.cases = {
            "libtorrent single": fixtures.libtorrent_torrent(
                single, os.path.join(root, "lt-single.torrent"), 32768),
            "libtorrent multi": fixtures.libtorrent_torrent(
                tree, os.path.join(root, "lt-multi.torrent"), 16384),
            "mktorrent single": fixtures.mktorrent_torrent(
                single, os.path.join(root, "mk-single.torrent"), 15),
            "mktorrent multi": fixtures.mktorrent_torrent(
                tree, os.path.join(root, "mk-multi.torrent"), 15),
            "over 4 GiB entry": fixtures.huge_file_torrent(os.path.join(root, "huge.torrent")),
            # libtorrent's default: hybrid v1+v2, read as v1 with the pad files listed.
            "libtorrent hybrid single": fixtures.libtorrent_hybrid_torrent(
                single, os.path.join(root, "hybrid-single.torrent")),
            "libtorrent hybrid multi": fixtures.libtorrent_hybrid_torrent(
                tree, os.path.join(root, "hybrid-multi.torrent")),
        }

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_getter_matches(self):
        for label, path in self.cases.items():
            with self.subTest(label):
                ours = velkor.KernelTorrent(self.lib, path)
                theirs = fixtures.libtorrent_view(path)
                self.assertEqual(ours.info_hash, theirs["info_hash"])
                self.assertEqual(ours.hex_info_hash,
                                 "".join("%%%02X" % b for b in theirs["info_hash"]))
                for key in ("name", "total_size", "piece_size", "piece_count", "files",
                            "is_file", "comment", "creation_date", "piece_hashes"):
                    self.assertEqual(getattr(ours, key), theirs[key], key)
                self.assertEqual(ours.files_count, len(theirs["files"]))
                self.assertEqual(ours.announce, fixtures.TRACKER)
                # libtorrent lists the main announce as the only tracker when there is no
                # announce-list; the kernel keeps the two apart.
                ours_trackers = [u for tier in ours.tiers for u in tier] or [ours.announce]
                self.assertEqual(ours_trackers, [u for tier in theirs["tiers"] for u in tier])

    def test_large_entry_keeps_full_length(self):
        ours = velkor.KernelTorrent(self.lib, self.cases["over 4 GiB entry"])
        self.assertEqual(ours.files[0], ("big.iso", 5_000_000_000))
        self.assertEqual(ours.total_size, 5_000_012_345)
        self.assertEqual(ours.piece_count, (5_000_012_345 + (4 << 20) - 1) // (4 << 20))

    def test_hybrid_multi_file_lists_pad_files(self):
        ours = velkor.KernelTorrent(self.lib, self.cases["libtorrent hybrid multi"])
        pads = [path for path, _ in ours.files if path.startswith(".pad/")]
        self.assertTrue(pads)
        self.assertEqual(ours.total_size, sum(length for _, length in ours.files))

    def test_v2_only_torrent_is_refused(self):
        fs = fixtures.lt.file_storage()
        fixtures.lt.add_files(fs, os.path.join(self.tmp.name, "single.bin"))
        t = fixtures.lt.create_torrent(fs, 0, flags=fixtures.lt.create_torrent.v2_only)
        t.add_tracker(fixtures.TRACKER, 0)
        fixtures.lt.set_piece_hashes(t, self.tmp.name)
        path = os.path.join(self.tmp.name, "v2-only.torrent")
        with open(path, "wb") as f:
            f.write(fixtures.lt.bencode(t.generate()))
        self.assertFalse(self.lib.VLK_Torrent_Open(path.encode(), 0, None))
        result = subprocess.run([velkor.PELLAGO, "info", path], capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("bad metainfo - bad piece key!", result.stderr)

    def test_not_a_torrent_is_refused(self):
        path = os.path.join(self.tmp.name, "garbage.torrent")
        with open(path, "wb") as f:
            f.write(b"d4:spam")
        self.assertFalse(self.lib.VLK_Torrent_Open(path.encode(), 0, None))
        self.assertFalse(self.lib.VLK_Torrent_Open(b"/nonexistent/x.torrent", 0, None))
        self.assertEqual(self.lib.VLK_Torrent_IsCipherTorrent(path.encode()), 0)


class PellagoInfo(unittest.TestCase):
    def setUp(self):
        self.tmp = fixtures.temp_dir()

    def tearDown(self):
        self.tmp.cleanup()

    def run_info(self, path):
        return subprocess.run([velkor.PELLAGO, "info", path], capture_output=True, text=True)

    def test_prints_name_size_pieces_hash_files_and_trackers(self):
        tree = os.path.join(self.tmp.name, "tree")
        fixtures.make_tree(tree)
        path = fixtures.libtorrent_torrent(tree, os.path.join(self.tmp.name, "t.torrent"), 16384)
        view = fixtures.libtorrent_view(path)
        result = self.run_info(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout
        self.assertIn("tree", out)
        self.assertIn(view["info_hash"].hex(), out.lower())
        self.assertIn(str(view["total_size"]), out)
        self.assertIn("16384", out)
        self.assertIn(str(view["piece_count"]), out)
        self.assertIn("sub/deeper/gamma.dat", out)
        self.assertIn(fixtures.TRACKER, out)
        self.assertIn(fixtures.BACKUP_TRACKER, out)

    def test_hybrid_torrents_print_the_v1_hash_and_files(self):
        single = os.path.join(self.tmp.name, "single.bin")
        fixtures.write_random(single, 300_001, 3)
        tree = os.path.join(self.tmp.name, "tree")
        fixtures.make_tree(tree)
        for label, source, listed in (("single", single, "single.bin"),
                                      ("multi", tree, "sub/deeper/gamma.dat")):
            with self.subTest(label):
                path = fixtures.libtorrent_hybrid_torrent(
                    source, os.path.join(self.tmp.name, label + ".torrent"))
                view = fixtures.libtorrent_view(path)
                result = self.run_info(path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(view["info_hash"].hex(), result.stdout.lower())
                self.assertIn(str(view["total_size"]), result.stdout)
                self.assertIn(listed, result.stdout)

    def test_bad_torrent_gives_parser_message_and_nonzero_exit(self):
        cases = [
            (b"i42e", "bad metainfo - not a dictionary!"),
            (b"d8:announce3:a b4:infod6:lengthi1e4:name1:a12:piece lengthi1e6:pieces20:"
             + b"x" * 20 + b"ee", "bad metainfo - bad announce!"),
            (b"not bencode", "Failed to decode torrent content!"),
        ]
        for content, message in cases:
            with self.subTest(message):
                path = os.path.join(self.tmp.name, "bad.torrent")
                with open(path, "wb") as f:
                    f.write(content)
                result = self.run_info(path)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1)


if __name__ == "__main__":
    unittest.main()
