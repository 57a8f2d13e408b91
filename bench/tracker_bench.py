"""What announcing costs, against opentracker on 127.0.0.1 (several HTTP and UDP ports):

  idle   --tasks seeding tasks of small distinct torrents, each announcing to 5 trackers (3 HTTP,
         2 UDP, each URL a tier of its own), in one process: once every tracker of every task
         has answered, CPU (% of one core) over --window seconds and the process's threads,
         for the kernel and for python3-libtorrent in the same run on the same torrents; the
         kernel's threads are also read while its first announces are in flight
  first  the time from starting a download to the first connected peer, when the only source
         is the tracker (a python3-libtorrent seeder announced there first), kernel against a
         python3-libtorrent leecher, --rounds times each, alternating

    tracker_bench.py [--only idle,first] [--tasks N] [--window S] [--rounds N] [--work DIR]
                     [--lib PATH]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INTEROP = os.path.join(ROOT, "tests", "interop")
sys.path.insert(0, INTEROP)
sys.path.insert(0, HERE)
import fixtures  # noqa: E402
import velkor  # noqa: E402
from kernel_host import info_hash_of  # noqa: E402
from peers import (LIBTORRENT_SETTINGS, end_process, free_port, free_udp_port,  # noqa: E402
                   is_listening, opentracker_whitelist, wait_until)
from idle_bench import add_started_torrents  # noqa: E402
from transfer_bench import PYTHON  # noqa: E402

SMALL_SIZE = 64 << 10
SMALL_PIECE = 16 << 10
GUARD_S = 600
SETTLE_S = 2


# ---- the child processes ----

def usage_over(window):
    cpu, start = sum(os.times()[:2]), time.monotonic()
    time.sleep(window)
    cpu, wall = sum(os.times()[:2]) - cpu, time.monotonic() - start
    return {"cpu": 100 * cpu / wall, "threads": thread_count()}


def thread_count():
    return len(os.listdir("/proc/self/task"))


def kernel_host():
    from kernel_host import KernelHost
    port = free_port(20000, 32767)
    return KernelHost({"port": port, "minport": port, "maxport": port, "no_peer_id": 1,
                       "rerequest_interval": 300.0})


def idle_kernel(job):
    host = kernel_host()
    try:
        before = thread_count()
        tasks = [host.add_task(torrent, data) for torrent, data in job["seeds"]]
        peak = before

        def all_answered():
            nonlocal peak
            peak = max(peak, thread_count())
            return all(rows and all(r.status.startswith(b"Ok,") for r in rows)
                       for rows in (velkor.announce_rows(host.lib, t.handle) for t in tasks))
        wait_until(all_answered, GUARD_S, "every tracker answered", interval=0.05)
        time.sleep(SETTLE_S)
        usage = usage_over(job["window"])
        usage.update(threads_before=before, threads_announcing=peak)
        return usage
    finally:
        host.close()


def idle_libtorrent(job):
    import libtorrent as lt
    count = len(job["seeds"])
    pack = dict(LIBTORRENT_SETTINGS, alert_mask=0, listen_interfaces="127.0.0.1:0",
                announce_to_all_trackers=True, announce_to_all_tiers=True,
                active_seeds=count, active_limit=count)
    ses = lt.session(pack)
    before = thread_count()
    handles = add_started_torrents(ses, job["seeds"])

    # libtorrent's tracker entries say "verified" once a tracker answered.
    wait_until(lambda: all(all(t.get("verified") for t in h.trackers()) for h in handles),
               GUARD_S, "libtorrent: every tracker answered", interval=0.2)
    time.sleep(SETTLE_S)
    usage = usage_over(job["window"])
    usage.update(threads_before=before, threads_announcing=usage["threads"])
    return usage


def first_peer_kernel(job):
    host = kernel_host()
    times = []
    try:
        for i in range(job["rounds"]):
            dest = fixtures.empty_folder(os.path.join(job["work"], "first-k%d" % i))
            start = time.monotonic()
            task = host.add_task(job["torrent"], os.path.join(dest, job["name"]))
            # A small download may be over (and its peer gone) between two looks: bytes
            # received count as a peer found too.
            wait_until(lambda: host.lib.VLK_Stat_GetTotalPeerCount(task.handle) > 0 or
                       host.lib.VLK_Stat_GetDownloaded(task.handle) > 0, GUARD_S,
                       "kernel: first peer", interval=0.002)
            times.append(time.monotonic() - start)
            host.remove_task(task)
        return times
    finally:
        host.close()


def first_peer_libtorrent(job):
    import libtorrent as lt
    times = []
    for i in range(job["rounds"]):
        dest = fixtures.empty_folder(os.path.join(job["work"], "first-lt%d" % i))
        ses = lt.session(dict(LIBTORRENT_SETTINGS, alert_mask=0,
                              listen_interfaces="127.0.0.1:0"))
        start = time.monotonic()
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(job["torrent"])
        params.save_path = dest
        params.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
        handle = ses.add_torrent(params)
        wait_until(lambda: handle.status().num_peers > 0 or
                   handle.status().total_payload_download > 0, GUARD_S, "libtorrent: first peer",
                   interval=0.002)
        times.append(time.monotonic() - start)
        del handle
        del ses
    return times


ROLES = {"idle_kernel": idle_kernel, "idle_lt": idle_libtorrent,
         "first_kernel": first_peer_kernel, "first_lt": first_peer_libtorrent}


def child(role, job_path):
    with open(job_path) as f:
        job = json.load(f)
    print(json.dumps(ROLES[role](job)), flush=True)


def run_child(args, role, job):
    path = os.path.join(args.work, "job-%s.json" % role)
    with open(path, "w") as f:
        json.dump(job, f)
    env = dict(os.environ, VLK_KERNEL_LIB=args.lib)
    out = subprocess.run([PYTHON, os.path.abspath(__file__), "child", role, path], env=env,
                         stdout=subprocess.PIPE, text=True, timeout=GUARD_S * 2)
    if out.returncode != 0:
        sys.exit("%s failed (exit %d)" % (role, out.returncode))
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- the benchmark ----

def small_torrents(work, count, urls):
    import libtorrent as lt
    folder = os.path.join(work, "tracked")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    pairs = []
    for i in range(count):
        data = os.path.join(folder, "tracked-%04d.bin" % i)
        with open(data, "wb") as f:
            f.write(random.Random(i).randbytes(SMALL_SIZE))
        fs = lt.file_storage()
        lt.add_files(fs, data)
        t = lt.create_torrent(fs, SMALL_PIECE, flags=lt.create_torrent.v1_only)
        for tier, url in enumerate(urls):
            t.add_tracker(url, tier)
        lt.set_piece_hashes(t, folder)
        torrent = data + ".torrent"
        with open(torrent, "wb") as f:
            f.write(lt.bencode(t.generate()))
        pairs.append((torrent, data))
    return pairs


class Tracker:
    """opentracker on fixed ports of 127.0.0.1 (several HTTP, several UDP) with a whitelist of
    info hashes; restart() picks up hashes added since."""

    def __init__(self, work, http_ports, udp_ports):
        self.dir = os.path.join(work, "opentracker")
        os.makedirs(self.dir, exist_ok=True)
        self.whitelist = os.path.join(self.dir, "whitelist")
        self.http_ports = http_ports
        self.args = [shutil.which("opentracker") or "opentracker", "-i", "127.0.0.1"]
        for port in http_ports:
            self.args += ["-p", str(port)]
        for port in udp_ports:
            self.args += ["-P", str(port)]
        self.log = open(os.path.join(self.dir, "output.txt"), "wb")
        self.process = None

    def allow(self, info_hashes):
        with open(self.whitelist, "a") as f:
            f.writelines(h.hex() + "\n" for h in info_hashes)

    def restart(self):
        self.close_process()
        self.process = subprocess.Popen(self.args + opentracker_whitelist(self.dir), cwd=self.dir, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(lambda: all(is_listening(p) for p in self.http_ports), 30, "opentracker")

    def close_process(self):
        if self.process:
            end_process(self.process, 10, terminate=True)

    def close(self):
        self.close_process()
        self.log.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default="idle,first")
    parser.add_argument("--tasks", type=int, default=100)
    parser.add_argument("--window", type=float, default=30)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bench-data"))
    parser.add_argument("--lib", default=os.path.join(ROOT, "build", "kernel", "libVelkorAPI.so"))
    args = parser.parse_args()
    args.lib = os.path.abspath(args.lib)
    args.work = os.path.abspath(os.path.join(args.work, "tracker"))
    os.makedirs(args.work, exist_ok=True)
    only = set(args.only.split(","))

    # The torrents name the tracker's ports, and the tracker's whitelist names the torrents:
    # the ports are taken first, the torrents made, then the tracker started on those ports.
    http_ports = [free_port() for _ in range(3)]
    udp_ports = [free_udp_port() for _ in range(2)]
    urls = (["http://127.0.0.1:%d/announce" % p for p in http_ports] +
            ["udp://127.0.0.1:%d/announce" % p for p in udp_ports])
    seeds = small_torrents(args.work, args.tasks, urls)
    tracker = Tracker(args.work, http_ports, udp_ports)
    open(tracker.whitelist, "w").close()
    tracker.allow(info_hash_of(t) for t, _ in seeds)
    tracker.restart()
    try:
        if "idle" in only:
            job = {"seeds": seeds, "window": args.window}
            k = run_child(args, "idle_kernel", job)
            lt_usage = run_child(args, "idle_lt", job)
            print("idle: %d seeding tasks, 5 trackers each (3 HTTP, 2 UDP), %.0f s window" %
                  (args.tasks, args.window))
            print("  %-10s %9s %9s %9s %9s" % ("", "CPU %", "threads", "before", "announcing"))
            for name, u in (("kernel", k), ("libtorrent", lt_usage)):
                print("  %-10s %9.2f %9d %9d %9d" % (name, u["cpu"], u["threads"],
                                                     u["threads_before"],
                                                     u["threads_announcing"]))
            print("  CPU ratio kernel/libtorrent: %.2f" %
                  (k["cpu"] / lt_usage["cpu"] if lt_usage["cpu"] else float("nan")), flush=True)
        if "first" in only:
            first_peer(args, tracker, urls)
    finally:
        tracker.close()


def first_peer(args, tracker, urls):
    import libtorrent as lt
    data_dir = os.path.join(args.work, "first")
    os.makedirs(data_dir, exist_ok=True)
    data = os.path.join(data_dir, "first.bin")
    fixtures.write_random(data, 4 << 20, 99)
    torrent = os.path.join(args.work, "first.torrent")
    fixtures.libtorrent_torrent(data, torrent, 64 << 10, tiers=[[urls[0]]])
    # The tracker's whitelist is read at start: this torrent's hash is added by a restart.
    tracker.allow([info_hash_of(torrent)])
    tracker.restart()
    ses = lt.session(dict(LIBTORRENT_SETTINGS, alert_mask=0, listen_interfaces="127.0.0.1:0"))
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = data_dir
    params.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    seed = ses.add_torrent(params)
    wait_until(lambda: seed.status().is_seeding and any(t.get("verified") for t in seed.trackers()),
               GUARD_S, "seeder announced")
    job = {"torrent": torrent, "name": "first.bin", "rounds": 1, "work": args.work}
    kernel, theirs = [], []
    for _ in range(args.rounds):
        kernel += run_child(args, "first_kernel", job)
        theirs += run_child(args, "first_lt", job)
    k, t = statistics.median(kernel), statistics.median(theirs)
    print("first peer through the tracker (median of %d): kernel %.3f s, libtorrent %.3f s, "
          "ratio %.2f" % (args.rounds, k, t, k / t if t else float("nan")), flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
