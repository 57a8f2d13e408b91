"""Times the kernel downloading and seeding over loopback against aria2c and python3-libtorrent,
with python3-libtorrent seeders, all in one run on the same page-cached data:

  (a) one libtorrent seeder -> one leecher (kernel, aria2c, libtorrent)
  (b) one libtorrent seeder -> the measured leecher plus two libtorrent leechers at once, each
      leecher told the addresses of the seeder and of the other two, as a tracker would
  (c) (a) through a relay that delays each direction by 25 ms (a 50 ms round trip)
  (d) a kernel seeder and a libtorrent seeder, each serving one libtorrent leecher
  (e) (a) through a relay that delays each direction by 100 ms (a 200 ms round trip), for the
      kernel and libtorrent (aria2c keeps too few requests in flight to be worth the minutes)

Every leecher and seeder is a process of its own. For each measured leecher the table gives the
wall time from its start until it reports the download complete, its CPU seconds (user + system)
and peak RSS over its whole life, the wall time to its exit, and the ratios ours / theirs. Ours
is `pellago download` and `pellago seed`; the libtorrent leechers are Python processes (about
25 MiB of their RSS is the interpreter with the loaded library, an idle session included).

    transfer_bench.py [--size-mib N] [--only a,b,c,d,e] [--work DIR] [--pellago PATH]
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The loopback fixtures the interop tests use: tracker, relay, free ports.
INTEROP = os.path.join(ROOT, "tests", "interop")
sys.path.insert(0, INTEROP)
from fixtures import empty_folder  # noqa: E402
from peers import Tracker, end_process, free_port  # noqa: E402
from relay import DelayRelay  # noqa: E402

PYTHON = "/usr/bin/python3"
PIECE = 1 << 20
DELAY_S = 0.025
LONG_DELAY_S = 0.1
HANG_GUARD_S = 3600
DEAD_TRACKER = "http://127.0.0.1:9/announce"

# The libtorrent peers of the benchmark, run as child processes of this script:
#   seed TORRENT SAVE                         prints "PORT n" once it serves
#   leech TORRENT SAVE PEERS DONE LISTEN HOLD  dials the comma-separated PEERS, creates DONE when
#                                             complete; with HOLD 1 it prints "PORT n" once it
#                                             listens and dials only after a line on stdin
# A dial that finds no listener yet is tried again after a second, not libtorrent's minute.
LIBTORRENT_ROLE = r"""
import os, sys, time
sys.path.insert(0, sys.argv[1])
import libtorrent as lt
from peers import LIBTORRENT_SETTINGS
role, torrent, save = sys.argv[2], sys.argv[3], sys.argv[4]
pack = dict(LIBTORRENT_SETTINGS)
pack["listen_interfaces"] = "127.0.0.1:" + (sys.argv[7] if role == "leech" else "0")
pack["alert_mask"] = 0
pack["min_reconnect_time"] = 1
ses = lt.session(pack)
params = {"ti": lt.torrent_info(torrent), "save_path": save}
if role == "seed":
    params["flags"] = lt.torrent_flags.seed_mode
h = ses.add_torrent(params)
if role == "seed":
    while not h.status().is_seeding:
        time.sleep(0.01)
    print("PORT %d" % ses.listen_port(), flush=True)
    sys.stdin.read()
    sys.exit(0)
ready = (lt.torrent_status.downloading, lt.torrent_status.finished, lt.torrent_status.seeding)
while h.status().state not in ready:
    time.sleep(0.005)
if sys.argv[8] == "1":
    print("PORT %d" % ses.listen_port(), flush=True)
    sys.stdin.readline()
for peer in sys.argv[5].split(","):
    ip, port = peer.rsplit(":", 1)
    h.connect_peer((ip, int(port)))
deadline = time.monotonic() + HANG_GUARD_S
while not h.status().is_finished:
    if time.monotonic() > deadline:
        sys.exit("no finish")
    time.sleep(0.02)
open(sys.argv[6], "w").close()
""".replace("HANG_GUARD_S", str(HANG_GUARD_S))


def proc_cpu(pid):
    """User + system CPU seconds a live process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status_kib(pid, field):
    """A KiB figure of a live process's status (VmRSS, VmHWM for the peak RSS ...); 0 when
    absent."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class PeerProcess:
    """A peer child process (a libtorrent seeder or held leecher, or `pellago seed`) that prints
    its port ("PORT n", or "... on port n") once it listens; its output goes to a file so it
    never blocks."""

    def __init__(self, cmd, env=None, stop_signal=None):
        self.stop_signal = stop_signal
        self.output = tempfile.NamedTemporaryFile("w+", prefix="seeder-", suffix=".txt")
        self.process = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=self.output,
                                        stderr=subprocess.DEVNULL, text=True, env=env)
        deadline = time.time() + 300
        while True:
            with open(self.output.name) as f:
                found = re.search(r"(?:^PORT |on port )(\d+)", f.read(), re.M)
            if found:
                self.port = int(found.group(1))
                break
            if self.process.poll() is not None or time.time() > deadline:
                self.process.kill()
                sys.exit("peer did not start: %s" % " ".join(cmd))
            time.sleep(0.05)

    def close(self):
        if self.stop_signal is not None:
            self.process.send_signal(self.stop_signal)
        self.process.stdin.close()
        end_process(self.process, 30)
        self.output.close()


class Bench:
    def __init__(self, args):
        self.work = os.path.abspath(args.work)
        self.size_mib = args.size_mib
        self.env = dict(os.environ)
        self.tracker = Tracker()
        self.data, self.torrent = self.make_data()
        self.name = os.path.basename(self.data)
        self.leechers = args.leechers.split(",")
        self.pellago = os.path.abspath(args.pellago)

    def make_data(self):
        """One file of size_mib (every MiB differs), its torrent with 1 MiB pieces, both
        written once; the file is read once so that it is page-cached."""
        import libtorrent as lt
        os.makedirs(self.work, exist_ok=True)
        data = os.path.join(self.work, "transfer-%dm.bin" % self.size_mib)
        torrent = data + ".torrent"
        if not os.path.exists(data) or os.path.getsize(data) != self.size_mib << 20:
            with open(data, "wb") as f:
                chunk = os.urandom(1 << 20)
                for i in range(self.size_mib):
                    f.write(chunk[:-8] + i.to_bytes(8, "little"))
            if os.path.exists(torrent):
                os.remove(torrent)
        if not os.path.exists(torrent):
            fs = lt.file_storage()
            lt.add_files(fs, data)
            t = lt.create_torrent(fs, PIECE, flags=lt.create_torrent.v1_only)
            # Nothing listens there: peers find each other only as the benchmark tells them.
            t.add_tracker(DEAD_TRACKER)
            lt.set_piece_hashes(t, self.work)
            with open(torrent, "wb") as f:
                f.write(lt.bencode(t.generate()))
        subprocess.run(["cat", data], stdout=subprocess.DEVNULL, check=True)
        return data, torrent

    # ---- peers ----

    def lt_seeder(self):
        return PeerProcess([PYTHON, "-c", LIBTORRENT_ROLE, INTEROP,
                       "seed", self.torrent, self.work])

    def kernel_seeder(self):
        return PeerProcess([self.pellago, "seed", self.torrent, self.work, "--port", "0",
                       "--bind", "127.0.0.1"], stop_signal=signal.SIGINT)

    def leech_dir(self, label):
        return empty_folder(os.path.join(self.work, "leech-" + label))

    def leecher_cmd(self, kind, dest, port, done, listen=0, others=(), hold=False):
        """The command of a leecher of kind kernel, aria2c or libtorrent listening on listen (0:
        any port) and downloading into the folder dest from 127.0.0.1:port and the other leechers
        on the ports others; it creates the file done when the download completes. aria2c dials
        only the seeder (its tracker names one peer); the other leechers dial it."""
        peer = "127.0.0.1:%d" % port
        peers = [peer] + ["127.0.0.1:%d" % other for other in others]
        if kind == "kernel":
            # pellago exits 0 once the data is complete and verified; the marker follows.
            return ["/bin/sh", "-c", 'exec_then_mark() { "$@" >/dev/null 2>&1 && touch "%s"; }; '
                    'exec_then_mark "$0" "$@"' % done,
                    self.pellago, "download", self.torrent, dest,
                    *[arg for p in peers for arg in ("--peer", p)],
                    "--port", str(listen), "--bind", "127.0.0.1"]
        if kind == "aria2c":
            self.tracker.peer_port = port
            # Run when the download completes, before aria2c's closing announce and exit.
            hook = done + ".sh"
            with open(hook, "w") as f:
                f.write("#!/bin/sh\ntouch '%s'\n" % done)
            os.chmod(hook, 0o755)
            return [shutil.which("aria2c") or "aria2c",
                    "--no-conf=true", "--quiet=true", "--summary-interval=0",
                    "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                    "--enable-peer-exchange=false", "--bt-exclude-tracker=*",
                    "--bt-tracker=" + self.tracker.url,
                    "--listen-port=%d" % (listen or free_port()),
                    "--bt-external-ip=127.0.0.1", "--disable-ipv6=true", "--seed-time=0",
                    "--bt-require-crypto=false", "--bt-min-crypto-level=plain",
                    "--file-allocation=none", "--allow-overwrite=true",
                    "--auto-file-renaming=false", "--bt-stop-timeout=0", "--enable-rpc=false",
                    "--on-bt-download-complete=" + hook, "--dir=" + dest, self.torrent]
        return [PYTHON, "-c", LIBTORRENT_ROLE, INTEROP, "leech",
                self.torrent, dest, ",".join(peers), done, str(listen), "1" if hold else "0"]

    def run_leecher(self, kind, port, label, extra=0):
        """Runs one measured leecher downloading from 127.0.0.1:port, and extra unmeasured
        libtorrent leechers of the same seeder. Every leecher listens on a port chosen here and
        is told the others' ports; the unmeasured ones listen before the measured one starts and
        dial the moment it starts. Returns (wall s to complete, CPU s, peak RSS KiB, wall s to
        exit)."""
        subprocess.run(["sync"], check=True)
        dest = self.leech_dir(label)
        folders = [dest]
        listen = [free_port(20000, 32767) for _ in range(extra + 1)] if extra else [0]
        others = []
        for i in range(extra):
            other_dest = self.leech_dir("%s-other%d" % (label, i))
            folders.append(other_dest)
            told = [p for p in listen if p != listen[i + 1]]
            others.append(PeerProcess(self.leecher_cmd("libtorrent", other_dest, port,
                                                       os.path.join(other_dest, "done"),
                                                       listen[i + 1], told, hold=True)))
        stats = os.path.join(self.work, "leech-stats.txt")
        done = os.path.join(self.work, "leech-done")
        if os.path.exists(done):
            os.remove(done)
        start = time.perf_counter()
        # Measured under /usr/bin/time, a small process: a child forked straight from this one
        # would report this process's peak RSS as its own.
        process = subprocess.Popen(["/usr/bin/time", "-o", stats, "-f", "%U %S %M"] +
                                   self.leecher_cmd(kind, dest, port, done, listen[0],
                                                    listen[1:]), env=self.env,
                                   stdout=subprocess.DEVNULL)
        for other in others:
            other.process.stdin.write("go\n")
            other.process.stdin.flush()
        while not os.path.exists(done) and process.poll() is None:
            time.sleep(0.005)
        complete = time.perf_counter() - start
        process.wait()
        wall = time.perf_counter() - start
        with open(stats) as f:
            user, system, rss = f.read().split("\n")[-2].split()
        for other in others:
            end_process(other.process, HANG_GUARD_S)
            other.close()
        if process.returncode != 0:
            sys.exit("%s leecher failed with %d" % (kind, process.returncode))
        if os.path.getsize(os.path.join(dest, self.name)) != self.size_mib << 20:
            sys.exit("%s leecher left incomplete data" % kind)
        for path in folders:
            shutil.rmtree(path, ignore_errors=True)
        return complete, float(user) + float(system), int(rss), wall

    # ---- scenarios ----

    def leech_scenario(self, title, extra_leechers=0, delay=0.0, kinds=None):
        rows = {}
        for kind in kinds or self.leechers:
            seeder = self.lt_seeder()
            relay = None
            try:
                port = seeder.port
                if delay:
                    relay = DelayRelay(("127.0.0.1", seeder.port), delay)
                    port = relay.port
                rows[kind] = self.run_leecher(kind, port, kind, extra_leechers)
            finally:
                if relay:
                    relay.close()
                seeder.close()
        report_leech(title, rows)

    def seed_scenario(self, title):
        rows = {}
        for kind, start in (("kernel", self.kernel_seeder), ("libtorrent", self.lt_seeder)):
            seeder = start()
            try:
                pid = seeder.process.pid
                cpu_before = proc_cpu(pid)
                wall = self.run_leecher("libtorrent", seeder.port, "seeded-by-" + kind)[0]
                rows[kind] = (wall, proc_cpu(pid) - cpu_before, proc_status_kib(pid, "VmHWM"))
            finally:
                seeder.close()
        print(title)
        print("  %-12s %14s %16s %18s" % ("seeder", "leecher wall s", "seeder CPU s",
                                          "seeder peak RSS KiB"))
        for kind, (wall, cpu, rss) in rows.items():
            print("  %-12s %14.2f %16.2f %18d" % (kind, wall, cpu, rss))
        print_ratios("kernel", "libtorrent", rows,
                     ("leecher wall", "seeder CPU", "seeder RSS"))


def report_leech(title, rows):
    print(title)
    print("  %-12s %10s %10s %14s %8s %8s" % ("leecher", "wall s", "CPU s", "peak RSS KiB",
                                             "MiB/s", "exit s"))
    for kind, (wall, cpu, rss, exit_wall) in rows.items():
        print("  %-12s %10.2f %10.2f %14d %8.1f %8.2f" % (kind, wall, cpu, rss,
                                                         SIZE_MIB[0] / wall, exit_wall))
    for other in rows:
        if other != "kernel" and "kernel" in rows:
            print_ratios("kernel", other, rows, ("wall", "CPU", "RSS"))


def print_ratios(ours, theirs, rows, names):
    parts = ["%s %.2f" % (name, a / b if b else float("nan"))
             for name, a, b in zip(names, rows[ours], rows[theirs])]
    print("  ratio %s / %s: %s" % (ours, theirs, ", ".join(parts)))


SIZE_MIB = [0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--only", default="a,b,c,d,e", help="scenarios to run, e.g. a,d")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bench-data"))
    parser.add_argument("--pellago", default=os.path.join(ROOT, "build", "cli", "pellago"))
    parser.add_argument("--leechers", default="kernel,aria2c,libtorrent",
                        help="measured leechers of (a) to (c)")
    args = parser.parse_args()
    SIZE_MIB[0] = args.size_mib
    only = set(args.only.split(","))
    bench = Bench(args)
    size = "%d MiB in one file, 1 MiB pieces" % args.size_mib
    try:
        if "a" in only:
            bench.leech_scenario("(a) one libtorrent seeder -> one leecher, " + size)
        if "b" in only:
            bench.leech_scenario("(b) one libtorrent seeder -> the leecher + two libtorrent "
                                 "leechers at once, all told of each other, " + size,
                                 extra_leechers=2)
        if "c" in only:
            bench.leech_scenario("(c) (a) through a relay delaying each way by %d ms, %s"
                                 % (DELAY_S * 1000, size), delay=DELAY_S)
        if "d" in only:
            bench.seed_scenario("(d) seeder -> one libtorrent leecher, " + size)
        if "e" in only:
            kinds = [k for k in bench.leechers if k != "aria2c"]
            bench.leech_scenario("(e) (a) through a relay delaying each way by %d ms, %s"
                                 % (LONG_DELAY_S * 1000, size), delay=LONG_DELAY_S,
                                 kinds=kinds)
    finally:
        bench.tracker.close()
        for leftover in ("kernel", "aria2c", "libtorrent"):
            shutil.rmtree(os.path.join(bench.work, "leech-" + leftover), ignore_errors=True)


if __name__ == "__main__":
    main()
