"""Data moving between a kernel task and real clients on 127.0.0.1: downloads from
python3-libtorrent, aria2c and transmission seeders compared byte for byte, seeding to libtorrent
and aria2c leechers, a swarm where leechers trade pieces, a peer that sends wrong bytes, files
left out by priority, and the peer table cut at the caller's maximum."""
import ctypes
import hashlib
import json
import os
import shutil
import subprocess
import threading
import unittest

import libtorrent as lt

import fixtures
import raw_peer
import velkor
from kernel_host import KernelHost
from peers import (WAIT_LIMIT_S, Aria2Peer, LibtorrentPeer, ProcessFixture, Tracker,
                   free_port, is_listening, wait_until)

KIB = 1024
SKIP_FILE = -2  # file priority: do not download


# ---- data sets ----

def odd_piece_torrent(source, out, piece_size):
    """A torrent with any piece length (libtorrent and pellago make only take powers of two),
    its hashes computed here over the files in path order."""
    name = os.path.basename(source)
    if os.path.isfile(source):
        files = [(source, [])]
    else:
        files = sorted((os.path.join(d, f), os.path.relpath(os.path.join(d, f), source).split("/"))
                       for d, _, names in os.walk(source) for f in names)
    data = b""
    for path, _ in files:
        with open(path, "rb") as f:
            data += f.read()
    info = {b"name": name.encode(), b"piece length": piece_size,
            b"pieces": b"".join(hashlib.sha1(data[i:i + piece_size]).digest()
                                for i in range(0, len(data), piece_size))}
    if os.path.isfile(source):
        info[b"length"] = len(data)
    else:
        info[b"files"] = [{b"length": os.path.getsize(path), b"path": [p.encode() for p in parts]}
                          for path, parts in files]
    with open(out, "wb") as f:
        f.write(lt.bencode({b"announce": fixtures.TRACKER.encode(), b"creation date": 1700000000,
                            b"info": info}))
    return out


class DataSet:
    """Complete data at <root>/<name>/<top> and its torrent. layout maps paths below top to
    sizes; an empty path makes top a single file."""

    def __init__(self, root, name, layout, piece_size, odd=False):
        self.name = name
        self.seed_dir = os.path.join(root, "data-" + name)
        self.top = "payload" if "" not in layout else name + ".bin"
        self.source = os.path.join(self.seed_dir, self.top)
        for i, (rel, size) in enumerate(layout.items()):
            fixtures.write_random(os.path.join(self.source, rel) if rel else self.source, size,
                                  sum(name.encode()) * 100 + i)
        self.torrent = os.path.join(root, name + ".torrent")
        if odd:
            odd_piece_torrent(self.source, self.torrent, piece_size)
        else:
            fixtures.libtorrent_torrent(self.source, self.torrent, piece_size)
        self.view = fixtures.libtorrent_view(self.torrent)
        self.piece_size = piece_size
        self.files = [rel for rel, _ in self.view["files"]]

    def digests(self, top):
        """SHA-1 of every file of the torrent stored at top (None for a missing file)."""
        out = {}
        for rel in self.files:
            path = os.path.join(top, rel) if rel else top
            out[rel] = _digest(path)
        return out


def _digest(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha1(f.read()).hexdigest()
    except OSError:
        return None


# Rows: the same kind of check on data that differs only in shape.
DATA_SETS = (
    # name, layout, piece size, odd (made here)
    ("single", {"": 1 << 20}, 64 * KIB, False),
    ("folder", {"alpha.bin": 100003, "sub/beta.txt": 5000, "sub/deeper/gamma.dat": 70000,
                "zeta/empty": 0, "omega.bin": 300000}, 16 * KIB, False),
    ("short-last", {"": (1 << 20) + 12345}, 64 * KIB, False),
    # blocks of a 40000-byte piece cross piece ends; pieces cross file ends
    ("odd-piece", {"x.bin": 250000, "y.bin": 333333}, 40000, True),
)


# ---- transmission ----

class TransmissionPeer(ProcessFixture):
    """transmission-cli seeding one torrent from save_path on 127.0.0.1:port (plain TCP, no
    DHT, LPD, uTP, PEX or port mapping); its messages go to a file."""

    def __init__(self, torrent_path, save_path, work_dir):
        self.port = free_port()
        self.config_dir = os.path.join(work_dir, "transmission-%d" % self.port)
        os.makedirs(self.config_dir)
        settings = {"dht-enabled": False, "lpd-enabled": False, "utp-enabled": False,
                    "pex-enabled": False, "port-forwarding-enabled": False,
                    "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1",
                    "peer-port": self.port, "encryption": 0, "message-level": 2,
                    "ratio-limit-enabled": False, "blocklist-enabled": False,
                    "speed-limit-up-enabled": False, "speed-limit-down-enabled": False}
        with open(os.path.join(self.config_dir, "settings.json"), "w") as f:
            json.dump(settings, f)
        self.log_path = os.path.join(self.config_dir, "output.txt")
        self.log = open(self.log_path, "wb")
        self.command = ["stdbuf", "-o0", "-e0",
                        shutil.which("transmission-cli") or "transmission-cli", "-g",
                        self.config_dir, "-w", save_path, "-p", str(self.port), "-M", "-et",
                        "-U", "-D", torrent_path]
        self.restarts = 0
        self.process = self.start()

    def start(self):
        return subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=self.log,
                                stderr=subprocess.STDOUT)

    listen_port = property(lambda self: self.port)

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_seeding(self, timeout=WAIT_LIMIT_S):
        def seeding():
            if self.process.poll() is not None:
                # transmission-cli 3.00 ends its run when it sees its torrent stopped, and a
                # torrent that waits in the verification queue of a busy machine reads as
                # stopped: it is started again, where it left off.
                text = self.log_text()
                if (self.restarts < 2 and "Seeding" not in text
                        and "Queued for verification" in text):
                    self.restarts += 1
                    self.process = self.start()
                    return False
                raise RuntimeError("transmission-cli exited: " + text[-2000:])
            return "Seeding" in self.log_text() and is_listening(self.port)
        return wait_until(seeding, timeout, "transmission seeding state")


# ---- a scripted raw seeder ----

class ScriptedSeeder(threading.Thread):
    """Takes the task's connection on a raw listener, claims every piece, unchokes whoever is
    interested and answers requests from data, with faults a script asks for: blocks of
    bad_pieces come back as bytes that are not the data; each of the first `duplicates` answers
    is sent twice (the second copy was never asked for); after `answers` answers it goes
    silent (None: no limit)."""

    def __init__(self, info_hash, piece_count, piece_size, data, bad_pieces=(), duplicates=0,
                 answers=None):
        super().__init__(daemon=True)
        self.info_hash = info_hash
        self.piece_count = piece_count
        self.piece_size = piece_size
        self.data = data
        self.bad_pieces = set(bad_pieces)
        self.duplicates = duplicates
        self.answers = answers
        self.listener = raw_peer.Listener()
        self.stop = threading.Event()
        self.bad_blocks_sent = 0
        self.answered = 0
        self.bytes_answered = 0
        self.error = None

    def answer(self, peer, payload):
        if self.answers is not None and self.answered >= self.answers:
            return
        index, begin, length = (int.from_bytes(payload[i:i + 4], "big") for i in (0, 4, 8))
        start = index * self.piece_size + begin
        block = self.data[start:start + length]
        if index in self.bad_pieces:
            block = bytes(b ^ 0xA5 for b in block)
            self.bad_blocks_sent += 1
        message = raw_peer.piece(index, begin, block)
        peer.send_raw(message + message if self.answered < self.duplicates else message)
        self.answered += 1
        self.bytes_answered += length

    def run(self):
        try:
            with self.listener.accept(WAIT_LIMIT_S) as peer:
                # The task sends its peer id only once our handshake has arrived.
                peer.read_exact(raw_peer.HANDSHAKE_LEN - 20)
                peer.send_handshake(self.info_hash, b"-XX0000-" + os.urandom(12))
                peer.read_exact(20)
                peer.send_raw(raw_peer.bitfield(self.piece_count, range(self.piece_count)))
                while not self.stop.is_set():
                    try:
                        msg_id, payload = peer.read_message(timeout=0.2)
                    except TimeoutError:
                        continue
                    if msg_id == raw_peer.INTERESTED:
                        peer.send_raw(raw_peer.unchoke())
                    elif msg_id == raw_peer.REQUEST:
                        self.answer(peer, payload)
        except (raw_peer.Closed, ConnectionError):
            pass  # the task dropped us
        except Exception as e:  # reported by the test
            self.error = e

    def close(self):
        self.stop.set()
        self.join(WAIT_LIMIT_S)
        self.listener.close()


# ---- the tests ----

class TransferCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = KernelHost()
        lib = cls.host.lib
        lib.VLK_Downloader_SetFilePriority.restype = ctypes.c_int32
        lib.VLK_Downloader_SetFilePriority.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                       ctypes.c_int, ctypes.c_int]
        lib.VLK_Stat_GetBadDataSize.restype = ctypes.c_int64
        lib.VLK_Stat_GetBadDataSize.argtypes = [ctypes.c_void_p]
        cls.data = {row[0]: DataSet(cls.host.root, *row) for row in DATA_SETS}

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def folder(self, name):
        return fixtures.empty_folder(os.path.join(self.host.root, name))

    def task(self, data, dest_dir, execute=True):
        """A task for data storing below dest_dir; closed at the end of the test."""
        task = self.host.add_task(data.torrent, os.path.join(dest_dir, data.top),
                                  execute=execute)
        self.addCleanup(lambda: task.handle and self.host.remove_task(task))
        return task

    def started(self, task):
        state = self.host.wait_state(task, (velkor.STATE_RUNNING, velkor.STATE_FAILED))
        self.assertEqual(state, velkor.STATE_RUNNING, self.host.log_text(task))
        return task

    def wait_finished(self, task, what):
        lib = self.host.lib
        try:
            wait_until(lambda: lib.VLK_Downloader_IsFinished(task.handle) == 1,
                       what="%s finished" % what)
        except TimeoutError as e:
            raise AssertionError("%s; have %d bytes, bad %d; log tail:\n%s" % (
                e, lib.VLK_Stat_GetTotalFileHaveSize(task.handle),
                lib.VLK_Stat_GetBadDataSize(task.handle), self.host.log_text(task)[-3000:]))

    def assertSameData(self, data, top):
        """Every file at top equals the source; a file of length 0 is only created when the
        task preallocates, so it may also be absent."""
        got, want = data.digests(top), data.digests(data.source)
        for rel, size in data.view["files"]:
            if size == 0 and got[rel] is None:
                got[rel] = want[rel]
        self.assertEqual(got, want, data.name)

    def leech_dir(self, kind, data):
        return self.folder("leech-%s-%s" % (kind, data.name))


class Download(TransferCase):
    """A kernel task downloads every data set from one seeder of each kind; all data sets run
    at once (one task per torrent), each compared byte for byte."""

    def seeders(self, start):
        seeders = {}
        try:
            for data in self.data.values():
                seeders[data.name] = start(data)
            for seeder in seeders.values():
                seeder.wait_seeding()
        except BaseException:
            for seeder in seeders.values():
                seeder.close()
            raise
        for seeder in seeders.values():
            self.addCleanup(seeder.close)
        return seeders

    def download_from(self, kind, start):
        seeders = self.seeders(start)
        tasks = {}
        for data in self.data.values():
            task = self.started(self.task(data, self.leech_dir(kind, data)))
            self.host.add_source(task, "127.0.0.1", seeders[data.name].listen_port)
            tasks[data.name] = task
        for data in self.data.values():
            with self.subTest(data=data.name):
                task = tasks[data.name]
                self.wait_finished(task, data.name)
                self.assertEqual(self.host.lib.VLK_Stat_GetTotalFileHaveSize(task.handle),
                                 data.view["total_size"])
                self.assertSameData(data, task.dest)
                self.assertEqual(self.host.lib.VLK_Stat_GetBadDataSize(task.handle), 0)

    def test_from_libtorrent(self):
        self.download_from("lt", lambda d: LibtorrentPeer(d.torrent, d.seed_dir))

    def test_from_aria2(self):
        self.download_from("aria2", lambda d: Aria2Peer(d.torrent, d.seed_dir,
                                                        log_dir=self.host.root))

    @unittest.skipUnless(shutil.which("transmission-cli"), "transmission-cli not installed")
    def test_from_transmission(self):
        self.download_from("tr", lambda d: TransmissionPeer(d.torrent, d.seed_dir,
                                                            self.host.root))


class Seed(TransferCase):
    """A kernel task seeding complete data; a leecher of each kind downloads all of it."""

    ROWS = ("folder", "odd-piece")

    def seeding_tasks(self):
        tasks = {}
        for name in self.ROWS:
            data = self.data[name]
            task = self.started(self.task(data, data.seed_dir))
            self.assertEqual(self.host.lib.VLK_Stat_GetTotalFileHaveSize(task.handle),
                             data.view["total_size"])
            tasks[name] = task
        return tasks

    def test_libtorrent_leecher(self):
        tasks = self.seeding_tasks()
        for name in self.ROWS:
            data = self.data[name]
            with self.subTest(data=name):
                dest = self.leech_dir("lt", data)
                with LibtorrentPeer(data.torrent, dest, seed=False) as leech:
                    leech.connect_peer(*self.host.listen_address)
                    leech.wait_finished()
                self.assertSameData(data, os.path.join(dest, data.top))
                self.assertGreaterEqual(
                    self.host.lib.VLK_Stat_GetUploaded(tasks[name].handle),
                    data.view["total_size"])

    # aria2c with no pieces sends its first bitfield after interested and requests, and again
    # after each batch of pieces it verifies.
    def test_aria2_leecher(self):
        tasks = self.seeding_tasks()
        with Tracker(self.host.listen_port) as tracker:
            for name in self.ROWS[:1]:
                data = self.data[name]
                with self.subTest(data=name):
                    dest = self.leech_dir("aria2", data)
                    with Aria2Peer(data.torrent, dest, seed=False, log_dir=self.host.root,
                                   extra_args=["--bt-tracker=" + tracker.url]) as aria:
                        try:
                            aria.wait_finished()
                        except TimeoutError as e:
                            raise AssertionError("%s\naria2 log:\n%s" % (e, "\n".join(
                                line for line in aria.log_text().splitlines()
                                if "PEER" in line.upper() and "RPC" not in line)[-3000:]))
                    self.assertSameData(data, os.path.join(dest, data.top))
                    self.assertGreaterEqual(
                        self.host.lib.VLK_Stat_GetUploaded(tasks[name].handle),
                        data.view["total_size"])


    def test_aria2_leecher_dialled(self):
        """The task dials an aria2c leecher, which sends a have and then a bitfield after each
        batch of pieces it verifies: every such bitfield only adds pieces, so the connection
        stays and aria2c completes."""
        root = self.folder("aria2-dialled")
        data = DataSet(root, "aria2-dialled", {"": 1500000}, 32 * KIB)
        task = self.started(self.task(data, data.seed_dir))
        dest = self.folder("aria2-dialled-leech")
        with Aria2Peer(data.torrent, dest, seed=False, log_dir=self.host.root) as aria:
            aria.wait_listening()
            self.host.add_source(task, "127.0.0.1", aria.listen_port)
            aria.wait_finished()
        self.assertSameData(data, os.path.join(dest, data.top))
        self.assertNotIn("Received data is invalid", self.host.log_text(task))


class Swarm(TransferCase):
    def test_leechers_trade_pieces(self):
        """One libtorrent seeder held to a slow upload, the kernel task and two libtorrent
        leechers, all told about each other: everyone completes, and pieces flow between the
        kernel and the libtorrent leechers in both directions."""
        data = self.data["short-last"]
        seed = LibtorrentPeer(data.torrent, data.seed_dir)
        self.addCleanup(seed.close)
        # Slow enough that the leechers still miss pieces the kernel has (at 256 KiB/s they
        # finished from the seeder and each other before asking the kernel in 1 run of 16).
        seed.handle.set_upload_limit(128 * KIB)
        seed.wait_seeding()
        leechers = []
        for i in range(2):
            leech = LibtorrentPeer(data.torrent, self.folder("swarm-lt%d" % i), seed=False)
            self.addCleanup(leech.close)
            leechers.append(leech)
        task = self.started(self.task(data, self.folder("swarm-kernel")))
        for peer in [seed] + leechers:
            self.host.add_source(task, "127.0.0.1", peer.listen_port)
        leechers[0].connect_peer("127.0.0.1", leechers[1].listen_port)
        for leech in leechers:
            leech.connect_peer("127.0.0.1", seed.listen_port)

        from_kernel = {}  # libtorrent leecher -> most bytes it reports from the kernel
        from_leechers = 0  # most bytes the kernel reports from one libtorrent leecher
        leecher_ports = {leech.listen_port for leech in leechers}

        def everyone_done():
            nonlocal from_leechers
            for i, leech in enumerate(leechers):
                for p in leech.handle.get_peer_info():
                    if p.pid.to_bytes().startswith(b"*QLN"):
                        from_kernel[i] = max(from_kernel.get(i, 0), p.total_download)
            for r in self.host.peer_records(task):
                if r.port in leecher_ports:
                    from_leechers = max(from_leechers, r.downloaded)
            return (self.host.lib.VLK_Downloader_IsFinished(task.handle) == 1
                    and all(leech.status().is_finished for leech in leechers))
        wait_until(everyone_done, what="swarm complete")

        self.assertSameData(data, task.dest)
        for leech in leechers:
            self.assertSameData(data, os.path.join(leech.handle.status().save_path, data.top))
        self.assertGreater(self.host.lib.VLK_Stat_GetUploaded(task.handle), 0)
        self.assertGreater(sum(from_kernel.values()), 0, "no leecher got bytes from the kernel")
        self.assertGreater(from_leechers, 0, "the kernel got no bytes from a leecher")


class TwoTasks(TransferCase):
    def test_a_full_speed_download_does_not_starve_a_seeding_task(self):
        """Two tasks of one process: one seeds to a libtorrent leecher held to 1 MiB/s, the
        other downloads 128 MiB from a libtorrent seeder as fast as loopback goes. The seeding
        task keeps uploading while the download runs, and both complete."""
        seeded = DataSet(self.folder("two-seeded"), "two-seeded", {"": 6 << 20}, 256 * KIB)
        fetched = DataSet(self.folder("two-fetched"), "two-fetched", {"": 128 << 20}, 1 << 20)
        lib = self.host.lib
        seeding = self.started(self.task(seeded, seeded.seed_dir))
        leech = LibtorrentPeer(seeded.torrent, self.folder("two-leech"), seed=False)
        self.addCleanup(leech.close)
        leech.handle.set_download_limit(1 << 20)
        leech.connect_peer(*self.host.listen_address)
        wait_until(lambda: lib.VLK_Stat_GetUploaded(seeding.handle) > 0, what="upload begins")

        seed = LibtorrentPeer(fetched.torrent, fetched.seed_dir)
        self.addCleanup(seed.close)
        seed.wait_seeding()
        downloading = self.started(self.task(fetched, self.folder("two-download")))
        self.host.add_source(downloading, "127.0.0.1", seed.listen_port)
        uploaded_at_start = lib.VLK_Stat_GetUploaded(seeding.handle)
        self.wait_finished(downloading, "the full-speed download")
        uploaded_meanwhile = lib.VLK_Stat_GetUploaded(seeding.handle) - uploaded_at_start
        leech.wait_finished()

        self.assertSameData(fetched, downloading.dest)
        self.assertSameData(seeded, os.path.join(leech.handle.status().save_path, seeded.top))
        self.assertGreater(uploaded_meanwhile, 0, "the seeding task stalled during the download")


class WrongBytes(TransferCase):
    """A raw seeder sends wrong bytes for some pieces: each such piece fails its hash and counts
    as bad data; the task drops the bad seeder after its second failed piece, a good libtorrent
    seeder fills the pieces again and the result is byte-exact."""

    def run_row(self, bad_pieces):
        data = self.data["single"]
        piece = data.piece_size
        with open(data.source, "rb") as f:
            content = f.read()
        bad_peer = ScriptedSeeder(data.view["info_hash"], data.view["piece_count"], piece,
                                  content, bad_pieces=bad_pieces)
        bad_peer.start()
        self.addCleanup(bad_peer.close)
        task = self.started(self.task(data, self.folder("wrong-bytes")))
        lib = self.host.lib
        self.host.add_source(task, "127.0.0.1", bad_peer.listener.port)
        try:
            wait_until(lambda: lib.VLK_Stat_GetBadDataSize(task.handle) >= piece,
                       what="bad data counted")
        except TimeoutError as e:
            raise AssertionError("%s; bad blocks sent %d, error %r; log:\n%s" % (
                e, bad_peer.bad_blocks_sent, bad_peer.error, self.host.log_text(task)[-3000:]))
        self.assertIsNone(bad_peer.error)
        # The bad peer stays: after two failed pieces with its blocks the task drops it, and the
        # good seeder fills the pieces.
        with LibtorrentPeer(data.torrent, data.seed_dir) as good:
            good.wait_seeding()
            self.host.add_source(task, "127.0.0.1", good.listen_port)
            self.wait_finished(task, "download past the bad peer")
        self.assertSameData(data, task.dest)
        bad = lib.VLK_Stat_GetBadDataSize(task.handle)
        self.assertEqual(bad % piece, 0, "bad data is not whole pieces: %d" % bad)
        self.assertIn("Peer sent bad data, close: 127.0.0.1:%d" % bad_peer.listener.port,
                      self.host.log_text(task))

    def test_one_wrong_piece(self):
        self.run_row({1})

    def test_every_piece_wrong(self):
        self.run_row(range(self.data["single"].view["piece_count"]))


class Accounting(TransferCase):
    def test_per_peer_downloaded_is_the_payload_asked_for(self):
        """A raw seeder answers 20 requests, the first 19 twice over, and then goes silent:
        the peer's record counts the 20 blocks asked for, not the copies nobody asked for."""
        data = self.data["single"]
        with open(data.source, "rb") as f:
            content = f.read()
        seeder = ScriptedSeeder(data.view["info_hash"], data.view["piece_count"],
                                data.piece_size, content, duplicates=19, answers=20)
        seeder.start()
        self.addCleanup(seeder.close)
        task = self.started(self.task(data, self.folder("accounting")))
        self.host.add_source(task, "127.0.0.1", seeder.listener.port)
        # The last answer is the only copy of its block: once it counts, every copy before it
        # was seen (one connection delivers in order).
        want = 20 * 16 * KIB

        def counted():
            records = self.host.peer_records(task)
            return records and records[0].downloaded >= want and records[0]
        record = wait_until(counted, what="20 blocks counted")
        self.assertIsNone(seeder.error)
        self.assertEqual(seeder.bytes_answered, want)
        self.assertEqual(record.downloaded, want)
        self.assertEqual(self.host.lib.VLK_Stat_GetDownloaded(task.handle), want)

    def test_upload_limited_libtorrent_seeder(self):
        """A libtorrent seeder held to 200,000 B/s: the kernel's record of it never shows more
        than the seeder says it sent."""
        data = self.data["odd-piece"]
        seed = LibtorrentPeer(data.torrent, data.seed_dir)
        self.addCleanup(seed.close)
        seed.handle.set_upload_limit(200000)
        seed.wait_seeding()
        task = self.started(self.task(data, self.folder("accounting-lt")))
        self.host.add_source(task, "127.0.0.1", seed.listen_port)
        most = 0

        def done():
            nonlocal most
            # Ours first: a block that arrives between the two reads then counts on their side
            # only, never on ours alone.
            records = self.host.peer_records(task)
            sent = seed.status().total_payload_upload
            for r in records:
                self.assertLessEqual(r.downloaded, sent + 16 * KIB)  # one block in flight
                most = max(most, r.downloaded)
            return self.host.lib.VLK_Downloader_IsFinished(task.handle) == 1
        wait_until(done, what="download from the limited seeder")
        self.assertSameData(data, task.dest)
        self.assertLessEqual(most, data.view["total_size"])


class Priorities(TransferCase):
    def test_skipped_middle_file(self):
        """Three files, the middle one skipped before the task runs: the task finishes once
        the outer files are complete, and the middle file holds no bytes beyond the pieces it
        shares with them."""
        piece = 32 * KIB
        sizes = (100000, 200000, 100000)
        root = self.folder("prio-data")
        data = DataSet(root, "prio", {"a.bin": sizes[0], "b.bin": sizes[1], "c.bin": sizes[2]},
                       piece)
        task = self.task(data, self.folder("prio-leech"), execute=False)
        lib = self.host.lib
        self.assertEqual(lib.VLK_Downloader_SetFilePriority(task.handle, 1, SKIP_FILE, 1), 1)
        self.assertTrue(lib.VLK_Downloader_Execute(task.handle))
        self.started(task)
        with LibtorrentPeer(data.torrent, data.seed_dir) as seed:
            seed.wait_seeding()
            self.host.add_source(task, "127.0.0.1", seed.listen_port)
            self.wait_finished(task, "selected files")
        for rel in ("a.bin", "c.bin"):
            self.assertEqual(_digest(os.path.join(task.dest, rel)),
                             _digest(os.path.join(data.source, rel)), rel)

        # Bytes of b.bin that share a piece with a.bin or c.bin may be there; no other may.
        start, end = sizes[0], sizes[0] + sizes[1]
        shared_head = (start // piece + 1) * piece - start
        shared_tail = end - (end // piece) * piece
        middle = (shared_head, sizes[1] - shared_tail)
        path = os.path.join(task.dest, "b.bin")
        if os.path.exists(path):
            with open(path, "rb") as f:
                f.seek(middle[0])
                body = f.read(middle[1] - middle[0])
            self.assertEqual(body.count(0), len(body),
                             "b.bin holds data outside the shared pieces")
        self.assertLess(lib.VLK_Stat_GetTotalFileHaveSize(task.handle), data.view["total_size"])


class PeerTable(TransferCase):
    def test_max_count_cuts_the_table(self):
        """Ten raw peers connect in; asked for at most 4 records into a zeroed array of 10,
        the kernel reports 4 and leaves the other slots untouched; each record names one of
        the peers by port and id, its client text read from the id."""
        data = self.data["folder"]
        task = self.started(self.task(data, self.folder("table")))
        self.host.pause(task)
        raws = []
        ids = {}
        for i in range(10):
            raw = raw_peer.RawPeer.connect(self.host.listen_address)
            self.addCleanup(raw.close)
            peer_id = b"-LT1%d%d0-" % (i // 5, i % 5) + os.urandom(12)
            raw.send_handshake(data.view["info_hash"], peer_id)
            raw.read_handshake()
            raw.send_raw(raw_peer.bitfield(data.view["piece_count"], set()))
            raws.append(raw)
            ids[raw.local_port] = peer_id
        wait_until(lambda: len(self.host.peer_records(task)) == 10, what="ten peer records")

        records = (velkor.PeerDataRecord * 10)()
        count = ctypes.c_int32(0)
        self.host.lib.VLK_Stat_GetPeerData(task.handle, records, ctypes.byref(count), 4)
        self.assertEqual(count.value, 4)
        for i in range(4, 10):
            self.assertEqual(bytes(records[i]), bytes(ctypes.sizeof(velkor.PeerDataRecord)),
                             "slot %d written" % i)
        seen = set()
        for r in records[:4]:
            self.assertIn(r.port, ids)
            peer_id = ids[r.port]
            self.assertEqual(bytes(r.peer_id), peer_id)
            self.assertEqual(r.client.decode(), "LibTorrent " + ".".join(chr(c) for c in
                                                                       peer_id[3:7]))
            self.assertEqual((r.ip_text, r.outgoing), ("127.0.0.1", 0))
            seen.add(r.port)
        self.assertEqual(len(seen), 4)


if __name__ == "__main__":
    unittest.main()
