"""What pellago download and seed tell the person at the terminal: a tracker's errors without
--verbose, a folder it cannot write at once, a status line that fits the terminal; and the
habits of its command line: any port 1..65535, a proxy (with its password) from a file or the
environment."""
import errno
import fcntl
import os
import pty
import pwd
import re
import select
import signal
import struct
import subprocess
import termios
import time
import unittest

import fixtures
import velkor
from peers import LibtorrentPeer, ReplyTracker, Tracker, free_port, is_listening
from proxies import OUTGOING, Microsocks
from test_download import Pellago

KIB = 1024
INTERRUPTED = 130
# Hang guard for output awaited from a pellago under a terminal.
OUTPUT_LIMIT_S = 60


REFUSAL = "torrent not registered with this tracker"


def refusing_tracker():
    """An HTTP tracker on 127.0.0.1 that refuses every announce with a failure reason."""
    return ReplyTracker(b"d14:failure reason%d:%se" % (len(REFUSAL), REFUSAL.encode()))


class CliHabits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = fixtures.temp_dir()
        cls.root = cls.tmp.name
        cls.data = os.path.join(cls.root, "data")
        cls.source = os.path.join(cls.data, "payload.bin")
        fixtures.write_random(cls.source, 1 << 20, 5)
        cls.torrent = os.path.join(cls.root, "payload.torrent")
        fixtures.libtorrent_torrent(cls.source, cls.torrent, 64 * KIB,
                                    tiers=[["http://127.0.0.1:1/announce"]])
        cls.logs = os.path.join(cls.root, "logs")
        os.makedirs(cls.logs)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def pellago(self, *args, env=None):
        run = Pellago(*args, log_dir=self.logs, env=env)
        self.addCleanup(run.close)
        return run

    def torrent_for(self, name, url):
        path = os.path.join(self.root, name + ".torrent")
        fixtures.libtorrent_torrent(self.source, path, 64 * KIB, tiers=[[url]])
        return path

    def test_a_port_above_32767_is_listened_on_exactly(self):
        port = free_port(32768, 65535)
        run = self.pellago("seed", self.torrent, self.data, "--port", str(port), "--no-trackers")
        shown = run.wait_line(r"seeding payload\.bin on port (\d+)")
        self.assertEqual(int(shown.group(1)), port, run.output())
        self.assertTrue(is_listening(port))
        run.interrupt()
        self.assertEqual(run.wait_exit(), INTERRUPTED, run.output())

    def test_a_tracker_error_is_shown_without_verbose(self):
        tracker = refusing_tracker()
        self.addCleanup(tracker.close)
        torrent = self.torrent_for("refused", tracker.url)
        folder = fixtures.empty_folder(os.path.join(self.root, "refused"))
        run = self.pellago("download", torrent, folder, "--port", "0")
        run.wait_line(r"^tracker %s: .*%s" % (re.escape(tracker.url),
                                              re.escape(REFUSAL)))
        run.interrupt()
        self.assertEqual(run.wait_exit(), INTERRUPTED, run.output())
        # Said once: the same error again is no news.
        said = [line for line in run.output().splitlines() if line.startswith("tracker ")]
        self.assertEqual(len(said), 1, run.output())

    def test_a_folder_that_cannot_be_written_is_refused_at_once(self):
        """The folder is judged before the download starts: a path through a file, and a
        folder the user may not write (pellago run as nobody; root may write anywhere)."""
        plain_file = os.path.join(self.root, "plain-file")
        with open(plain_file, "w") as f:
            f.write("x")
        locked = os.path.join(self.root, "locked")
        os.makedirs(locked, exist_ok=True)
        os.chmod(locked, 0o755)
        # nobody reaches the torrent, the folder and an install folder of its own.
        os.chmod(self.root, 0o755)
        os.chmod(self.torrent, 0o644)
        nobody = pwd.getpwnam("nobody")
        home = os.path.join(self.root, "nobody-home")
        os.makedirs(home, exist_ok=True)
        os.chown(home, nobody.pw_uid, nobody.pw_gid)
        as_nobody = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                     "--clear-groups"]
        rows = [
            ([], plain_file, os.strerror(errno.ENOTDIR)),
            ([], os.path.join(plain_file, "below"), os.strerror(errno.ENOTDIR)),
            (as_nobody, locked, os.strerror(errno.EACCES)),
        ]
        for prefix, folder, reason in rows:
            with self.subTest(folder=folder, as_nobody=bool(prefix)):
                env = dict(os.environ, PELLAGO_HOME=home) if prefix else None
                result = subprocess.run(
                    prefix + [velkor.PELLAGO, "download", self.torrent, folder, "--port", "0",
                              "--no-trackers"],
                    capture_output=True, text=True, timeout=120, env=env,
                    stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(folder, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertEqual(os.listdir(locked), [])

    def test_the_proxy_and_its_password_come_from_a_file_or_the_environment(self):
        seed = LibtorrentPeer(self.torrent, self.data)
        self.addCleanup(seed.close)
        seed.wait_seeding()
        tracker = Tracker(seed.listen_port)
        self.addCleanup(tracker.close)
        torrent = self.torrent_for("proxied", tracker.url)
        with Microsocks(self.root, user="velkor", password="s3cret") as proxy:
            proxy_file = os.path.join(self.root, "proxy")
            with open(proxy_file, "w") as f:
                f.write(proxy.url() + "\n")
            rows = [
                ("file", ["--proxy-file", proxy_file], {}),
                ("environment", [], {"PELLAGO_PROXY": proxy.url()}),
            ]
            for name, args, env in rows:
                with self.subTest(given=name):
                    tracker.clients.clear()
                    folder = fixtures.empty_folder(os.path.join(self.root, "proxied-" + name))
                    run = self.pellago("download", torrent, folder, "--port", "0",
                                       "--proxy-trackers-only", *args, env=env)
                    self.assertEqual(run.wait_exit(), 0, run.output())
                    self.assertTrue(tracker.clients)
                    self.assertEqual(set(tracker.clients), {OUTGOING},
                                     "announces not through the proxy")

    def test_the_status_line_fits_the_terminal(self):
        """Under a terminal the line is redrawn in place and fitted to its width: the
        window's, else $COLUMNS."""
        rows = [(30, None), (0, "34")]
        for columns, variable in rows:
            with self.subTest(columns=columns, variable=variable):
                env = dict(os.environ, VELKOR_LOG_DIR=self.logs)
                env.pop("COLUMNS", None)
                if variable:
                    env["COLUMNS"] = variable
                width = columns or int(variable)
                lines = self.status_lines_under_a_terminal(columns, env)
                self.assertTrue(lines)
                for line in lines:
                    self.assertTrue(line.startswith("seeding"), lines)
                    self.assertLess(len(line), width, lines)

    def status_lines_under_a_terminal(self, columns, env):
        """The status lines a seeding pellago draws on a terminal of that many columns."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        process = subprocess.Popen(
            [velkor.PELLAGO, "seed", self.torrent, self.data, "--port", "0", "--no-trackers"],
            stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
        os.close(slave)
        output = b""
        try:
            deadline = time.monotonic() + OUTPUT_LIMIT_S
            # Two redraws in place after the port line.
            while output.count(b"\033[K") < 2:
                self.assertLess(time.monotonic(), deadline, output)
                ready, _, _ = select.select([master], [], [], 1)
                if ready:
                    try:
                        output += os.read(master, 4096)
                    except OSError:
                        break
            self.assertIn(b"\r", output)
        finally:
            process.send_signal(signal.SIGINT)
            try:
                process.wait(OUTPUT_LIMIT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            os.close(master)
        drawn = re.findall(rb"\r([^\r\n\033]*)\033\[K", output)
        return [line.decode() for line in drawn if line]


if __name__ == "__main__":
    unittest.main()
