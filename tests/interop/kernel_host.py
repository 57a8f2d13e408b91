"""The kernel as a host program drives it, for peer-level tests: one context listening on
127.0.0.1, download tasks added by torrent file, and readers for their peers and logs.

The context, the loaded library and VELKOR_LOG_DIR are process-wide, so a test process runs one
KernelHost at a time (typically created in setUpClass, closed in tearDownClass).
"""
import ctypes
import hashlib
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import velkor  # noqa: E402
from peers import WAIT_LIMIT_S, free_port, wait_until  # noqa: E402, F401

CONTEXT_EXPORTS = ("VLK_Context_Init", "VLK_Context_Run", "VLK_Context_Stop",
                   "VLK_Context_Release", "VLK_Context_GetListenPort")
REGISTRY_EXPORTS = ("VLK_GlobalVar_AddTorrentSHA1", "VLK_GlobalVar_RemoveTorrentSHA1")


class MissingExport(RuntimeError):
    """The loaded kernel does not export a function the harness needs."""


# ---- info hash of a torrent file ----

def _bvalue_end(data, i):
    """The index just past the bencoded value starting at data[i]."""
    c = data[i:i + 1]
    if c == b"i":
        return data.index(b"e", i) + 1
    if c in (b"l", b"d"):
        i += 1
        while data[i:i + 1] != b"e":
            i = _bvalue_end(data, i)
        return i + 1
    if c.isdigit():
        colon = data.index(b":", i)
        return colon + 1 + int(data[i:colon])
    raise ValueError("bad bencoding at %d" % i)


def info_span(data):
    """The bytes of the top-level "info" value exactly as they appear in the file."""
    if data[:1] != b"d":
        raise ValueError("torrent is not a dictionary")
    i = 1
    while data[i:i + 1] != b"e":
        key_end = _bvalue_end(data, i)
        colon = data.index(b":", i)
        key = data[colon + 1:key_end]
        value_end = _bvalue_end(data, key_end)
        if key == b"info":
            return data[key_end:value_end]
        i = value_end
    raise ValueError("torrent has no info dictionary")


def info_hash_of(torrent_path):
    with open(torrent_path, "rb") as f:
        return hashlib.sha1(info_span(f.read())).digest()


def registry_key(info_hash):
    """The key tasks are registered under: 40 upper-case hex digits."""
    return info_hash.hex().upper()


# ---- config ----

def write_config(path, overrides=None):
    """A kernel config for tests: no UPnP, one fixed port on 127.0.0.1. overrides maps keys to
    values; the type of the value picks the section (int, float, str)."""
    port = free_port()
    values = {"upnp_support": 0, "fix_port": 1, "port": port, "minport": port, "maxport": port,
              "bind_ip": "127.0.0.1"}
    values.update(overrides or {})
    sections = {"Settings_IntType": [], "Settings_FloatType": [], "Settings_StrType": []}
    for key, value in values.items():
        if isinstance(value, bool) or isinstance(value, int):
            sections["Settings_IntType"].append((key, int(value)))
        elif isinstance(value, float):
            sections["Settings_FloatType"].append((key, value))
        else:
            sections["Settings_StrType"].append((key, value))
    with open(path, "w") as f:
        for name, pairs in sections.items():
            if pairs:
                f.write("[%s]\n" % name)
                f.writelines("%s=%s\n" % pair for pair in pairs)
    return values


class Task:
    """One download task of the host."""

    def __init__(self, handle, torrent_path, dest, info_hash):
        self.handle = handle
        self.torrent_path = torrent_path
        self.dest = dest
        self.info_hash = info_hash
        self.key = registry_key(info_hash)
        self.registered = False


class KernelHost:
    """Loads the kernel, writes its config and log folder into a temp dir and runs the context.

    strict=False tolerates a kernel that does not export the context or the info-hash registry
    yet (those steps are then skipped); strict=True raises MissingExport instead."""

    def __init__(self, overrides=None, strict=True, start_context=True):
        self.tmp = tempfile.TemporaryDirectory(prefix="vlk-host-")
        self.root = self.tmp.name
        self.log_dir = os.path.join(self.root, "logs")
        os.makedirs(self.log_dir)
        # The kernel reads the log folder from the environment when it opens a log.
        os.environ["VELKOR_LOG_DIR"] = self.log_dir
        self.config_path = os.path.join(self.root, "kernel.ini")
        self.settings = write_config(self.config_path, overrides)
        self.strict = strict
        self.lib = velkor.load_kernel()
        velkor.declare_peer_api(self.lib)
        self.tasks = []
        self.context_running = False
        self.context_initialised = False
        if start_context:
            self.start_context()

    # ---- exports ----

    def has(self, *names):
        return all(hasattr(self.lib, n) for n in names)

    def _need(self, names):
        """True when the exports are there; raises MissingExport when strict, else False."""
        missing = [n for n in names if not hasattr(self.lib, n)]
        if missing and self.strict:
            raise MissingExport(", ".join(missing))
        return not missing

    # ---- context ----

    def start_context(self):
        if not self._need(CONTEXT_EXPORTS):
            return
        if self.lib.VLK_Context_Init(self.config_path.encode()) != 1:
            raise RuntimeError("VLK_Context_Init failed; log:\n" + self.context_log_text())
        self.context_initialised = True
        if self.lib.VLK_Context_Run() != 1:
            raise RuntimeError("VLK_Context_Run failed; log:\n" + self.context_log_text())
        self.context_running = True

    @property
    def listen_port(self):
        """The port the context listens on (the configured one when no context runs)."""
        if self.has("VLK_Context_GetListenPort"):
            return self.lib.VLK_Context_GetListenPort()
        return self.settings["port"]

    @property
    def listen_address(self):
        return ("127.0.0.1", self.listen_port)

    def context_log_text(self):
        return _read(os.path.join(self.log_dir, "Context.log"))

    # ---- tasks ----

    def add_task(self, torrent_path, dest, config_path=None, log_name=None, only_check=False,
                 resume_path=None, execute=True):
        """Opens, initialises, registers and (with execute) starts a task for torrent_path,
        storing its data at dest (for a folder torrent, the folder that holds its files)."""
        lib = self.lib
        handle = lib.VLK_Downloader_Open()
        if not handle:
            raise RuntimeError("VLK_Downloader_Open failed")
        task = Task(handle, torrent_path, dest, info_hash_of(torrent_path))
        self.tasks.append(task)

        def text(value):
            return value.encode() if value else None
        ok = lib.VLK_Downloader_Init(handle, torrent_path.encode(), None, 0, 1 if only_check else 0,
                                     dest.encode(), text(config_path or self.config_path),
                                     text(log_name), text(resume_path), None, 0)
        if ok != 1:
            raise RuntimeError("VLK_Downloader_Init failed; log:\n" + self.log_text(task))
        if self._need(REGISTRY_EXPORTS):
            if lib.VLK_GlobalVar_AddTorrentSHA1(task.key.encode(), handle) != 1:
                raise RuntimeError("VLK_GlobalVar_AddTorrentSHA1 refused " + task.key)
            task.registered = True
        if execute and not lib.VLK_Downloader_Execute(handle):
            raise RuntimeError("VLK_Downloader_Execute failed; log:\n" + self.log_text(task))
        return task

    def pause(self, task):
        """Pauses the task: it keeps its peers and still takes sources, but requests and
        uploads nothing, so a test can watch a connection without the data moving (two peers
        that both have everything part at once)."""
        self.lib.VLK_Downloader_Pause(task.handle)

    def add_source(self, task, ip, port, peer_id=None):
        """Hands the task a peer address (and optionally the peer's 20-byte id). The task drops
        sources given before it runs, so wait for velkor.STATE_RUNNING first."""
        pid = (ctypes.c_uint8 * 20).from_buffer_copy(peer_id) if peer_id else None
        self.lib.VLK_Downloader_AddSource(task.handle, ip.encode(), port, pid)

    def state(self, task):
        return self.lib.VLK_Downloader_GetState(task.handle)

    def wait_state(self, task, states, timeout=WAIT_LIMIT_S):
        """Waits until the task's state is one of states (an int or a collection); returns it."""
        wanted = (states,) if isinstance(states, int) else tuple(states)

        def reached():
            s = self.state(task)
            return (s,) if s in wanted else None
        try:
            return wait_until(reached, timeout, "task state in %s" % (wanted,))[0]
        except TimeoutError as e:
            raise TimeoutError("%s; state %d; log:\n%s" % (e, self.state(task),
                                                           self.log_text(task)))

    def peer_records(self, task, max_count=256):
        """The task's connected peers as velkor.PeerDataRecord copies."""
        records = (velkor.PeerDataRecord * max_count)()
        count = ctypes.c_int32(0)
        self.lib.VLK_Stat_GetPeerData(task.handle, records, ctypes.byref(count), max_count)
        return [records[i] for i in range(min(count.value, max_count))]

    def wait_peer_record(self, task, predicate=lambda r: True, timeout=WAIT_LIMIT_S):
        """Waits for a peer record satisfying predicate; returns it."""
        def find():
            return next((r for r in self.peer_records(task) if predicate(r)), None)
        try:
            return wait_until(find, timeout, "matching peer record")
        except TimeoutError as e:
            raise TimeoutError("%s; state %d; log:\n%s" % (e, self.state(task),
                                                           self.log_text(task)))

    def peer_counts(self, task):
        """(total, active, passive, connecting) as the Stat family reports them."""
        h = task.handle
        return (self.lib.VLK_Stat_GetTotalPeerCount(h), self.lib.VLK_Stat_GetActivePeerCount(h),
                self.lib.VLK_Stat_GetPassivePeerCount(h),
                self.lib.VLK_Stat_GetConnectingPeerCount(h))

    def log_path(self, task):
        buf = ctypes.create_string_buffer(velkor.VLK_MAX_LOG_PATH)
        self.lib.VLK_Stat_GetLogPathFileName(task.handle, buf)
        return buf.value.decode()

    def log_text(self, task):
        path = self.log_path(task)
        return _read(path) if path else ""

    def remove_task(self, task):
        """Unregisters and closes one task (Close stops and joins its thread)."""
        if task.registered:
            self.lib.VLK_GlobalVar_RemoveTorrentSHA1(task.key.encode())
            task.registered = False
        if task.handle:
            self.lib.VLK_Downloader_Close(task.handle)
            task.handle = None
        self.tasks.remove(task)

    # ---- teardown ----

    def close(self):
        """Unregisters and closes every task, then stops and releases the context."""
        for task in list(self.tasks):
            self.remove_task(task)
        if self.context_running:
            self.lib.VLK_Context_Stop()
            self.context_running = False
        if self.context_initialised:
            self.lib.VLK_Context_Release()
            self.context_initialised = False
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def _self_check():
    """Drives what the loaded kernel exports through the host (a task checking data made by
    libtorrent, its log); with a context and peer exports present, also a libtorrent seed as
    the task's source."""
    import fixtures
    import libtorrent as lt
    import peers

    with KernelHost(strict=False) as host:
        print("context exports:", host.has(*CONTEXT_EXPORTS),
              "registry exports:", host.has(*REGISTRY_EXPORTS),
              "peer data:", host.has("VLK_Stat_GetPeerData"))
        src = os.path.join(host.root, "seed", "payload")
        fixtures.make_tree(src)
        torrent = fixtures.libtorrent_torrent(src, os.path.join(host.root, "t.torrent"), 16384)
        expected = lt.torrent_info(torrent).info_hashes().v1.to_bytes()
        assert info_hash_of(torrent) == expected, "info hash differs from libtorrent's"
        print("ok   info hash matches libtorrent:", registry_key(expected))

        task = host.add_task(torrent, src, only_check=True)
        state = host.wait_state(task, (velkor.STATE_CHECKED, velkor.STATE_FAILED))
        assert state == velkor.STATE_CHECKED, state
        assert host.log_path(task).startswith(host.log_dir), host.log_path(task)
        assert host.log_text(task), "task log is empty"
        print("ok   only-check task reached state", state, "log", host.log_path(task))
        host.remove_task(task)

        # An outgoing connection needs no listening context, only the task's own exports.
        if host.has("VLK_Stat_GetPeerData", "VLK_Downloader_AddSource"):
            with peers.LibtorrentPeer(torrent, os.path.join(host.root, "seed")) as seed:
                seed.wait_seeding()
                task = host.add_task(torrent, os.path.join(host.root, "leech", "payload"))
                host.wait_state(task, velkor.STATE_RUNNING)
                host.pause(task)  # watch the connection without the data moving
                host.add_source(task, "127.0.0.1", seed.listen_port)
                record = host.wait_peer_record(task, lambda r: r.port == seed.listen_port)
                print("ok   peer record:", record.ip_text, record.port, bytes(record.peer_id),
                      record.client, "outgoing", record.outgoing)
                seen = seed.wait_peer(lambda p: p["port"] != 0)
                print("ok   libtorrent sees:", seen["client"], seen["pid"])
        else:
            print("--   peer exports missing: peer step skipped")
    print("kernel host self-check passed")


if __name__ == "__main__":
    if "--self-check" in sys.argv:
        _self_check()
    else:
        print(__doc__)
        sys.exit(2)
