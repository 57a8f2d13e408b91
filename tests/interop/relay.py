"""A TCP relay on 127.0.0.1 that adds a fixed delay each way, so loopback peers meet a link
with a real round trip (and a downloader's request pipeline decides its rate).

Each accepted connection gets a connection to the target. Per direction, a reader stamps every
chunk it reads with the time it may leave, and a writer sends the chunks in order once that time
has come. An end of stream is passed on the same way (as a half-close), after the data before it.
"""
import collections
import socket
import threading
import time

CHUNK = 65536


class _Direction:
    """Copies src to dst, each chunk held back by delay seconds."""

    def __init__(self, src, dst, delay, count):
        self.src, self.dst, self.delay, self.count = src, dst, delay, count
        self.chunks = collections.deque()
        self.ready = threading.Condition()
        self.threads = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._write, daemon=True)]
        for t in self.threads:
            t.start()

    def _push(self, data):
        with self.ready:
            self.chunks.append((time.monotonic() + self.delay, data))
            self.ready.notify()

    def _read(self):
        try:
            while True:
                data = self.src.recv(CHUNK)
                if not data:
                    break
                self._push(data)
        except OSError:
            pass
        self._push(None)  # end of stream

    def _write(self):
        while True:
            with self.ready:
                while not self.chunks:
                    self.ready.wait()
                due, data = self.chunks.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                if data is None:
                    self.dst.shutdown(socket.SHUT_WR)
                    return
                self.dst.sendall(data)
                self.count(len(data))
            except OSError:
                # The receiver is gone: stop reading from the sender too.
                try:
                    self.src.shutdown(socket.SHUT_RD)
                except OSError:
                    pass
                return


class DelayRelay:
    """Listens on 127.0.0.1:port (a free one) and forwards each connection to target, adding
    delay seconds each way."""

    def __init__(self, target, delay=0.025):
        self.target = target
        self.delay = delay
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.lock = threading.Lock()
        # Bytes passed from the target to the clients, so a test can tell that its data came
        # through the relay.
        self.delivered = 0
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(self.target, timeout=10)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                if self.closed:
                    client.close()
                    upstream.close()
                    return
                self.sockets += [client, upstream]
            _Direction(client, upstream, self.delay, lambda n: None)
            _Direction(upstream, client, self.delay, self._delivered)

    def _delivered(self, n):
        with self.lock:
            self.delivered += n

    def close(self):
        with self.lock:
            self.closed = True
            sockets, self.sockets = self.sockets, []
        self.listener.close()
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
