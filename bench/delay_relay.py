"""A TCP relay on 127.0.0.1 that holds every byte for a fixed delay in each direction, so that
two loopback peers see a round trip of twice the delay (as over a long link) while the
bandwidth stays that of loopback.

    python3 delay_relay.py TARGET_PORT [DELAY_MS]    relays until interrupted
"""
import collections
import socket
import sys
import threading
import time

CHUNK = 1 << 20


class _Pipe:
    """One direction of one connection: a reader thread stamps each chunk with the time it may
    leave, a writer thread sends it then. The queue is unbounded; the peers' own request
    pipelining bounds what is in flight."""

    def __init__(self, src, dst, delay):
        self.src, self.dst, self.delay = src, dst, delay
        self.queue = collections.deque()
        self.ready = threading.Condition()
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._write, daemon=True).start()

    def _read(self):
        try:
            while True:
                data = self.src.recv(CHUNK)
                if not data:
                    break
                with self.ready:
                    self.queue.append((time.monotonic() + self.delay, data))
                    self.ready.notify()
        except OSError:
            pass
        with self.ready:
            self.closed = True
            self.ready.notify()

    def _write(self):
        try:
            while True:
                with self.ready:
                    while not self.queue and not self.closed:
                        self.ready.wait()
                    if not self.queue:
                        break
                    due, data = self.queue.popleft()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                self.dst.sendall(data)
            self.dst.shutdown(socket.SHUT_WR)
        except OSError:
            # The other side is gone: close both ends so the reader stops too.
            for s in (self.src, self.dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class DelayRelay:
    """Listens on 127.0.0.1:port (an ephemeral one) and relays each accepted connection to
    127.0.0.1:target_port, delaying both directions by delay_s."""

    def __init__(self, target_port, delay_s):
        self.target = ("127.0.0.1", target_port)
        self.delay = delay_s
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                inbound, _ = self.listener.accept()
            except OSError:
                return
            try:
                outbound = socket.create_connection(self.target, timeout=10)
                outbound.settimeout(None)
            except OSError:
                inbound.close()
                continue
            for s in (inbound, outbound):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sockets += [inbound, outbound]
            _Pipe(inbound, outbound, self.delay)
            _Pipe(outbound, inbound, self.delay)

    def close(self):
        self.listener.close()
        for s in self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    relay = DelayRelay(int(sys.argv[1]), (float(sys.argv[2]) if len(sys.argv) > 2 else 25) / 1000)
    print("relaying 127.0.0.1:%d -> 127.0.0.1:%s" % (relay.port, sys.argv[1]), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        relay.close()
