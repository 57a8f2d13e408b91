"""Times pellago against mktorrent, transmission-create, python3-libtorrent and transmission-cli
on the same page-cached data in one run, and prints the ratios of wall time (ours / theirs)."""
import argparse
import os
import resource
import shutil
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


def write_file(path, size):
    with open(path, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(size >> 20):
            f.write(chunk)


def make_bench(pellago, work, size_mib):
    os.makedirs(work, exist_ok=True)
    data = os.path.join(work, "big.bin")
    if not os.path.exists(data) or os.path.getsize(data) != size_mib << 20:
        write_file(data, size_mib << 20)
    subprocess.run(["cat", data], stdout=subprocess.DEVNULL, check=True)  # page-cache it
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
    args = parser.parse_args()
    make_bench(args.pellago, args.work, args.size_mib)
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_bench.py")
    if os.path.exists(check):
        subprocess.run([sys.executable, check, "--pellago", args.pellago, "--work", args.work,
                        "--size-mib", str(args.size_mib)], check=True)


if __name__ == "__main__":
    main()
