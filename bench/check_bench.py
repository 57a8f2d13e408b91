"""Checking complete, page-cached data (default 2 GiB, 1 MiB pieces) with pellago check, against
python3-libtorrent's check and transmission-cli's verify of the same data and torrent, in one
run. Prints wall times, peak RSS and the ratio of pellago to the faster of the two."""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

TRACKER = "http://127.0.0.1:6969/announce"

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pellago", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--size-mib", type=int, default=2048)
    args = parser.parse_args()
    folder = os.path.join(args.work, "check")
    os.makedirs(folder, exist_ok=True)
    data = os.path.join(folder, "big.bin")
    if not os.path.exists(data) or os.path.getsize(data) != args.size_mib << 20:
        with open(data, "wb") as f:
            chunk = os.urandom(1 << 20)
            for i in range(args.size_mib):
                f.write(chunk[:-8] + i.to_bytes(8, "little"))
    torrent = os.path.join(args.work, "check.torrent")
    subprocess.run([args.pellago, "make", data, "-o", torrent, "-t", TRACKER, "--piece-size",
                    str(1 << 20), "--force"], check=True, capture_output=True)
    subprocess.run(["cat", data], stdout=subprocess.DEVNULL, check=True)  # page-cache it
    rows = {
        "pellago check": best_of(3, time_pellago, args.pellago, torrent, folder),
        "libtorrent check": best_of(3, time_libtorrent, torrent, folder),
        "transmission verify": best_of(3, time_transmission, torrent, folder),
    }
    print("check %d MiB of complete data, 1 MiB pieces" % args.size_mib)
    for name, (seconds, rss) in rows.items():
        print("  %-22s %7.3f s  peak RSS %7d KiB" % (name, seconds, rss))
    fastest = min(rows["libtorrent check"][0], rows["transmission verify"][0])
    print("  ratio pellago / faster other: %.3f" % (rows["pellago check"][0] / fastest))


if __name__ == "__main__":
    main()
