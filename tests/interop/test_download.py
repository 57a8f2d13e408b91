"""pellago download and pellago seed against python3-libtorrent on 127.0.0.1: a download from a
libtorrent seed is byte-exact, a download stopped by Ctrl-C goes on from its resume file, a
pellago seed serves a libtorrent leecher, and the failures exit 1 with the reason."""
import filecmp
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

import fixtures
import peers
import velkor

PIECE = 16384
# Hang guard for a whole pellago run; nothing asserts how long one took.
RUN_LIMIT_S = 120


class Pellago:
    """A pellago process whose output lines are collected as they come, so a test can wait for
    a line (the event) instead of for time."""

    def __init__(self, *args, log_dir, env=None):
        env = dict(os.environ, VELKOR_LOG_DIR=log_dir, **(env or {}))
        self.argv = [velkor.PELLAGO] + list(args)
        self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env)
        self.lines = []
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(s,), daemon=True)
                        for s in (self.process.stdout, self.process.stderr)]
        for reader in self.readers:
            reader.start()

    def _read(self, stream):
        for line in stream:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def output(self):
        with self.changed:
            return "\n".join(self.lines)

    def wait_line(self, pattern, timeout=RUN_LIMIT_S):
        """The first match of pattern in an output line; fails when the process ends first or
        the hang guard runs out."""
        regex = re.compile(pattern)
        seen = 0
        # One guard for the whole wait: a process that keeps printing other lines (its status
        # line) does not keep it alive.
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines[seen:]:
                    match = regex.search(line)
                    if match:
                        return match
                seen = len(self.lines)
                if self.process.poll() is not None and not any(r.is_alive() for r in self.readers):
                    raise AssertionError("pellago ended (exit %s) without a line matching %r:\n%s"
                                         % (self.process.returncode, pattern, self.output()))
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not self.changed.wait(remaining):
                    raise AssertionError("no line matching %r within %ss:\n%s"
                                         % (pattern, timeout, self.output()))

    def wait_exit(self, timeout=RUN_LIMIT_S):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("pellago did not end within %ss:\n%s" % (timeout, self.output()))
        for reader in self.readers:
            reader.join(timeout)
        return code

    def interrupt(self, sig=signal.SIGINT):
        self.process.send_signal(sig)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def close(self):
        self.kill()
        for reader in self.readers:
            reader.join(RUN_LIMIT_S)
        self.process.stdout.close()
        self.process.stderr.close()


class SwarmCase(unittest.TestCase):
    """A multi-file torrent whose last piece is short (175003 bytes in 16 KiB pieces), its data
    in seed/, and a folder for the kernel's logs."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = fixtures.temp_dir()
        root = cls.tmp.name
        cls.seed_dir = os.path.join(root, "seed")
        cls.layout = fixtures.make_tree(os.path.join(cls.seed_dir, "tree"))
        cls.torrent = fixtures.libtorrent_torrent(os.path.join(cls.seed_dir, "tree"),
                                                  os.path.join(root, "tree.torrent"), PIECE)
        total = sum(cls.layout.values())
        assert total % PIECE != 0, "the fixture's last piece must be short"
        cls.log_dir = os.path.join(root, "logs")
        os.makedirs(cls.log_dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def folder(self, name):
        path = os.path.join(self.tmp.name, name)
        shutil.rmtree(path, ignore_errors=True)
        return path

    def pellago(self, *args, env=None):
        process = Pellago(*args, log_dir=self.log_dir, env=env)
        self.addCleanup(process.close)
        return process

    def assert_same_data(self, folder):
        for rel in self.layout:
            expected = os.path.join(self.seed_dir, "tree", rel)
            got = os.path.join(folder, "tree", rel)
            self.assertTrue(os.path.isfile(got), got)
            self.assertTrue(filecmp.cmp(expected, got, shallow=False), rel)

    def libtorrent_seed(self):
        seed = peers.LibtorrentPeer(self.torrent, self.seed_dir)
        self.addCleanup(seed.close)
        seed.wait_seeding()
        return seed

    def download(self, folder, seed, *extra):
        return self.pellago("download", self.torrent, folder, "--bind", "127.0.0.1",
                            "--port", "0",
                            "--peer", "127.0.0.1:%d" % seed.listen_port, *extra)


class DownloadFromLibtorrent(SwarmCase):
    def test_download_is_byte_exact(self):
        seed = self.libtorrent_seed()
        folder = self.folder("fresh")
        run = self.download(folder, seed)
        self.assertEqual(run.wait_exit(), 0, run.output())
        self.assertIn("complete:", run.output())
        self.assert_same_data(folder)

    def test_ctrl_c_then_rerun_resumes(self):
        seed = self.libtorrent_seed()
        folder = self.folder("resumed")
        total = sum(self.layout.values())
        # Slow enough that the run is still going when the first pieces are in.
        run = self.download(folder, seed, "--max-down", "16k")
        run.wait_line(r"^downloading +(?!0\.0%)\d+\.\d%")
        run.interrupt()
        self.assertEqual(run.wait_exit(), 130, run.output())
        # The rerun starts from what the first run verified, not from nothing.
        rerun = self.download(folder, seed)
        present = rerun.wait_line(r"\((\d+) of (\d+) bytes present\)")
        self.assertEqual(int(present.group(2)), total)
        self.assertGreater(int(present.group(1)), 0, rerun.output())
        self.assertEqual(rerun.wait_exit(), 0, rerun.output())
        self.assert_same_data(folder)


class SeedToLibtorrent(SwarmCase):
    def test_leecher_completes_with_correct_data(self):
        run = self.pellago("seed", self.torrent, self.seed_dir, "--bind", "127.0.0.1",
                           "--port", "0")
        port = int(run.wait_line(r"^seeding tree on port (\d+)$").group(1))
        folder = self.folder("lt-leech")
        with peers.LibtorrentPeer(self.torrent, folder, seed=False) as leech:
            leech.connect_peer("127.0.0.1", port)
            leech.wait_finished()
        self.assert_same_data(folder)
        run.interrupt()
        self.assertEqual(run.wait_exit(), 130, run.output())


class Signals(SwarmCase):
    def test_hangup_and_terminate_stop_cleanly(self):
        """SIGHUP (the terminal went away) and SIGTERM stop pellago seed as Ctrl-C does:
        exit 130 and its temporary folder (kernel settings and logs) removed."""
        for sig in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                tmpdir = self.folder("tmp-" + sig.name)
                os.makedirs(tmpdir)
                run = self.pellago("seed", self.torrent, self.seed_dir, "--bind", "127.0.0.1",
                                   "--port", "0", env={"TMPDIR": tmpdir})
                run.wait_line(r"^seeding tree on port \d+$")
                self.assertTrue(os.listdir(tmpdir), "no temporary folder while seeding")
                run.interrupt(sig)
                self.assertEqual(run.wait_exit(), 130, run.output())
                self.assertEqual(os.listdir(tmpdir), [])


class Failures(SwarmCase):
    def test_failures_exit_1_with_the_reason(self):
        blocked = self.folder("blocked")
        os.makedirs(blocked)
        with open(os.path.join(blocked, "tree"), "w") as f:  # a file where the folder goes
            f.write("x")
        partial = self.folder("partial")
        shutil.copytree(self.seed_dir, partial)
        os.truncate(os.path.join(partial, "tree", "alpha.bin"), 50000)
        rows = [
            (["download", self.torrent, blocked], "the task failed: .+"),
            (["seed", self.torrent, blocked], "the task failed: .+"),
            (["seed", self.torrent, partial], "the data in .+ is not complete"),
            (["seed", self.torrent, self.folder("nothing")], "no data at"),
        ]
        for args, reason in rows:
            with self.subTest(args=args[0] + " " + os.path.basename(args[2])):
                run = self.pellago(*args, "--bind", "127.0.0.1", "--port", "0")
                self.assertEqual(run.wait_exit(), 1, run.output())
                self.assertRegex(run.output(), "pellago %s: %s" % (args[0], reason))

    def test_the_reason_comes_from_the_kernel_also_without_its_logs(self):
        """The kernel says why through its interface: a log folder that cannot be written (a
        file stands in its way) changes nothing."""
        no_logs = os.path.join(self.tmp.name, "no-logs")
        with open(no_logs, "w") as f:
            f.write("x")
        blocked = self.folder("blocked-no-logs")
        os.makedirs(blocked)
        with open(os.path.join(blocked, "tree"), "w") as f:
            f.write("x")
        bad = os.path.join(self.tmp.name, "bad-piece-length.torrent")
        with open(bad, "wb") as f:
            f.write(b"d8:announce9:http://x/4:infod6:lengthi5e4:name1:x12:piece lengthi0e"
                    b"6:pieces20:" + bytes(20) + b"ee")
        rows = [
            (["download", self.torrent, blocked, "--bind", "127.0.0.1", "--port", "0"],
             "the task failed: .*Not a directory"),
            (["info", bad], "bad metainfo"),
        ]
        for args, reason in rows:
            with self.subTest(command=args[0]):
                run = Pellago(*args, log_dir=no_logs)
                self.addCleanup(run.close)
                self.assertEqual(run.wait_exit(), 1, run.output())
                self.assertRegex(run.output(), "pellago %s: .*%s" % (args[0], reason))


if __name__ == "__main__":
    unittest.main()
