"""The kernel as a leecher in a process of its own: downloads one torrent from one peer and exits
0 once the task reports the download finished (1 when the task fails or the hang guard runs
out), so that a benchmark can measure the process's wall time, CPU time and peak RSS.

    python3 kernel_leech.py TORRENT DEST --peer IP:PORT [--done-file PATH] [--keep-log DIR]

DEST is where the data goes: the file itself for a single-file torrent, the folder that holds
the files for a folder torrent. The kernel library comes from VLK_KERNEL_LIB (default
build/kernel/libVelkorAPI.so).
"""
import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "interop"))

import velkor  # noqa: E402
from kernel_host import KernelHost  # noqa: E402

HANG_GUARD_S = 3600
POLL_S = 0.02


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("torrent")
    parser.add_argument("dest")
    parser.add_argument("--peer", required=True, help="IP:PORT of the peer to download from")
    parser.add_argument("--done-file", help="created as soon as the download has finished")
    parser.add_argument("--keep-log", help="copy the task's log into this folder at the end")
    args = parser.parse_args()
    ip, port = args.peer.rsplit(":", 1)

    host = KernelHost()
    code = 1
    try:
        task = host.add_task(os.path.abspath(args.torrent), os.path.abspath(args.dest))
        host.wait_state(task, (velkor.STATE_RUNNING, velkor.STATE_FAILED))
        host.add_source(task, ip, int(port))
        deadline = time.monotonic() + HANG_GUARD_S
        while time.monotonic() < deadline:
            if host.lib.VLK_Downloader_IsFinished(task.handle):
                code = 0
                if args.done_file:
                    open(args.done_file, "w").close()
                break
            if host.state(task) == velkor.STATE_FAILED:
                sys.stderr.write("task failed; log:\n" + host.log_text(task))
                break
            time.sleep(POLL_S)
        else:
            sys.stderr.write("no finish within %ds\n" % HANG_GUARD_S)
        if args.keep_log:
            os.makedirs(args.keep_log, exist_ok=True)
            shutil.copy(host.log_path(task), args.keep_log)
    finally:
        host.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
