"""Real BitTorrent peers on 127.0.0.1 started by tests: a python3-libtorrent session and an aria2c
process, each seeding or leeching one torrent over plain TCP (no uTP, no encryption, no DHT, LSD,
UPnP or NAT-PMP, no peer exchange). Every wait has a hang guard.

    python3 peers.py --self-check    checks the fixtures against each other (no kernel needed)
"""
import http.server
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

import libtorrent as lt

# Hang guard for waits on real peers; nothing asserts how long a wait took.
WAIT_LIMIT_S = 60


def free_port(low=None, high=None):
    """A TCP port on 127.0.0.1 nobody listens on right now: any one, or one from low to high
    (the kernel's own listening port must lie from 1025 to 32767)."""
    candidates = [0] if low is None else random.sample(range(low, high + 1), high + 1 - low)
    for port in candidates:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise RuntimeError("no free port from %s to %s" % (low, high))


def end_process(process, timeout, terminate=False):
    """Lets process end within timeout seconds (first asking it with SIGTERM when terminate is
    set and it still runs), then kills it; returns once it is gone."""
    if terminate and process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class ReplyTracker:
    """An HTTP tracker on 127.0.0.1 that gives every request the same bencoded answer, or the
    answer reply(handler) makes; a request for anything but /announce* gets 404."""

    def __init__(self, reply):
        answer = reply if callable(reply) else (lambda handler: reply)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if not self.path.startswith("/announce"):
                    self.send_error(404)
                    return
                body = answer(self)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/announce" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Tracker(ReplyTracker):
    """An HTTP tracker on 127.0.0.1 that answers every announce with one peer, the one in
    peer_port (compact form), and asks for the next announce in 5 seconds: aria2c dials only
    the peers a tracker names. announces counts the requests; clients lists the address each
    came from."""

    def __init__(self, peer_port=0):
        self.peer_port = peer_port
        self.announces = 0
        self.clients = []
        super().__init__(self._answer)

    def _answer(self, handler):
        self.announces += 1
        self.clients.append(handler.client_address[0])
        return (b"d8:intervali5e5:peers6:" + socket.inet_aton("127.0.0.1") +
                struct.pack(">H", self.peer_port) + b"e")


def free_udp_port():
    """A UDP port on 127.0.0.1 nobody is bound to right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def opentracker_whitelist(folder):
    """The arguments that make opentracker read folder/whitelist. Started by root, it changes
    its root to folder and drops to an unprivileged user before reading the list: the folder
    is opened to that user and the list named from the new root."""
    if os.geteuid() != 0:
        return ["-w", os.path.join(folder, "whitelist")]
    os.chmod(folder, 0o755)
    os.chmod(os.path.join(folder, "whitelist"), 0o644)
    return ["-d", folder, "-w", "/whitelist"]


class ProcessFixture:
    """A program a test started (self.process), its output going to a file (self.log);
    close() ends it, also as a context manager."""

    def close(self):
        end_process(self.process, 10, terminate=True)
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class OpenTracker(ProcessFixture):
    """opentracker on 127.0.0.1, HTTP and UDP on free ports, tracking only the given info
    hashes (Debian's build serves a whitelist). scrape() reads its counts of one torrent."""

    def __init__(self, info_hashes, work_dir):
        self.port = free_port()
        self.udp_port = free_udp_port()
        self.dir = os.path.join(work_dir, "opentracker-%d" % self.port)
        os.makedirs(self.dir, exist_ok=True)
        whitelist = os.path.join(self.dir, "whitelist")
        with open(whitelist, "w") as f:
            f.writelines(h.hex() + "\n" for h in info_hashes)
        self.log_path = os.path.join(self.dir, "output.txt")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [shutil.which("opentracker") or "opentracker", "-i", "127.0.0.1",
             "-p", str(self.port), "-P", str(self.udp_port)] + opentracker_whitelist(self.dir),
            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.http_url = "http://127.0.0.1:%d/announce" % self.port
        self.udp_url = "udp://127.0.0.1:%d/announce" % self.udp_port

        def up():
            if self.process.poll() is not None:
                raise RuntimeError("opentracker exited: " + open(self.log_path).read())
            return is_listening(self.port)
        wait_until(up, what="opentracker listening")

    def scrape(self, info_hash):
        """{"complete", "incomplete", "downloaded"} of the torrent (zeros when unknown)."""
        url = "http://127.0.0.1:%d/scrape?info_hash=%s" % (
            self.port, urllib.parse.quote_from_bytes(info_hash))
        with urllib.request.urlopen(url, timeout=10) as answer:
            reply = lt.bdecode(answer.read()) or {}
        entry = reply.get(b"files", {}).get(info_hash, {})
        return {k: entry.get(k.encode(), 0) for k in ("complete", "incomplete", "downloaded")}



def wait_until(predicate, timeout=WAIT_LIMIT_S, what="condition", interval=0.05):
    """Polls predicate until it returns something true and returns that; raises TimeoutError
    when the hang guard runs out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("no %s within %ss" % (what, timeout))
        time.sleep(interval)


def wait_seed_announced(tracker, info_hash, seed):
    """Waits until an OpenTracker counts the libtorrent seeder as complete. libtorrent backs off
    after an announce that went unanswered while the tracker was starting (a UDP datagram it
    missed, say), so the seeder is asked to announce again now and then."""
    asked = [time.monotonic()]

    def announced():
        if tracker.scrape(info_hash)["complete"] >= 1:
            return True
        if time.monotonic() - asked[0] > 5:
            seed.handle.force_reannounce()
            asked[0] = time.monotonic()
        return False
    wait_until(announced, what="seeder announced")


def is_listening(port):
    """True when something listens on TCP 127.0.0.1:port (read from /proc, no connection made)."""
    hex_port = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[1].endswith(hex_port) and fields[3] == "0A":
                        return True
        except OSError:
            pass
    return False


# ---- python3-libtorrent ----

# Settings that keep a libtorrent session on plain TCP over loopback. All test peers share
# 127.0.0.1, so several connections per address must be allowed.
LIBTORRENT_SETTINGS = {
    "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
    "enable_incoming_utp": False, "enable_outgoing_utp": False,
    "enable_incoming_tcp": True, "enable_outgoing_tcp": True,
    "in_enc_policy": int(lt.enc_policy.disabled), "out_enc_policy": int(lt.enc_policy.disabled),
    "allowed_enc_level": int(lt.enc_level.plaintext),
    "allow_multiple_connections_per_ip": True,
    "announce_to_all_trackers": False,
    "alert_mask": (lt.alert.category_t.status_notification | lt.alert.category_t.error_notification
                   | lt.alert.category_t.peer_notification),
}


class LibtorrentPeer:
    """One libtorrent session with one torrent. seed=True expects the data in save_path and
    checks it first; otherwise it downloads into save_path."""

    def __init__(self, torrent_path, save_path, seed=True, port=0, settings=None):
        pack = dict(LIBTORRENT_SETTINGS)
        pack["listen_interfaces"] = "127.0.0.1:%d" % port
        pack.update(settings or {})
        self.session = lt.session(pack)
        self.torrent_path = torrent_path
        self.info = lt.torrent_info(torrent_path)
        params = {"ti": self.info, "save_path": save_path}
        self.handle = self.session.add_torrent(params)
        self.seed = seed
        self.alerts = []

    @property
    def listen_port(self):
        return self.session.listen_port()

    @property
    def info_hash(self):
        return self.info.info_hashes().v1.to_bytes()

    def connect_peer(self, ip, port):
        self.handle.connect_peer((ip, port))

    def pop_alerts(self):
        fresh = self.session.pop_alerts()
        self.alerts.extend(fresh)
        return fresh

    def status(self):
        return self.handle.status()

    def wait_seeding(self, timeout=WAIT_LIMIT_S):
        """Waits until the data is checked and complete (a seed's starting point)."""
        return wait_until(lambda: self.status().is_seeding, timeout, "libtorrent seeding state")

    def wait_finished(self, timeout=WAIT_LIMIT_S):
        """Waits until every wanted piece is downloaded and checked."""
        return wait_until(lambda: self.status().is_finished, timeout, "libtorrent download")

    def peers(self):
        """The connected peers as libtorrent sees them: dicts with ip, port, client, pid
        (20 bytes), pieces (list of bools), seed, outgoing."""
        out = []
        for p in self.handle.get_peer_info():
            out.append({"ip": p.ip[0], "port": p.ip[1], "client": p.client,
                        "pid": p.pid.to_bytes(), "pieces": list(p.pieces),
                        "seed": bool(p.flags & lt.peer_info.seed),
                        "outgoing": bool(p.flags & lt.peer_info.local_connection)})
        return out

    def wait_peer(self, predicate=lambda p: True, timeout=WAIT_LIMIT_S):
        """Waits for a connected peer that satisfies predicate; returns it."""
        def find():
            return next((p for p in self.peers() if predicate(p)), None)
        return wait_until(find, timeout, "matching libtorrent peer")

    def close(self):
        if self.session is not None:
            self.session.remove_torrent(self.handle)
            self.session = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- aria2c ----

class Aria2Peer:
    """One aria2c process with one torrent, listening for peers on `port`. Its state is read
    through its JSON-RPC interface on another loopback port. seed=True verifies the data in
    save_path first (-V) and then seeds without end."""

    def __init__(self, torrent_path, save_path, seed=True, port=None, extra_args=(), log_dir=None,
                 trackers=False):
        self.port = port or free_port()
        self.rpc_port = free_port()
        self.torrent_path = torrent_path
        self.log_path = os.path.join(log_dir or save_path, "aria2-%d.log" % self.port)
        args = [
            shutil.which("aria2c") or "aria2c",
            "--no-conf=true", "--quiet=true", "--summary-interval=0",
            "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
            "--enable-peer-exchange=false",
            "--listen-port=%d" % self.port, "--bt-external-ip=127.0.0.1",
            "--disable-ipv6=true", "--seed-ratio=0.0", "--check-integrity=true",
            "--bt-require-crypto=false", "--bt-min-crypto-level=plain",
            "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
            "--bt-stop-timeout=0", "--bt-hash-check-seed=true",
            "--enable-rpc=true", "--rpc-listen-all=false", "--rpc-listen-port=%d" % self.rpc_port,
            "--log=%s" % self.log_path, "--log-level=info",
            "--dir=%s" % save_path,
        ]
        if not trackers:
            args.append("--bt-exclude-tracker=*")
        args += list(extra_args)
        args.append(torrent_path)
        self.seed = seed
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.rpc_ready()

    listen_port = property(lambda self: self.port)

    def rpc(self, method, *params):
        body = json.dumps({"jsonrpc": "2.0", "id": "t", "method": "aria2." + method,
                           "params": list(params)}).encode()
        req = urllib.request.Request("http://127.0.0.1:%d/jsonrpc" % self.rpc_port, body,
                                     {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as answer:
            reply = json.load(answer)
        if "error" in reply:
            raise RuntimeError("aria2 %s: %s" % (method, reply["error"]))
        return reply["result"]

    def _alive(self):
        if self.process.poll() is not None:
            raise RuntimeError("aria2c exited with %s; log %s" % (self.process.returncode,
                                                                 self.log_path))

    def rpc_ready(self, timeout=WAIT_LIMIT_S):
        def up():
            self._alive()
            return is_listening(self.rpc_port)
        wait_until(up, timeout, "aria2c RPC listener")

    def task(self):
        """aria2's status of the torrent (dict of texts), found by its listen port's process."""
        tasks = self.rpc("tellActive") + self.rpc("tellWaiting", 0, 10) + \
            self.rpc("tellStopped", 0, 10)
        return tasks[0] if tasks else None

    def wait_seeding(self, timeout=WAIT_LIMIT_S):
        """Waits until aria2 has verified the data and seeds it, listening on its port."""
        def seeding():
            self._alive()
            t = self.task()
            return t and t.get("seeder") == "true" and t["status"] == "active" and \
                is_listening(self.port)
        return wait_until(seeding, timeout, "aria2c seeding state")

    def wait_listening(self, timeout=WAIT_LIMIT_S):
        def up():
            self._alive()
            return is_listening(self.port)
        return wait_until(up, timeout, "aria2c peer listener")

    def wait_finished(self, timeout=WAIT_LIMIT_S):
        def done():
            self._alive()
            t = self.task()
            return t and int(t["completedLength"]) == int(t["totalLength"]) and \
                t.get("seeder") == "true"
        return wait_until(done, timeout, "aria2c download")

    def peers(self):
        """Connected peers: dicts with ip, port, pid (20 bytes), pieces (bools), seed. The port
        is 0 for a peer that connected to aria2 (it does not know that peer's listen port)."""
        t = self.task()
        if not t:
            return []
        pieces = int(t["numPieces"])
        out = []
        for p in self.rpc("getPeers", t["gid"]):
            bits = bytes.fromhex(p["bitfield"])
            out.append({"ip": p["ip"], "port": int(p["port"]),
                        "pid": urllib.parse.unquote_to_bytes(p["peerId"]),
                        "pieces": [bool(bits[i // 8] & (0x80 >> (i % 8))) for i in range(pieces)],
                        "seed": p["seeder"] == "true"})
        return out

    def wait_peer(self, predicate=lambda p: True, timeout=WAIT_LIMIT_S):
        def find():
            self._alive()
            return next((p for p in self.peers() if predicate(p)), None)
        return wait_until(find, timeout, "matching aria2c peer")

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        end_process(self.process, 10, terminate=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- self-check ----

def _self_check():
    import tempfile
    import raw_peer
    import fixtures

    results = []

    def step(name, fn):
        started = time.monotonic()
        fn()
        results.append(name)
        print("ok   %-55s (%.1fs)" % (name, time.monotonic() - started), flush=True)

    with tempfile.TemporaryDirectory(prefix="vlk-peers-") as tmp:
        source = os.path.join(tmp, "seed", "payload")
        fixtures.make_tree(source)
        torrent = fixtures.libtorrent_torrent(source, os.path.join(tmp, "t.torrent"), 16384)
        seed_dir = os.path.join(tmp, "seed")
        info = lt.torrent_info(torrent)
        info_hash = info.info_hashes().v1.to_bytes()
        pieces = info.num_pieces()

        def aria_seed_to_lt_leech():
            with Aria2Peer(torrent, seed_dir, log_dir=tmp) as aria, \
                    LibtorrentPeer(torrent, os.path.join(tmp, "lt-leech"), seed=False) as leech:
                aria.wait_seeding()
                leech.connect_peer("127.0.0.1", aria.listen_port)
                leech.wait_finished()
        step("aria2c seeder -> libtorrent leecher completes", aria_seed_to_lt_leech)

        def lt_seed_to_aria_leech():
            with LibtorrentPeer(torrent, seed_dir) as seed, \
                    Aria2Peer(torrent, os.path.join(tmp, "aria-leech"), seed=False,
                              log_dir=tmp) as aria:
                seed.wait_seeding()
                aria.wait_listening()
                seed.connect_peer("127.0.0.1", aria.listen_port)
                aria.wait_finished()
        step("libtorrent seeder -> aria2c leecher completes", lt_seed_to_aria_leech)

        def raw_handshake_with_lt_seed():
            with LibtorrentPeer(torrent, seed_dir) as seed:
                seed.wait_seeding()
                with raw_peer.RawPeer.connect(("127.0.0.1", seed.listen_port)) as raw:
                    raw.send_handshake(info_hash, b"-XX0000-" + bytes(12))
                    reserved, their_hash, their_id = raw.read_handshake()
                    assert their_hash == info_hash and their_id.startswith(b"-LT"), their_id
                    payload = raw.read_until(raw_peer.BITFIELD)
                    assert raw_peer.parse_bitfield(payload, pieces) == set(range(pieces))
                    seen = seed.wait_peer(lambda p: p["pid"].startswith(b"-XX0000-"))
                    assert seen["port"] == raw.local_port and not seen["outgoing"], seen
                    # Our interest gets an unchoke, a request within the piece gets its block.
                    raw.send_raw(raw_peer.interested())
                    raw.read_until(raw_peer.UNCHOKE)
                    raw.send_raw(raw_peer.request(0, 0, 16384))
                    block = raw.read_until(raw_peer.PIECE)
                    assert block[:8] == bytes(8) and len(block) == 8 + 16384
                    # A message longer than any real one makes libtorrent drop us.
                    raw.send_raw(b"\x7f\xff\xff\xff\x07")
                    assert raw.wait_closed(WAIT_LIMIT_S)
        step("raw peer handshake + bitfield + block from libtorrent", raw_handshake_with_lt_seed)

        def raw_handshake_with_aria_seed():
            with Aria2Peer(torrent, seed_dir, log_dir=tmp) as aria:
                aria.wait_seeding()
                with raw_peer.RawPeer.connect(("127.0.0.1", aria.listen_port)) as raw:
                    raw.send_handshake(info_hash, b"-XX0000-" + bytes(12))
                    _, their_hash, their_id = raw.read_handshake()
                    assert their_hash == info_hash and their_id.startswith(b"A2-"), their_id
                    payload = raw.read_until(raw_peer.BITFIELD)
                    assert raw_peer.parse_bitfield(payload, pieces) == set(range(pieces))
                    raw.send_raw(raw_peer.bitfield(pieces, {0}))
                    seen = aria.wait_peer(lambda p: p["pid"].startswith(b"-XX0000-"))
                    # aria2 shows port 0 for a peer that connected to it.
                    assert seen["pieces"][0] and not any(seen["pieces"][1:]), seen
                    # A handshake for an unknown torrent is refused.
                with raw_peer.RawPeer.connect(("127.0.0.1", aria.listen_port)) as raw:
                    raw.send_handshake(bytes(20), b"-XX0000-" + bytes(12))
                    assert raw.wait_closed(WAIT_LIMIT_S)
        step("raw peer handshake + bitfield from aria2c", raw_handshake_with_aria_seed)

        def peers_connect_to_raw_listener():
            # Which handshake each client sends when it dials out (plain, not obfuscated).
            with raw_peer.Listener() as listener:
                with LibtorrentPeer(torrent, seed_dir) as seed:
                    seed.wait_seeding()
                    seed.connect_peer("127.0.0.1", listener.port)
                    with listener.accept(WAIT_LIMIT_S) as raw:
                        _, their_hash, _ = raw.read_handshake()
                        assert their_hash == info_hash
        step("libtorrent dials out with a plain handshake", peers_connect_to_raw_listener)

    print("self-check passed: %d checks" % len(results))


if __name__ == "__main__":
    if "--self-check" in sys.argv:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        _self_check()
    else:
        print(__doc__)
        sys.exit(2)
