"""A torrent listing far more trackers than the process has descriptors: the first answers with a
python3-libtorrent seeder, none of the 1,099 others does: each lets the connection in and holds
it silent, so every announce to it keeps its socket until it times out. pellago keeps the first 100 URLs, holds few announces open at a time and keeps
descriptors for its files, so under a 1,024-descriptor limit it dials the seeder the moment the
first tracker names it, downloads the data byte-exact and saves its resume file. pellago also
raises its soft descriptor limit to the hard one when it starts."""
import os
import re
import select
import signal
import socket
import subprocess
import time
import unittest

import fixtures
import velkor
from peers import LibtorrentPeer, Tracker
from test_tracker_urls import rewrite_trackers

KIB = 1024
TIERS = 1100
# Hang guard for the pellago run; nothing asserts how long it took.
RUN_LIMIT_S = 180


class ManyDeadTrackers(unittest.TestCase):
    def setUp(self):
        self.tmp = fixtures.temp_dir()
        self.addCleanup(self.tmp.cleanup)
        self.root = self.tmp.name

    def silent_tracker(self):
        """A loopback listener that lets connections in and never reads or answers: every
        announce to it holds its socket until it times out."""
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4096)
        return listener.getsockname()[1]

    def test_1100_tiers_under_a_1024_descriptor_limit_the_download_completes(self):
        source = os.path.join(self.root, "seed", "payload.bin")
        fixtures.write_random(source, (4 << 20) + 777, 11)
        made = fixtures.libtorrent_torrent(source, os.path.join(self.root, "made.torrent"),
                                           64 * KIB)
        # The seeder knows no tracker; the kernel learns of it from the first tier only.
        seeded = rewrite_trackers(made, os.path.join(self.root, "seed.torrent"))
        seed = LibtorrentPeer(seeded, os.path.dirname(source))
        self.addCleanup(seed.close)
        seed.wait_seeding()
        good = Tracker(peer_port=seed.listen_port)
        self.addCleanup(good.close)
        # Each URL its own, or it would be one tracker listed many times.
        silent = self.silent_tracker()
        tiers = [[good.url]] + [["http://127.0.0.1:%d/announce?tier=%d" % (silent, i)]
                                for i in range(1, TIERS)]
        torrent = rewrite_trackers(made, os.path.join(self.root, "many.torrent"), tiers=tiers)

        folder = os.path.join(self.root, "leech")
        logs = os.path.join(self.root, "logs")
        os.makedirs(logs)
        # Soft and hard limit both: pellago raises its soft limit to the hard one.
        run = subprocess.run(
            ["prlimit", "--nofile=1024:1024", velkor.PELLAGO, "download", torrent, folder,
             "--bind", "127.0.0.1", "--port", "0"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_LIMIT_S,
            env=dict(os.environ, VELKOR_LOG_DIR=logs))
        output = run.stdout + run.stderr
        self.assertEqual(run.returncode, 0, output)
        with open(source, "rb") as want, open(os.path.join(folder, "payload.bin"), "rb") as got:
            self.assertTrue(got.read() == want.read(), "downloaded data differs")
        self.assertGreaterEqual(good.announces, 1)

        # No descriptor ran out: the seeder was dialled at the first try and the resume file
        # saved; the task's log says once that the URLs past the first 100 were left out.
        self.assertNotIn("Too many open files", output)
        texts = {}
        for name in os.listdir(logs):
            with open(os.path.join(logs, name), errors="replace") as log:
                texts[name] = log.read()
        for name, text in texts.items():
            self.assertNotIn("Too many open files", text, name)
            self.assertNotIn("Connection can not be created", text, name)
        ignored = "Tracker URLs past the first 100 ignored: %d" % (TIERS - 100)
        self.assertEqual(sum(text.count(ignored) for text in texts.values()), 1, texts)

    def test_pellago_raises_its_soft_descriptor_limit_to_the_hard_one(self):
        source = os.path.join(self.root, "seed", "small.bin")
        fixtures.write_random(source, 100 * KIB, 12)
        made = fixtures.libtorrent_torrent(source, os.path.join(self.root, "made.torrent"),
                                           16 * KIB)
        torrent = rewrite_trackers(made, os.path.join(self.root, "small.torrent"))
        logs = os.path.join(self.root, "logs")
        os.makedirs(logs)
        seed = subprocess.Popen(
            ["prlimit", "--nofile=512:2048", velkor.PELLAGO, "seed", torrent,
             os.path.dirname(source), "--bind", "127.0.0.1", "--port", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, env=dict(os.environ, VELKOR_LOG_DIR=logs))
        self.addCleanup(seed.stdout.close)
        self.addCleanup(lambda: seed.poll() is None and (seed.kill(), seed.wait()))
        # prlimit runs pellago in its own place: once pellago seeds, its limits are set.
        seen = []
        deadline = time.monotonic() + RUN_LIMIT_S
        while not any(re.match(r"^seeding .* on port \d+$", line) for line in seen):
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, "no seeding line:\n" + "".join(seen))
            if select.select([seed.stdout], [], [], remaining)[0]:
                line = seed.stdout.readline()
                self.assertTrue(line, "pellago ended:\n" + "".join(seen))
                seen.append(line)
        with open("/proc/%d/limits" % seed.pid) as limits:
            row = [line for line in limits if line.startswith("Max open files")][0]
        self.assertEqual(row.split()[3:5], ["2048", "2048"], row)
        seed.send_signal(signal.SIGINT)
        self.assertEqual(seed.wait(RUN_LIMIT_S), 130)


if __name__ == "__main__":
    unittest.main()
