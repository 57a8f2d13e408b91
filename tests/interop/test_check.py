"""Checking data made for a libtorrent-made torrent, through pellago check and through the
Downloader and Stat families in only-check mode."""
import ctypes
import os
import shutil
import subprocess
import time
import unittest

import fixtures
import velkor

PIECE = 16384


def pellago_check(torrent, folder):
    return subprocess.run([velkor.PELLAGO, "check", torrent, folder], capture_output=True,
                          text=True)


class CheckFindsWhatIsPresent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = fixtures.temp_dir()
        os.environ["VELKOR_LOG_DIR"] = os.path.join(cls.tmp.name, "logs")
        cls.lib = velkor.load_kernel()
        velkor.declare_downloader(cls.lib)
        cls.source = os.path.join(cls.tmp.name, "src")
        cls.layout = fixtures.make_tree(os.path.join(cls.source, "tree"))
        cls.torrent = fixtures.libtorrent_torrent(
            os.path.join(cls.source, "tree"), os.path.join(cls.tmp.name, "tree.torrent"), PIECE)
        cls.view = fixtures.libtorrent_view(cls.torrent)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def copy_of_data(self, name):
        folder = os.path.join(self.tmp.name, name)
        shutil.copytree(self.source, folder)
        return folder

    def kernel_check(self, folder):
        """Only-check through the C interface: final state, piece percents, checked count."""
        lib = self.lib
        handle = lib.VLK_Downloader_Open()
        try:
            ok = lib.VLK_Downloader_Init(handle, self.torrent.encode(), None, 0, 1,
                                         os.path.join(folder, "tree").encode(), None, None, None,
                                         None, 0)
            self.assertEqual(ok, 1)
            self.assertTrue(lib.VLK_Downloader_Execute(handle))
            deadline = time.time() + 60
            while lib.VLK_Downloader_GetState(handle) not in (5, 6) and time.time() < deadline:
                time.sleep(0.02)
            state = lib.VLK_Downloader_GetState(handle)
            pieces = (ctypes.c_uint8 * self.view["piece_count"])()
            lib.VLK_Stat_GetPieceState(handle, pieces)
            checked = lib.VLK_Stat_GetCheckPieceCount(handle)
            have = lib.VLK_Stat_GetTotalFileHaveSize(handle)
            return state, list(pieces), checked, have
        finally:
            lib.VLK_Downloader_Close(handle)

    def test_complete_data(self):
        folder = self.copy_of_data("complete")
        result = pellago_check(self.torrent, folder)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        n = self.view["piece_count"]
        self.assertIn("pieces complete: %d of %d" % (n, n), result.stdout)
        self.assertIn("(100.00%)", result.stdout)
        state, pieces, checked, have = self.kernel_check(folder)
        self.assertEqual(state, 5)
        self.assertEqual(pieces, [100] * n)
        self.assertEqual(checked, n)
        self.assertEqual(have, self.view["total_size"])

    def test_one_flipped_byte_loses_exactly_its_piece(self):
        folder = self.copy_of_data("flipped")
        # alpha.bin is the first file: byte 40000 lies in piece 2.
        path = os.path.join(folder, "tree", "alpha.bin")
        with open(path, "r+b") as f:
            f.seek(40000)
            byte = f.read(1)
            f.seek(40000)
            f.write(bytes([byte[0] ^ 0xFF]))
        result = pellago_check(self.torrent, folder)
        n = self.view["piece_count"]
        self.assertEqual(result.returncode, 1)
        self.assertIn("pieces complete: %d of %d" % (n - 1, n), result.stdout)
        state, pieces, _, _ = self.kernel_check(folder)
        self.assertEqual(state, 5)
        self.assertEqual([i for i, p in enumerate(pieces) if p != 100], [40000 // PIECE])

    def test_absent_files_count_every_piece_and_find_nothing(self):
        folder = os.path.join(self.tmp.name, "absent")
        os.mkdir(folder)
        result = pellago_check(self.torrent, folder)
        n = self.view["piece_count"]
        self.assertEqual(result.returncode, 1)
        self.assertIn("pieces complete: 0 of %d" % n, result.stdout)
        empty = os.path.join(self.tmp.name, "absent2")
        os.mkdir(empty)
        state, pieces, checked, have = self.kernel_check(empty)
        self.assertEqual((state, checked, have), (5, n, 0))
        self.assertEqual(pieces, [0] * n)


if __name__ == "__main__":
    unittest.main()
