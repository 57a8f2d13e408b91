"""A hand-driven peer over a plain TCP socket, for sending what no real client sends: cut
handshakes, malformed or oversized messages, messages out of order, and the private messages
128-130. Every read has a deadline so a silent remote never hangs a test."""
import select
import socket
import struct
import time

PROTOCOL = b"\x13BitTorrent protocol"
HANDSHAKE_LEN = 68

CHOKE, UNCHOKE, INTERESTED, NOT_INTERESTED = 0, 1, 2, 3
HAVE, BITFIELD, REQUEST, PIECE, CANCEL = 4, 5, 6, 7, 8
IDENTIFY, PEER_REQUEST, PEER_LIST = 0x80, 0x81, 0x82
IDENTIFY_TEXT = b"xMoravane!"

# read_message returns this for a keep-alive (a frame of length 0).
KEEP_ALIVE = (None, b"")


class Closed(Exception):
    """The remote closed (or reset) the connection."""


def frame(msg_id, payload=b""):
    """A length-prefixed message: 4-byte big-endian length, the id byte, the payload."""
    return struct.pack(">IB", 1 + len(payload), msg_id) + payload


def keep_alive():
    return struct.pack(">I", 0)


def interested():
    return frame(INTERESTED)


def not_interested():
    return frame(NOT_INTERESTED)


def choke():
    return frame(CHOKE)


def unchoke():
    return frame(UNCHOKE)


def have(index):
    return frame(HAVE, struct.pack(">I", index))


def bitfield_bytes(piece_count, have_pieces):
    """The bitfield payload: piece i is bit 7 - i % 8 of byte i // 8; spare bits stay clear."""
    bits = bytearray((piece_count + 7) // 8)
    for i in have_pieces:
        bits[i // 8] |= 0x80 >> (i % 8)
    return bytes(bits)


def bitfield(piece_count, have_pieces):
    return frame(BITFIELD, bitfield_bytes(piece_count, have_pieces))


def request(index, begin, length):
    return frame(REQUEST, struct.pack(">III", index, begin, length))


def cancel(index, begin, length):
    return frame(CANCEL, struct.pack(">III", index, begin, length))


def piece(index, begin, block):
    return frame(PIECE, struct.pack(">II", index, begin) + block)


def identify():
    """Private message 128: the 10-byte client mark."""
    return frame(IDENTIFY, IDENTIFY_TEXT)


def peer_request(only_seeds, wanted):
    """Private message 129: ask for up to `wanted` addresses, only seeds when only_seeds."""
    return frame(PEER_REQUEST, bytes([1 if only_seeds else 0, wanted & 0xFF]))


def peer_list(addresses):
    """Private message 130: 6 bytes per (ip text, port), both big-endian."""
    return frame(PEER_LIST, b"".join(socket.inet_aton(ip) + struct.pack(">H", port)
                                     for ip, port in addresses))


def parse_peer_list(payload):
    """The (ip text, port) entries of a message-130 payload (a trailing partial entry is dropped)."""
    return [(socket.inet_ntoa(payload[i:i + 4]), struct.unpack(">H", payload[i + 4:i + 6])[0])
            for i in range(0, len(payload) - len(payload) % 6, 6)]


def parse_bitfield(payload, piece_count):
    return {i for i in range(piece_count) if payload[i // 8] & (0x80 >> (i % 8))}


def handshake(info_hash, peer_id, reserved=bytes(8)):
    assert len(info_hash) == 20 and len(peer_id) == 20 and len(reserved) == 8
    return PROTOCOL + reserved + info_hash + peer_id


class RawPeer:
    """One TCP connection driven byte by byte. Use connect() or Listener.accept()."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    @classmethod
    def connect(cls, addr, timeout=10, source=None, receive_buffer=None):
        """Connects to (host, port) from the loopback address source (any by default), with a
        small receive buffer when asked; raises OSError when the remote refuses."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if receive_buffer:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            if source:
                sock.bind((source, 0))
            sock.settimeout(timeout)
            sock.connect(addr)
        except OSError:
            sock.close()
            raise
        return cls(sock)

    @property
    def local_port(self):
        return self.sock.getsockname()[1]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def closed_by_remote(self):
        """True when the remote has closed the connection (nothing is read otherwise)."""
        try:
            readable, _, _ = select.select([self.sock], [], [], 0)
            if not readable:
                return False
            return self.sock.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def reset(self):
        """Closes with an RST instead of a FIN (SO_LINGER 0)."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- sending ----

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_handshake(self, info_hash, peer_id, reserved=bytes(8), partial=None):
        """The 68-byte handshake, or only its first `partial` bytes."""
        data = handshake(info_hash, peer_id, reserved)
        self.send_raw(data if partial is None else data[:partial])

    def send_message(self, msg_id, payload=b""):
        self.send_raw(frame(msg_id, payload))

    def send_keep_alive(self):
        self.send_raw(keep_alive())

    # ---- receiving ----

    def _fill(self, count, deadline):
        """Reads until the buffer holds count bytes; raises Closed or TimeoutError."""
        while len(self.buffer) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("peer sent %d of %d bytes in time" % (len(self.buffer), count))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except (ConnectionResetError, BrokenPipeError) as e:
                raise Closed(str(e))
            if not chunk:
                raise Closed("remote closed after %d buffered bytes" % len(self.buffer))
            self.buffer += chunk

    def _take(self, count):
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def read_exact(self, count, timeout=10):
        self._fill(count, time.monotonic() + timeout)
        return self._take(count)

    def read_handshake(self, timeout=10):
        """The remote's handshake as (reserved, info_hash, peer_id); checks the protocol text."""
        data = self.read_exact(HANDSHAKE_LEN, timeout)
        if data[:20] != PROTOCOL:
            raise ValueError("not a handshake: %r" % data[:20])
        return data[20:28], data[28:48], data[48:68]

    def read_message(self, timeout=10):
        """The next message as (id, payload), or KEEP_ALIVE."""
        deadline = time.monotonic() + timeout
        self._fill(4, deadline)
        (length,) = struct.unpack(">I", self.buffer[:4])
        self._fill(4 + length, deadline)
        self._take(4)
        if length == 0:
            return KEEP_ALIVE
        body = self._take(length)
        return body[0], body[1:]

    def read_until(self, wanted_id, timeout=10):
        """Skips messages until one with wanted_id arrives; returns its payload."""
        deadline = time.monotonic() + timeout
        while True:
            msg_id, payload = self.read_message(max(deadline - time.monotonic(), 0.001))
            if msg_id == wanted_id:
                return payload

    def wait_closed(self, timeout=10):
        """True once the remote has closed or reset the connection, False if it is still open
        when the timeout passes. Whatever arrives meanwhile is discarded."""
        deadline = time.monotonic() + timeout
        self.buffer = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except (ConnectionResetError, BrokenPipeError):
                return True


class Listener:
    """A listening socket on 127.0.0.1 for a remote that connects to us."""

    def __init__(self, host="127.0.0.1", port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def accept(self, timeout=10):
        """The next incoming connection as a RawPeer; raises TimeoutError."""
        self.sock.settimeout(timeout)
        try:
            conn, _ = self.sock.accept()
        except socket.timeout:
            raise TimeoutError("nobody connected in time")
        return RawPeer(conn)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
