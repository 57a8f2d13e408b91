"""Test data and torrents made by real BitTorrent programs (python3-libtorrent, mktorrent)."""
import os
import random
import shutil
import subprocess
import tempfile

import libtorrent as lt

TRACKER = "http://127.0.0.1:6969/announce"
BACKUP_TRACKER = "udp://127.0.0.1:6970/announce"


def write_random(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = random.Random(seed)
    with open(path, "wb") as f:
        remaining = size
        while remaining:
            n = min(remaining, 1 << 20)
            f.write(rng.randbytes(n))
            remaining -= n


def make_tree(root):
    """A small folder tree with odd sizes, nesting and an empty file."""
    layout = {"alpha.bin": 100003, "sub/beta.txt": 5000, "sub/deeper/gamma.dat": 70000,
              "zeta/empty": 0}
    for i, (rel, size) in enumerate(layout.items()):
        write_random(os.path.join(root, rel), size, i)
    return layout


def libtorrent_torrent(source, out, piece_size, comment="made by libtorrent", tiers=None):
    fs = lt.file_storage()
    lt.add_files(fs, source)
    t = lt.create_torrent(fs, piece_size, flags=lt.create_torrent.v1_only)
    for tier, urls in enumerate(tiers or [[TRACKER], [BACKUP_TRACKER]]):
        for url in urls:
            t.add_tracker(url, tier)
    t.set_comment(comment)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(source)))
    with open(out, "wb") as f:
        f.write(lt.bencode(t.generate()))
    return out


def libtorrent_hybrid_torrent(source, out, piece_size=0, comment="hybrid by libtorrent"):
    """A torrent made the way libtorrent 2.x and the clients built on it make one by default:
    lt.create_torrent(fs) without flags gives a hybrid v1+v2 torrent, with `file tree` (empty
    keys), `piece layers` (binary keys) and, for a folder, pad files between the v1 files.
    piece_size 0 lets libtorrent choose."""
    fs = lt.file_storage()
    lt.add_files(fs, source)
    t = lt.create_torrent(fs, piece_size)
    t.add_tracker(TRACKER, 0)
    t.add_tracker(BACKUP_TRACKER, 1)
    t.set_comment(comment)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(source)))
    with open(out, "wb") as f:
        f.write(lt.bencode(t.generate()))
    return out


def mktorrent_torrent(source, out, piece_log2):
    subprocess.run(["mktorrent", "-a", TRACKER, "-a", BACKUP_TRACKER, "-l", str(piece_log2),
                    "-c", "made by mktorrent", "-o", out, source], check=True,
                   stdout=subprocess.DEVNULL)
    return out


def huge_file_torrent(out, length=5_000_000_000, piece_size=4 << 20):
    """Metainfo for a file longer than 4 GiB, written directly with made-up piece hashes."""
    total = length + 12345
    pieces = (total + piece_size - 1) // piece_size
    info = {
        b"files": [{b"length": length, b"path": [b"big.iso"]},
                   {b"length": 12345, b"path": [b"small.txt"]}],
        b"name": b"huge",
        b"piece length": piece_size,
        b"pieces": b"".join(bytes([i % 256]) * 20 for i in range(pieces)),
    }
    meta = {b"announce": TRACKER.encode(), b"creation date": 1700000000, b"info": info}
    with open(out, "wb") as f:
        f.write(lt.bencode(meta))
    return out


def libtorrent_view(path):
    """What libtorrent reports about a torrent file, in the kernel's terms."""
    ti = lt.torrent_info(path)
    fs = ti.files()
    multi = not (ti.num_files() == 1 and os.sep not in fs.file_path(0))
    files = []
    for i in range(ti.num_files()):
        rel = fs.file_path(i)
        if multi:
            rel = rel.split("/", 1)[1]
        else:
            rel = ""
        files.append((rel, fs.file_size(i)))
    tiers = {}
    for entry in ti.trackers():
        tiers.setdefault(entry.tier, []).append(entry.url)
    return {
        "info_hash": ti.info_hashes().v1.to_bytes(),
        "name": ti.name(),
        "total_size": ti.total_size(),
        "piece_size": ti.piece_length(),
        "piece_count": ti.num_pieces(),
        "files": files,
        "is_file": 0 if multi else 1,
        "comment": ti.comment(),
        "creation_date": ti.creation_date(),
        "piece_hashes": b"".join(ti.hash_for_piece(i) for i in range(ti.num_pieces())),
        "tiers": [tiers[k] for k in sorted(tiers)],
    }


def empty_folder(path):
    """Creates path as an empty folder, removing whatever was there; returns path."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def temp_dir():
    return tempfile.TemporaryDirectory(prefix="vlk-interop-")


def loopback_session():
    """A libtorrent session that only ever touches 127.0.0.1."""
    return lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "alert_mask": lt.alert.category_t.status_notification | lt.alert.category_t.error_notification,
    })


def libtorrent_check(torrent_path, save_path, timeout=120):
    """Lets libtorrent check data against a torrent; returns (pieces it has, piece count)."""
    import time
    ses = loopback_session()
    handle = ses.add_torrent({"ti": lt.torrent_info(torrent_path), "save_path": save_path,
                              "flags": lt.torrent_flags.upload_mode})
    deadline = time.time() + timeout
    checking = (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data,
                lt.torrent_status.allocating)
    while time.time() < deadline:
        st = handle.status()
        if st.state not in checking and st.has_metadata:
            break
        time.sleep(0.05)
    st = handle.status()
    return st.num_pieces, handle.torrent_file().num_pieces()
