"""What idle work costs: CPU (% of one core) and threads of the kernel and of python3-libtorrent,
each in a child process of its own, in the same run on the same torrents, over loopback:

  idle   N seeding tasks of small distinct torrents (one 64 KiB file each, 16 KiB pieces) in
         one process with no peers, for each N of --tasks
  peers  one seeding task and 200 raw peers of this script that complete the handshake, read
         and discard what they are sent and otherwise stay silent
  stat   a loopback download by the kernel from a python3-libtorrent seeder, timed alone,
         while a second thread of the host calls Stat exports about 10,000 times a second, and
         while that thread calls libc's getpid as often instead (the same busy host thread
         without the kernel), in turn, --stat-rounds times each (the call rate is printed)

The figures are taken over --window seconds once every task runs (kernel state 3, libtorrent
seeding) and the peers are connected.

    idle_bench.py [--only idle,peers,stat] [--tasks 100,1000] [--window S] [--peers N]
                  [--stat-mib N] [--stat-rounds N] [--work DIR] [--lib PATH]
"""
import argparse
import ctypes
import functools
import glob
import json
import os
import random
import selectors
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INTEROP = os.path.join(ROOT, "tests", "interop")
sys.path.insert(0, INTEROP)
import fixtures  # noqa: E402
import velkor  # noqa: E402
from peers import LIBTORRENT_SETTINGS, end_process, free_port, wait_until  # noqa: E402
from hostile_peers_bench import greeted_peers  # noqa: E402
from transfer_bench import DEAD_TRACKER, LIBTORRENT_ROLE, PYTHON, PeerProcess  # noqa: E402

SMALL_SIZE = 64 << 10
SMALL_PIECE = 16 << 10
STAT_PIECE = 1 << 20
SETTLE_S = 2
START_GUARD_S = 600
# The download runs with no polling thread, with one calling libc's getpid through ctypes (the
# cost of a busy host thread alone) and with one calling the kernel's STAT_CALLS.
POLL_MODES = ("none", "getpid", "Stat")
STAT_CALLS = ("VLK_Stat_GetDownloaded", "VLK_Downloader_GetState", "VLK_Stat_GetDownloadRate",
              "VLK_Stat_GetTotalPeerCount")


# ---- the child processes ----

def usage_over(window):
    """This process's CPU use over window seconds (% of one core) and its thread count."""
    cpu, start = sum(os.times()[:2]), time.monotonic()
    time.sleep(window)
    cpu, wall = sum(os.times()[:2]) - cpu, time.monotonic() - start
    return {"cpu": 100 * cpu / wall, "threads": len(os.listdir("/proc/self/task"))}


def kernel_host(max_in):
    from kernel_host import KernelHost
    port = free_port(20000, 32767)
    return KernelHost({"port": port, "minport": port, "maxport": port, "max_allow_in": max_in})


def wait_running(host, task):
    running, failed = velkor.STATE_RUNNING, velkor.STATE_FAILED
    if host.wait_state(task, (running, failed), START_GUARD_S) != running:
        sys.exit("a task failed; log:\n" + host.log_text(task))


def serve_kernel(job):
    """Seeds every (torrent, data) of the job; yields once all run, then the connected peers."""
    host = kernel_host(job["max_in"])
    try:
        tasks = [host.add_task(torrent, data) for torrent, data in job["seeds"]]
        for task in tasks:
            wait_running(host, task)
        yield host.listen_port
        yield sum(host.lib.VLK_Stat_GetTotalPeerCount(t.handle) for t in tasks)
    finally:
        host.close()


def add_started_torrents(ses, seeds):
    """Adds every (torrent, data file) to a libtorrent session, started and not auto-managed;
    returns the handles."""
    import libtorrent as lt
    handles = []
    for torrent, data in seeds:
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(torrent)
        params.save_path = os.path.dirname(data)
        params.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
        handles.append(ses.add_torrent(params))
    return handles


def serve_libtorrent(job):
    import libtorrent as lt
    pack = dict(LIBTORRENT_SETTINGS, alert_mask=0, listen_interfaces="127.0.0.1:0")
    count = len(job["seeds"])
    pack.update(active_seeds=count, active_limit=count, connections_limit=job["max_in"])
    ses = lt.session(pack)
    handles = add_started_torrents(ses, job["seeds"])
    wait_until(lambda: all(h.status().is_seeding for h in handles), START_GUARD_S,
               "libtorrent seeding")
    yield ses.listen_port()
    yield sum(h.status().num_peers for h in handles)


class Poller(threading.Thread):
    """Calls functions (without arguments) in turn, rate times a second, until stopped."""

    def __init__(self, functions, rate):
        super().__init__()
        self.functions, self.rate = functions, rate
        self.calls = 0
        self.stopping = threading.Event()

    def run(self):
        start = time.perf_counter()
        while not self.stopping.is_set():
            self.functions[self.calls % len(self.functions)]()
            self.calls += 1
            ahead = start + self.calls / self.rate - time.perf_counter()
            if ahead > 0.001:
                time.sleep(ahead)

    def stop(self):
        self.stopping.set()
        self.join()


def download_with_polling(job):
    """The kernel's download times from the seeder of job in each of POLL_MODES in turn,
    job["rounds"] times each."""
    host = kernel_host(100)
    lib = host.lib
    results = []
    try:
        for mode in POLL_MODES * job["rounds"]:
            dest = fixtures.empty_folder(job["dest"])
            task = host.add_task(job["torrent"], os.path.join(dest, job["name"]))
            wait_running(host, task)
            calls = {"getpid": [ctypes.CDLL(None).getpid],
                     "Stat": [functools.partial(getattr(lib, name), task.handle)
                              for name in STAT_CALLS]}.get(mode)
            poller = Poller(calls, job["rate"])
            cpu, start = sum(os.times()[:2]), time.monotonic()
            if calls:
                poller.start()
            host.add_source(task, "127.0.0.1", job["seed_port"])
            wait_until(lambda: lib.VLK_Downloader_IsFinished(task.handle) == 1, START_GUARD_S,
                       "download", interval=0.01)
            wall = time.monotonic() - start
            if calls:
                poller.stop()
            results.append({"mode": mode, "wall": wall, "cpu": sum(os.times()[:2]) - cpu,
                            "rate": poller.calls / wall})
            host.remove_task(task)
        return results
    finally:
        host.close()


def child(role, job_path):
    with open(job_path) as f:
        job = json.load(f)
    if role == "stat":
        print(json.dumps(download_with_polling(job)), flush=True)
        return
    steps = (serve_kernel if role == "kernel" else serve_libtorrent)(job)
    print(next(steps), flush=True)
    sys.stdin.readline()  # the peers are connected
    time.sleep(SETTLE_S)
    usage = usage_over(job["window"])
    usage["peers"] = next(steps)
    print(json.dumps(usage), flush=True)
    sys.stdin.read()
    steps.close()


# ---- the benchmark ----

class Child:
    """A child process of this script in one role with a job (a dict passed in a file); its
    lines come back through read()."""

    def __init__(self, work, role, job, lib):
        path = os.path.join(work, "job-%s.json" % role)
        with open(path, "w") as f:
            json.dump(job, f)
        env = dict(os.environ, VLK_KERNEL_LIB=lib)
        self.process = subprocess.Popen([PYTHON, os.path.abspath(__file__), "child", role, path],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=env)

    def read(self):
        line = self.process.stdout.readline()
        if not line:
            end_process(self.process, 10)
            sys.exit("the child process ended early (exit code %s)" % self.process.returncode)
        return json.loads(line)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def close(self):
        self.process.stdin.close()
        end_process(self.process, 300)


def small_torrents(work, count):
    """count (torrent, data file) pairs, each file 64 KiB of its own; written once, kept."""
    import libtorrent as lt
    folder = os.path.join(work, "small")
    os.makedirs(folder, exist_ok=True)
    pairs = []
    for i in range(count):
        data = os.path.join(folder, "idle-%04d.bin" % i)
        torrent = data + ".torrent"
        if not os.path.exists(torrent):
            with open(data, "wb") as f:
                f.write(random.Random(i).randbytes(SMALL_SIZE))
            fs = lt.file_storage()
            lt.add_files(fs, data)
            t = lt.create_torrent(fs, SMALL_PIECE, flags=lt.create_torrent.v1_only)
            t.add_tracker(DEAD_TRACKER)  # the kernel wants an announce; nothing listens there
            lt.set_piece_hashes(t, folder)
            with open(torrent, "wb") as f:
                f.write(lt.bencode(t.generate()))
        pairs.append((torrent, data))
    return pairs


class Drain:
    """Reads and discards whatever reaches the raw peers, on a thread of its own."""

    def __init__(self, peers):
        self.selector = selectors.DefaultSelector()
        for peer in peers:
            peer.sock.setblocking(False)
            self.selector.register(peer.sock, selectors.EVENT_READ)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            for key, _ in self.selector.select(0.2):
                try:
                    if key.fileobj.recv(65536):
                        continue
                except OSError:
                    pass
                self.selector.unregister(key.fileobj)

    def close(self):
        self.stop.set()
        self.thread.join()


def serve_and_measure(args, role, seeds, peer_count=0):
    """CPU %, threads and connected peers of a child serving seeds with peer_count raw peers."""
    job = {"seeds": seeds, "window": args.window, "max_in": max(1000, 2 * peer_count)}
    server = Child(args.work, role, job, args.lib)
    peers, drain = [], None
    try:
        port = server.read()
        if peer_count:
            info_hash = fixtures.libtorrent_view(seeds[0][0])["info_hash"]
            peers = greeted_peers(port, info_hash, peer_count)
            drain = Drain(peers)
        server.send("go")
        return server.read()
    finally:
        if drain:
            drain.close()
        for peer in peers:
            peer.close()
        server.close()


def ratio(ours, theirs):
    return "%.2f" % (ours / theirs) if theirs else "-"


def usage_table(rows):
    """rows: (label, kernel usage, libtorrent usage)."""
    print("  %-12s %8s %8s %7s %9s %9s %7s %11s" % (
        "", "threads", "threads", "", "CPU %", "CPU %", "", "peers at"))
    print("  %-12s %8s %8s %7s %9s %9s %7s %11s" % (
        "", "kernel", "lt", "ratio", "kernel", "lt", "ratio", "end (k/lt)"))
    for label, k, lt in rows:
        print("  %-12s %8d %8d %7s %9.2f %9.2f %7s %11s" % (
            label, k["threads"], lt["threads"], ratio(k["threads"], lt["threads"]),
            k["cpu"], lt["cpu"], ratio(k["cpu"], lt["cpu"]),
            "%d/%d" % (k["peers"], lt["peers"])), flush=True)


def idle_tasks(args):
    print("-- %s idle seeding tasks, no peers (%g s window)" % (args.tasks, args.window))
    rows = []
    for count in (int(n) for n in args.tasks.split(",")):
        seeds = small_torrents(args.work, count)
        rows.append(("%d tasks" % count, serve_and_measure(args, "kernel", seeds),
                     serve_and_measure(args, "libtorrent", seeds)))
    usage_table(rows)


def idle_peers(args):
    print("-- one seeding task, %d idle peers (%g s window)" % (args.peers, args.window))
    seeds = small_torrents(args.work, 1)
    usage_table([("%d peers" % args.peers,
                  serve_and_measure(args, "kernel", seeds, args.peers),
                  serve_and_measure(args, "libtorrent", seeds, args.peers))])


def stat_polling(args):
    print("-- %d MiB download, a host thread calling Stat exports %d times a second"
          % (args.stat_mib, args.stat_rate))
    folder = os.path.join(args.work, "stat")
    name = "stat-%dm.bin" % args.stat_mib
    data = os.path.join(folder, name)
    torrent = data + ".torrent"
    if not os.path.exists(torrent):
        fixtures.write_random(data, args.stat_mib << 20, args.stat_mib)
        fixtures.libtorrent_torrent(data, torrent, STAT_PIECE, tiers=[[DEAD_TRACKER]])
    subprocess.run(["cat", data], stdout=subprocess.DEVNULL, check=True)
    seeder = PeerProcess([PYTHON, "-c", LIBTORRENT_ROLE, INTEROP, "seed", torrent, folder])
    try:
        job = {"torrent": torrent, "name": name, "dest": os.path.join(args.work, "stat-leech"),
               "seed_port": seeder.port, "rate": args.stat_rate, "rounds": args.stat_rounds}
        leecher = Child(args.work, "stat", job, args.lib)
        runs = leecher.read()
        leecher.close()
    finally:
        seeder.close()
        shutil.rmtree(os.path.join(args.work, "stat-leech"), ignore_errors=True)
    print("  %-10s %9s %9s %12s" % ("polling", "wall s", "CPU s", "calls/s"))
    for r in runs:
        print("  %-10s %9.2f %9.2f %12.0f" % (r["mode"], r["wall"], r["cpu"], r["rate"]))
    best = {mode: min(r["wall"] for r in runs if r["mode"] == mode) for mode in POLL_MODES}
    print("  slowdown of the best times: Stat / none %s, Stat / getpid %s" % (
        ratio(best["Stat"], best["none"]), ratio(best["Stat"], best["getpid"])))


def default_lib():
    # The build's own kernel first: build/install-test holds an installed copy that may be older.
    built = os.path.join(ROOT, "build", "kernel", "libVelkorAPI.so")
    if os.path.exists(built):
        return built
    found = sorted(glob.glob(os.path.join(ROOT, "build", "**", "libVelkorAPI.so*"),
                             recursive=True))
    return found[0] if found else built


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bench-data"))
    parser.add_argument("--lib", default=default_lib())
    parser.add_argument("--window", type=float, default=10)
    parser.add_argument("--tasks", default="100,1000")
    parser.add_argument("--peers", type=int, default=200)
    parser.add_argument("--stat-mib", type=int, default=256)
    parser.add_argument("--stat-rate", type=int, default=10000)
    parser.add_argument("--stat-rounds", type=int, default=2)
    parser.add_argument("--only", default="idle,peers,stat")
    args = parser.parse_args()
    args.work = os.path.join(os.path.abspath(args.work), "idle")
    args.lib = os.path.abspath(args.lib)
    os.makedirs(args.work, exist_ok=True)
    scenarios = {"idle": idle_tasks, "peers": idle_peers, "stat": stat_polling}
    for name in args.only.split(","):
        scenarios[name](args)


if __name__ == "__main__":
    if sys.argv[1:2] == ["child"]:
        child(*sys.argv[2:4])
    else:
        main()
