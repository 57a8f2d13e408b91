"""The kernel as a seeder in a process of its own: checks the complete data of one torrent,
listens on 127.0.0.1, prints "PORT <n>" once it serves the data, and seeds until its standard
input closes.

    python3 kernel_seed.py TORRENT DATA [--port N]

DATA is the file itself for a single-file torrent, the folder that holds the files for a
folder torrent. The kernel library comes from VLK_KERNEL_LIB (default
build/kernel/libVelkorAPI.so).
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "interop"))

import velkor  # noqa: E402
from kernel_host import KernelHost, free_port  # noqa: E402

HANG_GUARD_S = 3600


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("torrent")
    parser.add_argument("data")
    parser.add_argument("--port", type=int, default=0, help="listen port (default: a free one)")
    args = parser.parse_args()
    port = args.port or free_port()

    host = KernelHost({"port": port, "minport": port, "maxport": port})
    try:
        task = host.add_task(os.path.abspath(args.torrent), os.path.abspath(args.data))
        deadline = time.monotonic() + HANG_GUARD_S
        while not host.lib.VLK_Downloader_IsFinished(task.handle):
            if host.state(task) == velkor.STATE_FAILED or time.monotonic() > deadline:
                sys.stderr.write("data not complete; log:\n" + host.log_text(task))
                return 1
            time.sleep(0.02)
        print("PORT %d" % host.listen_port, flush=True)
        sys.stdin.read()
    finally:
        host.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
