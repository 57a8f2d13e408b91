"""Checking data made for a libtorrent-made torrent, through pellago check and through the
Downloader and Stat families in only-check mode."""
import ctypes
import hashlib
import os
import shutil
import subprocess
import time
import unittest

import libtorrent as lt

import fixtures
import velkor
from peers import wait_until

PIECE = 16384
# Hang guard for libtorrent transfers on loopback; the tests wait for alerts, not for time.
TRANSFER_LIMIT_S = 120


def pellago_check(torrent, folder):
    return subprocess.run([velkor.PELLAGO, "check", torrent, folder], capture_output=True,
                          text=True)


def libtorrent_pad_torrent(source, out, piece_size, tail_padding):
    """A v1 torrent with pad files (attr "p") laid out as libtorrent lays out hybrid torrents:
    a pad after every file but the last aligns the next one to a piece boundary, and with
    tail_padding one more fills the last piece."""
    fs = lt.file_storage()
    lt.add_files(fs, source)
    flags = lt.create_torrent.v1_only | (lt.create_torrent.canonical_files if tail_padding else
                                         lt.create_torrent.canonical_files_no_tail_padding)
    t = lt.create_torrent(fs, piece_size, flags=flags)
    t.add_tracker(fixtures.TRACKER, 0)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(source)))
    meta = t.generate()
    with open(out, "wb") as f:
        f.write(lt.bencode(meta))
    return [entry for entry in meta[b"info"][b"files"] if b"p" in entry.get(b"attr", b"")]


def wait_for_alert(session, kind, deadline):
    while time.time() < deadline:
        session.wait_for_alert(1000)
        for alert in session.pop_alerts():
            if isinstance(alert, kind):
                return alert
    raise AssertionError("libtorrent posted no %s in time" % kind.__name__)


def libtorrent_download(torrent, seed_save_path, save_path):
    """One libtorrent session seeds the data, another downloads it into save_path over
    127.0.0.1; returns when the download is complete, leaving the folder as libtorrent does."""
    deadline = time.time() + TRANSFER_LIMIT_S
    seed = fixtures.loopback_session()
    leech = fixtures.loopback_session()
    seed.add_torrent({"ti": lt.torrent_info(torrent), "save_path": seed_save_path})
    wait_for_alert(seed, lt.torrent_checked_alert, deadline)
    handle = leech.add_torrent({"ti": lt.torrent_info(torrent), "save_path": save_path})
    handle.connect_peer(("127.0.0.1", seed.listen_port()))
    wait_for_alert(leech, lt.torrent_finished_alert, deadline)
    leech.remove_torrent(handle)
    wait_for_alert(leech, lt.torrent_removed_alert, deadline)


def snapshot(folder):
    """Every name below folder with its kind, size, modification time and a digest of its bytes:
    a file created, renamed, cut, changed or touched (and folders created or emptied) shows as a
    difference."""
    entries = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.stat(path)
            data = None
            if name in files:
                with open(path, "rb") as f:
                    data = hashlib.sha1(f.read()).hexdigest()
            entries[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns,
                                                      data)
    entries["."] = os.stat(folder).st_mtime_ns
    return entries


def write_file(path, data, mode="wb"):
    with open(path, mode) as f:
        f.write(data)


def pieces_touching(view, missing_files):
    """Indexes of the pieces that hold bytes of the named files (relative paths)."""
    pieces = set()
    offset = 0
    for rel, size in view["files"]:
        if rel in missing_files and size:
            pieces.update(range(offset // view["piece_size"],
                                (offset + size - 1) // view["piece_size"] + 1))
        offset += size
    return pieces


def kernel_check(test, lib, torrent, view, folder):
    """Only-check through the C interface: final state, piece percents, checked count."""
    handle = lib.VLK_Downloader_Open()
    try:
        ok = lib.VLK_Downloader_Init(handle, torrent.encode(), None, 0, 1,
                                     os.path.join(folder, view["name"]).encode(), None, None, None,
                                     None, 0)
        test.assertEqual(ok, 1)
        test.assertTrue(lib.VLK_Downloader_Execute(handle))
        wait_until(lambda: lib.VLK_Downloader_GetState(handle) in (5, 6), 60, "end of the check",
                   interval=0.02)
        state = lib.VLK_Downloader_GetState(handle)
        pieces = (ctypes.c_uint8 * view["piece_count"])()
        lib.VLK_Stat_GetPieceState(handle, pieces)
        checked = lib.VLK_Stat_GetCheckPieceCount(handle)
        have = lib.VLK_Stat_GetTotalFileHaveSize(handle)
        return state, list(pieces), checked, have
    finally:
        lib.VLK_Downloader_Close(handle)


class KernelCheckCase(unittest.TestCase):
    """A temporary folder with the kernel's logs and a source tree, and the kernel loaded."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = fixtures.temp_dir()
        os.environ["VELKOR_LOG_DIR"] = os.path.join(cls.tmp.name, "logs")
        cls.lib = velkor.load_kernel()
        velkor.declare_downloader(cls.lib)
        cls.source = os.path.join(cls.tmp.name, "src")
        cls.layout = fixtures.make_tree(os.path.join(cls.source, "tree"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


class CheckFindsWhatIsPresent(KernelCheckCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.torrent = fixtures.libtorrent_torrent(
            os.path.join(cls.source, "tree"), os.path.join(cls.tmp.name, "tree.torrent"), PIECE)
        cls.view = fixtures.libtorrent_view(cls.torrent)

    def copy_of_data(self, name):
        folder = os.path.join(self.tmp.name, name)
        shutil.copytree(self.source, folder)
        return folder

    def kernel_check(self, folder):
        return kernel_check(self, self.lib, self.torrent, self.view, folder)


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

    def test_check_leaves_the_folder_as_it_was(self):
        """pellago check reads; it never cuts, renames, adopts or creates anything. Data that sits
        only under a temporary name is not read (its pieces are missing) and is named in a
        note."""
        rows = [
            # (name, change to a complete copy, files whose pieces are missing, note expected)
            ("a .bc! file in place of its file",
             lambda d: os.rename(os.path.join(d, "sub/beta.txt"),
                                 os.path.join(d, "sub/beta.txt.bc!")),
             ["sub/beta.txt"], "sub/beta.txt.bc!"),
            ("a longer file",
             lambda d: write_file(os.path.join(d, "alpha.bin"), b"more than the torrent", "ab"),
             [], None),
            ("a .qln! file in place of its file",
             lambda d: os.rename(os.path.join(d, "sub/deeper/gamma.dat"),
                                 os.path.join(d, "sub/deeper/gamma.dat.qln!")),
             ["sub/deeper/gamma.dat"], "sub/deeper/gamma.dat.qln!"),
            # A download would put the (wrong) temporary file in place of the good one.
            ("a stale .qln! file beside its complete file",
             lambda d: write_file(os.path.join(d, "sub/deeper/gamma.dat.qln!"), b"stale"),
             [], None),
            ("an empty file and its folder missing",
             lambda d: shutil.rmtree(os.path.join(d, "zeta")), [], None),
        ]
        n = self.view["piece_count"]
        for name, change, missing, note in rows:
            with self.subTest(name):
                folder = self.copy_of_data("unchanged-" + name.replace(" ", "-"))
                change(os.path.join(folder, "tree"))
                before = snapshot(folder)
                result = pellago_check(self.torrent, folder)
                self.assertEqual(snapshot(folder), before)
                lost = pieces_touching(self.view, missing)
                self.assertEqual(result.returncode, 1 if lost else 0, result.stderr)
                self.assertIn("pieces complete: %d of %d" % (n - len(lost), n), result.stdout)
                if note:
                    self.assertIn("note: tree/%s was not read" % note, result.stdout)
                else:
                    self.assertNotIn("note:", result.stdout)


    def test_a_file_that_cannot_be_read_is_named_with_the_reason(self):
        """A folder where a file belongs loses the file's pieces, and the note says why it was
        not read; an absent file needs no note."""
        folder = self.copy_of_data("folder-in-place")
        beta = os.path.join(folder, "tree", "sub", "beta.txt")
        os.remove(beta)
        os.mkdir(beta)
        os.remove(os.path.join(folder, "tree", "alpha.bin"))
        result = pellago_check(self.torrent, folder)
        n = self.view["piece_count"]
        lost = pieces_touching(self.view, ["sub/beta.txt", "alpha.bin"])
        self.assertEqual(result.returncode, 1)
        self.assertIn("pieces complete: %d of %d" % (n - len(lost), n), result.stdout)
        notes = [line for line in result.stdout.splitlines() if line.startswith("note:")]
        self.assertEqual(notes, ["note: tree/sub/beta.txt could not be read: Is a directory"])


class PadFilesAsLibtorrentLeavesThem(KernelCheckCase):
    """Torrents with pad files, data downloaded by libtorrent (which never writes pad files):
    the check finds everything and creates no .pad folder."""

    def test_check_of_libtorrent_data_is_complete(self):
        tree = os.path.join(self.source, "tree")
        single = os.path.join(self.source, "single.bin")
        write_file(single, os.urandom(5 * PIECE + 1234))

        def v1(tail_padding):
            return lambda out: libtorrent_pad_torrent(tree, out, PIECE, tail_padding)

        rows = [
            # (label, maker of the torrent, torrent lists pad files)
            ("v1-pads-between", v1(False), True),
            ("v1-pads-tail", v1(True), True),
            # libtorrent's default: hybrid v1+v2, read as v1 with its pad files.
            ("hybrid-multi", lambda out: fixtures.libtorrent_hybrid_torrent(tree, out, PIECE),
             True),
            ("hybrid-single", lambda out: fixtures.libtorrent_hybrid_torrent(single, out, PIECE),
             False),
        ]
        for label, make, has_pads in rows:
            with self.subTest(label):
                torrent = os.path.join(self.tmp.name, label + ".torrent")
                make(torrent)
                view = fixtures.libtorrent_view(torrent)
                self.assertEqual(any(rel.startswith(".pad/") for rel, _ in view["files"]),
                                 has_pads)
                folder = os.path.join(self.tmp.name, "dl-" + label)
                os.mkdir(folder)
                libtorrent_download(torrent, self.source, folder)
                pad_folder = os.path.join(folder, view["name"], ".pad")
                self.assertFalse(os.path.exists(pad_folder), "libtorrent wrote pad files")

                info = subprocess.run([velkor.PELLAGO, "info", torrent], capture_output=True,
                                      text=True)
                self.assertEqual(info.returncode, 0, info.stderr)
                self.assertIn(view["info_hash"].hex().upper(), info.stdout.upper())

                result = pellago_check(torrent, folder)
                n = view["piece_count"]
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("pieces complete: %d of %d" % (n, n), result.stdout)
                self.assertIn("(100.00%)", result.stdout)
                self.assertNotIn(".pad", result.stdout)
                self.assertFalse(os.path.exists(pad_folder))

                state, pieces, checked, have = kernel_check(self, self.lib, torrent, view, folder)
                self.assertEqual((state, checked, have), (5, n, view["total_size"]))
                self.assertEqual(pieces, [100] * n)
                self.assertFalse(os.path.exists(pad_folder))


if __name__ == "__main__":
    unittest.main()
