"""Memory of `pellago seed` under peers that send large messages and then stay silent, over
loopback, with raw peers of this script:

  (a) 40 peers each complete the handshake, send one whole message of unknown id 200 with
      L = 8,388,608 (the default max_message_length) and then idle;
  (b) 76 peers each send all but the last byte of such a message and then idle.

A figure is taken once the seeder has read every byte sent (nothing left in the raw peers' send
queues nor in the seeder's receive queues) and again after a few seconds of silence. The
target for (a) is a seeder under 64 MB of RSS.

    hostile_peers_bench.py [--pellago PATH] [--work DIR]
"""
import argparse
import fcntl
import os
import shutil
import signal
import socket
import struct
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
import fixtures  # noqa: E402
import raw_peer  # noqa: E402
from transfer_bench import PeerProcess, proc_status_kib  # noqa: E402

UNKNOWN_ID = 200
LENGTH = 8388608
IDLE_S = 3
HANG_GUARD_S = 120
# The context holds at most 64 connections that have not yet been routed to the task.
BATCH = 16


def unread_by(port):
    """Bytes waiting in the receive queues of the TCP sockets whose local port is port (the
    seeder's accepted connections), from /proc/net/tcp."""
    total = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if local_port == port:
                total += int(fields[4].split(":")[1], 16)
    return total


def unsent(sock):
    """Bytes of sock's send queue that the remote's kernel has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def wait_until(predicate, what):
    deadline = time.monotonic() + HANG_GUARD_S
    while not predicate():
        if time.monotonic() > deadline:
            sys.exit("gave up waiting for " + what)
        time.sleep(0.05)


def greeted_peers(port, info_hash, count):
    """count raw peers that completed the handshake with the seeder, in small batches so the
    context's pending list never fills, each from a loopback address of its own (one address
    may hold only a few connections that wait for their handshake)."""
    peers = []
    while len(peers) < count:
        batch = [raw_peer.RawPeer.connect(("127.0.0.1", port),
                                          source="127.0.1.%d" % (len(peers) + i + 1))
                 for i in range(min(BATCH, count - len(peers)))]
        for i, peer in enumerate(batch):
            peer.send_handshake(info_hash, b"-XX0000-%012d" % (len(peers) + i))
        for peer in batch:
            peer.read_handshake(timeout=HANG_GUARD_S)
        peers.extend(batch)
    return peers


def run(pellago, work, count, cut):
    """Seeder RSS (KiB) at start, once the peers' messages were read and after IDLE_S s."""
    seeder = PeerProcess([pellago, "seed", work.torrent, work.seed_dir, "--port", "0",
                          "--bind", "127.0.0.1"], stop_signal=signal.SIGINT)
    peers = []
    try:
        pid = seeder.process.pid
        start = proc_status_kib(pid, "VmRSS")
        peers = greeted_peers(seeder.port, work.info_hash, count)
        message = struct.pack(">IB", LENGTH, UNKNOWN_ID) + bytes(LENGTH - 1 - cut)
        for peer in peers:
            peer.sock.setblocking(True)
            peer.sock.settimeout(HANG_GUARD_S)
            peer.send_raw(message)
        wait_until(lambda: all(unsent(p.sock) == 0 for p in peers) and
                   unread_by(seeder.port) == 0, "the seeder to read every byte")
        read = proc_status_kib(pid, "VmRSS")
        time.sleep(IDLE_S)
        return start, read, proc_status_kib(pid, "VmRSS")
    finally:
        for peer in peers:
            peer.close()
        seeder.close()


class Work:
    def __init__(self, folder):
        self.seed_dir = fixtures.empty_folder(os.path.join(folder, "seed"))
        source = os.path.join(self.seed_dir, "payload.bin")
        fixtures.write_random(source, 4 << 20, 1)
        self.torrent = fixtures.libtorrent_torrent(source, os.path.join(folder, "t.torrent"),
                                                   1 << 18, tiers=[["http://127.0.0.1:9/a"]])
        self.info_hash = fixtures.libtorrent_view(self.torrent)["info_hash"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pellago", default=os.path.join(ROOT, "build", "cli", "pellago"))
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bench-data"))
    args = parser.parse_args()
    folder = fixtures.empty_folder(os.path.join(os.path.abspath(args.work), "hostile-peers"))
    try:
        work = Work(folder)
        rows = (("(a) 40 peers, one whole 8 MiB message of unknown id each", 40, 0),
                ("(b) 76 peers, each 1 byte short of an 8 MiB message", 76, 1))
        print("  %-58s %10s %10s %10s" % ("scenario", "start MB", "read MB", "idle MB"))
        for title, count, cut in rows:
            start, read, idle = run(os.path.abspath(args.pellago), work, count, cut)
            print("  %-58s %10.1f %10.1f %10.1f" % (title, start / 1000, read / 1000,
                                                    idle / 1000))
        print("  target: (a) idle under 64 MB")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
