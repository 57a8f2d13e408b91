"""Times pellago against mktorrent, transmission-create, python3-libtorrent and transmission-cli
on the same page-cached data in one run, and prints the ratios of wall time (ours / theirs)."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

TRACKER = "http://127.0.0.1:6969/announce"


def timed(cmd, **kw):
    """Best wall time of three runs of a command, and the peak RSS (KiB) of the last run."""
    best = None
    rss = 0
    for _ in range(3):
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, capture_output=True, text=True,
                              **kw)
        elapsed = time.perf_counter() - start
        if proc.returncode not in (0,):
            sys.exit("failed: %s\n%s" % (" ".join(cmd), proc.stderr))
        rss = int(proc.stderr.strip().splitlines()[-1])
        best = elapsed if best is None else min(best, elapsed)
    return best, rss


def big_file(work, size_mib):
    """The large data file both benchmarks use, written once (every MiB differs) and read once
    so that it is page-cached."""
    os.makedirs(work, exist_ok=True)
    data = os.path.join(work, "big.bin")
    if not os.path.exists(data) or os.path.getsize(data) != size_mib << 20:
        with open(data, "wb") as f:
            chunk = os.urandom(1 << 20)
            for i in range(size_mib):
                f.write(chunk[:-8] + i.to_bytes(8, "little"))
    subprocess.run(["cat", data], stdout=subprocess.DEVNULL, check=True)
    return data


def make_bench(pellago, work, size_mib):
    data = big_file(work, size_mib)
    out = os.path.join(work, "out.torrent")
    rows = {}
    rows["pellago make"] = timed([pellago, "make", data, "-o", out, "-t", TRACKER,
                                  "--piece-size", str(1 << 20), "--force"])
    rows["mktorrent -t 2"] = timed(["sh", "-c", "rm -f %s; mktorrent -t 2 -l 20 -a %s -o %s %s "
                                    ">/dev/null" % (out, TRACKER, out, data)])
    rows["transmission-create"] = timed(["sh", "-c", "rm -f %s; transmission-create -s 1024 -t %s "
                                         "-o %s %s >/dev/null" % (out, TRACKER, out, data)])
    report("make one %d MiB file, 1 MiB pieces" % size_mib, rows, "pellago make")

    tree = os.path.join(work, "small-files")
    if not os.path.isdir(tree):
        os.makedirs(tree)
        for i in range(1000):
            with open(os.path.join(tree, "f%04d.dat" % i), "wb") as f:
                f.write(os.urandom(1000 + i * 37))
    rows = {}
    rows["pellago make"] = timed([pellago, "make", tree, "-o", out, "-t", TRACKER, "--force"])
    rows["mktorrent -t 2"] = timed(["sh", "-c", "rm -f %s; mktorrent -t 2 -a %s -o %s %s "
                                    ">/dev/null" % (out, TRACKER, out, tree)])
    rows["transmission-create"] = timed(["sh", "-c", "rm -f %s; transmission-create -t %s -o %s %s"
                                         " >/dev/null" % (out, TRACKER, out, tree)])
    report("make a folder of 1,000 small files", rows, "pellago make")


LIBTORRENT_CHECK = r"""
import resource, sys, time
import libtorrent as lt
start = time.perf_counter()
ses = lt.session({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                  "enable_upnp": False, "enable_natpmp": False})
h = ses.add_torrent({"ti": lt.torrent_info(sys.argv[1]), "save_path": sys.argv[2],
                     "flags": lt.torrent_flags.upload_mode})
busy = (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data,
        lt.torrent_status.allocating)
while True:
    st = h.status()
    if st.has_metadata and st.state not in busy:
        break
    time.sleep(0.005)
elapsed = time.perf_counter() - start
assert st.num_pieces == h.torrent_file().num_pieces(), "libtorrent found data missing"
print(elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def time_pellago(pellago, torrent, folder):
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", pellago, "check", torrent, folder],
                          capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("pellago check failed:\n" + proc.stdout + proc.stderr)
    return elapsed, int(proc.stderr.strip().splitlines()[-1])


def time_libtorrent(torrent, folder):
    proc = subprocess.run(["/usr/bin/python3", "-c", LIBTORRENT_CHECK, torrent, folder],
                          capture_output=True, text=True, check=True)
    seconds, rss = proc.stdout.split()
    return float(seconds), int(rss)


def time_transmission(torrent, folder):
    """transmission-cli -v verifies and then seeds; its finish script marks the end of the
    verification, after which the client is stopped."""
    with tempfile.TemporaryDirectory() as cfg:
        with open(os.path.join(cfg, "settings.json"), "w") as f:
            json.dump({"dht-enabled": False, "lpd-enabled": False, "pex-enabled": False,
                       "port-forwarding-enabled": False, "utp-enabled": False,
                       "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1",
                       "message-level": 0}, f)
        done = os.path.join(cfg, "done")
        script = os.path.join(cfg, "finished.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\n" % done)
        os.chmod(script, 0o755)
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "transmission-cli", "-g", cfg, "-v",
                                 "-w", folder, "-p", "51999", "-f", script, torrent],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        while not os.path.exists(done):
            if proc.poll() is not None or time.perf_counter() - start > 300:
                sys.exit("transmission-cli did not finish verifying")
            time.sleep(0.002)
        elapsed = time.perf_counter() - start
        subprocess.run(["pkill", "-TERM", "-P", str(proc.pid)])
        _, err = proc.communicate(timeout=30)
        lines = [l for l in err.strip().splitlines() if l.strip().isdigit()]
        return elapsed, int(lines[-1]) if lines else 0


def best_of(n, fn, *args):
    runs = [fn(*args) for _ in range(n)]
    return min(runs, key=lambda r: r[0])


def check_bench(pellago, work, size_mib):
    """pellago check against python3-libtorrent's check and transmission-cli's verify of the
    same complete data and torrent."""
    data = big_file(work, size_mib)
    torrent = os.path.join(work, "check.torrent")
    subprocess.run([pellago, "make", data, "-o", torrent, "-t", TRACKER, "--piece-size",
                    str(1 << 20), "--force"], check=True, capture_output=True)
    rows = {
        "pellago check": best_of(3, time_pellago, pellago, torrent, work),
        "libtorrent check": best_of(3, time_libtorrent, torrent, work),
        "transmission verify": best_of(3, time_transmission, torrent, work),
    }
    report("check %d MiB of complete data, 1 MiB pieces" % size_mib, rows, "pellago check")


def report(title, rows, ours):
    print(title)
    fastest_other = min(t for name, (t, _) in rows.items() if name != ours)
    for name, (seconds, rss) in rows.items():
        print("  %-24s %7.3f s  peak RSS %7d KiB" % (name, seconds, rss))
    print("  ratio %s / fastest other: %.3f" % (ours, rows[ours][0] / fastest_other))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pellago", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--only", choices=("make", "check"),
                        help="run only the making or only the checking comparison")
    args = parser.parse_args()
    if args.only != "check":
        make_bench(args.pellago, args.work, args.size_mib)
    if args.only != "make":
        check_bench(args.pellago, args.work, args.size_mib)


if __name__ == "__main__":
    main()
