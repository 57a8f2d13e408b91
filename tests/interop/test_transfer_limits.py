"""The kernel moving real data under pressure: rate limits against libtorrent peers, a task killed
with SIGKILL and started again, a disk that fills up, and a link with a round trip (a delaying
relay) where its request pipeline decides the rate.

One KernelHost serves the tests of this process; the task that gets killed runs in a child
process (this file with --child), which reports its progress as JSON lines on stdout."""
import ctypes
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fixtures  # noqa: E402
import velkor  # noqa: E402
from kernel_host import KernelHost  # noqa: E402
from peers import WAIT_LIMIT_S, LibtorrentPeer, wait_until  # noqa: E402
from relay import DelayRelay  # noqa: E402

MIB = 1 << 20
LIMIT = 1048576.0
TOLERANCE = 0.15
WARM_UP_S = 4
WINDOW_S = 20
# Bytes a restart may fetch beyond the pieces missing at the stop: blocks in flight, pieces
# requested twice near the end.
SLACK = 256 * 1024


def complete_pieces(host, task, count):
    """Indices of the pieces the task reports as complete."""
    out = (ctypes.c_uint8 * count)()
    host.lib.VLK_Stat_GetPieceState(task.handle, out)
    return [i for i in range(count) if out[i] == 100]


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(MIB), fb.read(MIB)
            if x != y:
                return False
            if not x:
                return True


class Payload:
    """One random single-file payload with its torrent, under root."""

    def __init__(self, root, name, size, piece, seed):
        self.seed_dir = os.path.join(root, "seed-" + name)
        self.source = os.path.join(self.seed_dir, name)
        fixtures.write_random(self.source, size, seed)
        self.torrent = fixtures.libtorrent_torrent(self.source,
                                                   os.path.join(root, name + ".torrent"), piece)
        self.view = fixtures.libtorrent_view(self.torrent)
        self.size = size


# ---- the child process: one download that the parent kills ----

def child_main(args):
    host = KernelHost()
    task = host.add_task(args["torrent"], args["dest"], resume_path=args["resume"])
    host.lib.VLK_Downloader_SetFixMaxDownloadRate(task.handle, args["limit"])
    host.wait_state(task, velkor.STATE_RUNNING)
    host.add_source(task, "127.0.0.1", args["port"])
    while True:
        have = host.lib.VLK_Stat_GetTotalFileHaveSize(task.handle)
        pieces = complete_pieces(host, task, args["pieces"])
        sys.stdout.write(json.dumps({"have": have, "pieces": pieces}) + "\n")
        sys.stdout.flush()
        time.sleep(0.1)


def run_child_until(args, work_dir, stop):
    """Runs one child download, reads its reports until stop(report) holds, then kills it with
    SIGKILL; returns that report."""
    stderr_path = os.path.join(work_dir, "child.stderr")
    # The killed child leaves its temp folder behind: keep it inside work_dir.
    env = dict(os.environ, TMPDIR=work_dir)
    with open(stderr_path, "w") as stderr:
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child",
                                  json.dumps(args)], stdout=subprocess.PIPE, stderr=stderr,
                                 stdin=subprocess.DEVNULL, text=True, cwd=work_dir, env=env)
    lines = queue.Queue()

    def read():
        for line in child.stdout:
            lines.put(line)
        lines.put(None)
    threading.Thread(target=read, daemon=True).start()
    try:
        deadline = time.monotonic() + 4 * WAIT_LIMIT_S
        while True:
            try:
                line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                with open(stderr_path) as f:
                    raise RuntimeError("child stopped reporting:\n" + f.read())
            report = json.loads(line)
            if stop(report):
                return report
            if time.monotonic() > deadline:
                raise TimeoutError("child never reached the kill point; last %s" % report)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()


def setUpModule():
    global host, big, mid, small, big_seed
    host = KernelHost()
    root = host.root
    big = Payload(root, "big.bin", 48 * MIB, 256 * 1024, 1)
    mid = Payload(root, "mid.bin", 16 * MIB, 64 * 1024, 2)
    small = Payload(root, "small.bin", 6 * MIB, 64 * 1024, 3)
    big_seed = LibtorrentPeer(big.torrent, big.seed_dir)
    big_seed.wait_seeding()


def tearDownModule():
    big_seed.close()
    host.close()


class TransferCase(unittest.TestCase):
    def leech(self, payload, dest, limit=None, resume=None):
        """A running kernel task downloading payload into dest (the file's path)."""
        task = host.add_task(payload.torrent, dest, resume_path=resume)
        self.addCleanup(lambda: task.handle and host.remove_task(task))
        if limit:
            host.lib.VLK_Downloader_SetFixMaxDownloadRate(task.handle, limit)
        host.wait_state(task, velkor.STATE_RUNNING)
        return task

    def wait_complete(self, task, payload, timeout=3 * WAIT_LIMIT_S):
        try:
            wait_until(lambda: host.lib.VLK_Stat_GetTotalFileHaveSize(task.handle) ==
                       payload.size, timeout, "complete download", interval=0.1)
        except TimeoutError as e:
            raise AssertionError("%s; state %d; log:\n%s" % (e, host.state(task),
                                                              host.log_text(task)[-4000:]))

    def window_rate(self, read_total):
        """Bytes per second of read_total() over the measuring window, after a warm-up that
        starts with the first byte."""
        wait_until(lambda: read_total() > 0, WAIT_LIMIT_S, "first byte", interval=0.1)
        time.sleep(WARM_UP_S)
        start, t0 = read_total(), time.monotonic()
        time.sleep(WINDOW_S)
        end, t1 = read_total(), time.monotonic()
        return (end - start) / (t1 - t0)


class RateLimits(TransferCase):
    def test_rate_stays_near_the_limit(self):
        """Download from a libtorrent seeder and upload to a libtorrent leecher, each limited to
        1 MiB/s: the bytes moved over a 20 s window keep within 15 % of the limit."""
        lib = host.lib

        def download():
            task = self.leech(big, os.path.join(host.root, "limited-down", "big.bin"), LIMIT)
            host.add_source(task, "127.0.0.1", big_seed.listen_port)
            return task, lambda: lib.VLK_Stat_GetDownloaded(task.handle)

        def upload():
            task = host.add_task(big.torrent, big.source)
            lib.VLK_Downloader_SetFixMaxUploadRate(task.handle, LIMIT)
            host.wait_state(task, velkor.STATE_RUNNING)
            leecher = LibtorrentPeer(big.torrent, os.path.join(host.root, "lt-limited"),
                                     seed=False)
            self.addCleanup(leecher.close)
            leecher.connect_peer("127.0.0.1", host.listen_port)
            return task, lambda: lib.VLK_Stat_GetUploaded(task.handle)

        for label, start in (("download", download), ("upload", upload)):
            with self.subTest(label):
                task, read_total = start()
                self.addCleanup(lambda t=task: t.handle and host.remove_task(t))
                rate = self.window_rate(read_total)
                log_tail = host.log_text(task)[-3000:]
                host.remove_task(task)  # the next row registers the same torrent
                print("\n%s rate with a %d B/s limit: %.0f B/s (%.1f %%)" % (
                    label, LIMIT, rate, 100 * rate / LIMIT), file=sys.stderr)
                self.assertLessEqual(abs(rate / LIMIT - 1), TOLERANCE,
                                     "%s rate %.0f B/s; log tail:\n%s" % (label, rate, log_tail))


class CrashAndRestart(TransferCase):
    def test_killed_download_resumes_with_the_missing_pieces(self):
        """A slow download killed with SIGKILL past 30 %: the next task checks what is on disk
        and fetches only what is missing, ending byte-exact."""
        dest = os.path.join(host.root, "crash", "mid.bin")
        resume = os.path.join(host.root, "crash.resume")
        os.makedirs(os.path.dirname(dest))
        with LibtorrentPeer(mid.torrent, mid.seed_dir) as seed:
            seed.wait_seeding()
            args = {"torrent": mid.torrent, "dest": dest, "resume": resume, "limit": LIMIT,
                    "port": seed.listen_port, "pieces": mid.view["piece_count"]}
            report = run_child_until(args, os.path.dirname(dest),
                                     lambda r: r["have"] > 0.3 * mid.size)
            verified = report["pieces"]
            self.assertGreater(len(verified), 0)

            task = self.leech(mid, dest, resume=resume)
            host.add_source(task, "127.0.0.1", seed.listen_port)
            self.wait_complete(task, mid)
            received = host.lib.VLK_Stat_GetDownloaded(task.handle)
            self.assertTrue(same_bytes(dest, mid.source))
            bound = mid.size - len(verified) * mid.view["piece_size"] + SLACK
            print("\ncrash: %d of %d pieces verified before the kill; restart received %d of "
                  "%d bytes (bound %d)" % (len(verified), mid.view["piece_count"], received,
                                           mid.size, bound), file=sys.stderr)
            self.assertLess(received, mid.size)
            self.assertLessEqual(received, bound)


class DiskFull(TransferCase):
    def test_full_disk_fails_the_task_and_keeps_the_pieces(self):
        """A torrent bigger than its 4 MiB file system: the task fails with the system's text in
        its log, what it reported complete verifies, and with more room a restart completes."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        folder = os.path.join(host.root, "tiny")
        os.makedirs(folder)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", folder],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", folder], capture_output=True)

        dest = os.path.join(folder, "small.bin")
        resume = os.path.join(host.root, "tiny.resume")
        count = small.view["piece_count"]
        with LibtorrentPeer(small.torrent, small.seed_dir) as seed:
            seed.wait_seeding()
            task = self.leech(small, dest, resume=resume)
            host.add_source(task, "127.0.0.1", seed.listen_port)
            host.wait_state(task, velkor.STATE_FAILED, timeout=3 * WAIT_LIMIT_S)
            log = host.log_text(task)
            fatal = [line for line in log.splitlines()
                     if line.startswith("0\t") and "No space left on device" in line]
            self.assertTrue(fatal, "no level-0 line naming the error; log:\n" + log[-3000:])
            reported = complete_pieces(host, task, count)
            self.assertLess(len(reported), count)
            host.remove_task(task)

            remount = subprocess.run(["mount", "-o", "remount,size=64m", folder],
                                     capture_output=True, text=True)
            self.assertEqual(remount.returncode, 0, remount.stderr)
            task = self.leech(small, dest, resume=resume)
            host.add_source(task, "127.0.0.1", seed.listen_port)
            self.wait_complete(task, small)
            received = host.lib.VLK_Stat_GetDownloaded(task.handle)
            host.remove_task(task)
            # The pieces kept before the failure come back intact: the restart fetches only
            # the rest and the file ends byte-exact.
            bound = small.size - len(reported) * small.view["piece_size"] + SLACK
            print("\ndisk full: %d of %d pieces kept; restart received %d of %d bytes "
                  "(bound %d)" % (len(reported), count, received, small.size, bound),
                  file=sys.stderr)
            self.assertTrue(same_bytes(dest, small.source))
            self.assertLessEqual(received, bound)


def rate_between(read_total, total, done):
    """Bytes per second while read_total() goes from 10 % to 90 % of total; done() tells that
    the download ended (a hang guard keeps the wait bounded)."""
    marks = {}
    deadline = time.monotonic() + 3 * WAIT_LIMIT_S
    while len(marks) < 2:
        now, value = time.monotonic(), read_total()
        for share in (0.1, 0.9):
            if share not in marks and value >= share * total:
                marks[share] = (now, value)
        if now > deadline or (done() and len(marks) < 2):
            raise TimeoutError("download stalled at %d of %d bytes" % (value, total))
        time.sleep(0.02)
    (t0, v0), (t1, v1) = marks[0.1], marks[0.9]
    return (v1 - v0) / (t1 - t0)


class DelayedLink(TransferCase):
    def test_kernel_keeps_up_with_libtorrent_over_a_round_trip(self):
        """Through a relay adding 25 ms each way to the libtorrent seeder, the kernel and a
        libtorrent leecher both download everything; both rates are printed. The comparison of
        rates is a benchmark figure (bench/transfer_bench.py, scenario c), not a test: on a
        shared machine a rate says more about the load than about the code."""
        with DelayRelay(("127.0.0.1", big_seed.listen_port)) as relay:
            task = self.leech(big, os.path.join(host.root, "relayed", "big.bin"))
            host.add_source(task, "127.0.0.1", relay.port)
            kernel_rate = rate_between(lambda: host.lib.VLK_Stat_GetDownloaded(task.handle),
                                       big.size, lambda: host.state(task) == velkor.STATE_FAILED)
            host.remove_task(task)
            # The data came through the relay, not over a second, direct connection.
            self.assertGreaterEqual(relay.delivered, 0.9 * big.size)

            leecher = LibtorrentPeer(big.torrent, os.path.join(host.root, "lt-relayed"),
                                     seed=False)
            self.addCleanup(leecher.close)
            leecher.connect_peer("127.0.0.1", relay.port)
            lt_rate = rate_between(lambda: leecher.status().total_payload_download, big.size,
                                   lambda: False)
        print("\nthrough the relay: kernel %.0f B/s, libtorrent %.0f B/s" % (
            kernel_rate, lt_rate), file=sys.stderr)


if __name__ == "__main__":
    if "--child" in sys.argv:
        child_main(json.loads(sys.argv[sys.argv.index("--child") + 1]))
    else:
        unittest.main()
