"""The kernel's C interface loaded with ctypes, as a host program sees it.

The library path comes from VLK_KERNEL_LIB (set by ctest); the pellago command from VLK_PELLAGO.
Every pellago a test process starts loads its kernel from PELLAGO_HOME, a fresh install folder of
that process: never the user's, never a kernel file an earlier build left there.
"""
import atexit
import ctypes
import os
import shutil
import tempfile

_BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
KERNEL_LIB = os.environ.get("VLK_KERNEL_LIB", os.path.join(_BUILD, "kernel", "libVelkorAPI.so"))
PELLAGO = os.environ.get("VLK_PELLAGO", os.path.join(_BUILD, "cli", "pellago"))

PELLAGO_HOME = tempfile.mkdtemp(prefix="vlk-pellago-home-")
os.environ["PELLAGO_HOME"] = PELLAGO_HOME
atexit.register(shutil.rmtree, PELLAGO_HOME, True)


class TorrentFileRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("path", ctypes.c_char * 512), ("length", ctypes.c_uint64)]


def load_kernel():
    lib = ctypes.CDLL(KERNEL_LIB)
    h = ctypes.c_void_p
    sigs = {
        "VLK_Torrent_Open": (h, [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p]),
        "VLK_Torrent_Close": (None, [h]),
        "VLK_Torrent_IsCipherTorrent": (ctypes.c_int, [ctypes.c_char_p]),
        "VLK_Torrent_IsFile": (ctypes.c_int, [h]),
        "VLK_Torrent_GetTorrentName": (ctypes.c_char_p, [h]),
        "VLK_Torrent_GetFilesCount": (ctypes.c_int, [h]),
        "VLK_Torrent_GetFiles": (ctypes.c_int, [h, ctypes.POINTER(TorrentFileRecord)]),
        "VLK_Torrent_GetInfoHash": (ctypes.POINTER(ctypes.c_uint8), [h]),
        "VLK_Torrent_GetHexInfoHash": (ctypes.c_char_p, [h]),
        "VLK_Torrent_GetMainAnnounce": (ctypes.c_char_p, [h]),
        "VLK_Torrent_GetAnnouncesCount": (ctypes.c_int, [h]),
        "VLK_Torrent_GetAnnounceSize": (ctypes.c_int, [h, ctypes.c_int]),
        "VLK_Torrent_GetAnnouncesVal": (ctypes.c_char_p, [h, ctypes.c_int, ctypes.c_int]),
        "VLK_Torrent_GetComments": (ctypes.c_char_p, [h]),
        "VLK_Torrent_GetCreateTime": (ctypes.c_int32, [h]),
        "VLK_Torrent_GetPieceSize": (ctypes.c_uint32, [h]),
        "VLK_Torrent_GetFileSize": (ctypes.c_int64, [h]),
        "VLK_Torrent_GetPieceCount": (ctypes.c_uint32, [h]),
        "VLK_Torrent_GetPieceHashList": (ctypes.POINTER(ctypes.c_uint8), [h]),
        "VLK_Torrent_GetOpenError": (ctypes.c_char_p, []),
    }
    for name, (restype, argtypes) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


class KernelTorrent:
    """Everything the Torrent family reports about one torrent file, read once."""

    def __init__(self, lib, path, code_page=0, passphrase=None):
        handle = lib.VLK_Torrent_Open(path.encode(), code_page,
                                      passphrase.encode() if passphrase else None)
        if not handle:
            reason = lib.VLK_Torrent_GetOpenError().decode(errors="replace")
            raise ValueError("kernel refused " + path + ": " + reason)
        try:
            self.is_file = lib.VLK_Torrent_IsFile(handle)
            self.name = lib.VLK_Torrent_GetTorrentName(handle).decode()
            count = lib.VLK_Torrent_GetFilesCount(handle)
            records = (TorrentFileRecord * max(count, 1))()
            self.files_count = lib.VLK_Torrent_GetFiles(handle, records)
            self.files = [(records[i].path.decode(), records[i].length) for i in range(count)]
            self.info_hash = bytes(lib.VLK_Torrent_GetInfoHash(handle)[:20])
            self.hex_info_hash = lib.VLK_Torrent_GetHexInfoHash(handle).decode()
            self.announce = lib.VLK_Torrent_GetMainAnnounce(handle).decode()
            self.tiers = []
            for tier in range(lib.VLK_Torrent_GetAnnouncesCount(handle)):
                size = lib.VLK_Torrent_GetAnnounceSize(handle, tier)
                self.tiers.append([lib.VLK_Torrent_GetAnnouncesVal(handle, tier, i).decode()
                                   for i in range(size)])
            self.comment = lib.VLK_Torrent_GetComments(handle).decode()
            self.creation_date = lib.VLK_Torrent_GetCreateTime(handle)
            self.piece_size = lib.VLK_Torrent_GetPieceSize(handle)
            self.total_size = lib.VLK_Torrent_GetFileSize(handle)
            self.piece_count = lib.VLK_Torrent_GetPieceCount(handle)
            self.piece_hashes = bytes(lib.VLK_Torrent_GetPieceHashList(handle)[:20 * self.piece_count])
        finally:
            lib.VLK_Torrent_Close(handle)


def declare_downloader(lib):
    """Prototypes of the Downloader and Stat exports the tests use."""
    h = ctypes.c_void_p
    sigs = {
        "VLK_Downloader_Open": (h, []),
        "VLK_Downloader_Close": (ctypes.c_int, [h]),
        "VLK_Downloader_Init": (ctypes.c_int, [h, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int,
                                               ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                               ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                               ctypes.c_int32]),
        "VLK_Downloader_Execute": (ctypes.c_void_p, [h]),
        "VLK_Downloader_GetState": (ctypes.c_int, [h]),
        "VLK_Downloader_GetLastError": (ctypes.c_char_p, [h]),
        "VLK_Stat_GetPieceState": (None, [h, ctypes.c_void_p]),
        "VLK_Stat_GetCheckPieceCount": (ctypes.c_int32, [h]),
        "VLK_Stat_GetTotalFileHaveSize": (ctypes.c_int64, [h]),
    }
    for name, (restype, argtypes) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


class PeerDataRecord(ctypes.Structure):
    """One connected peer as VLK_Stat_GetPeerData copies it out (392 bytes, packed)."""
    _pack_ = 1
    _fields_ = [("ip", ctypes.c_uint32),  # network byte order, as inet_addr gives it
                ("port", ctypes.c_uint16),
                ("peer_id", ctypes.c_uint8 * 20),
                ("outgoing", ctypes.c_uint8),
                ("client", ctypes.c_char * 69),
                ("have_bytes", ctypes.c_uint64),
                ("down_rate", ctypes.c_float),
                ("up_rate", ctypes.c_float),
                ("downloaded", ctypes.c_uint64),
                ("uploaded", ctypes.c_uint64),
                ("connected_seconds", ctypes.c_float),
                ("have_rate", ctypes.c_float),
                ("reserved", ctypes.c_uint8 * 256)]

    @property
    def ip_text(self):
        import socket
        import struct
        return socket.inet_ntoa(struct.pack("<I", self.ip))


assert ctypes.sizeof(PeerDataRecord) == 392
assert PeerDataRecord.have_bytes.offset == 96 and PeerDataRecord.reserved.offset == 136

VLK_MAX_LOG_PATH = 1024

# Downloader states as VLK_Downloader_GetState reports them.
STATE_OPENED, STATE_STARTING, STATE_CHECKING, STATE_RUNNING = 0, 1, 2, 3
STATE_PAUSED, STATE_CHECKED, STATE_FAILED, STATE_STOPPED = 4, 5, 6, 7


class AnnounceDataRecord(ctypes.Structure):
    """One tracker URL as VLK_Stat_GetAnnounceData copies it out (1044 bytes, packed)."""
    _pack_ = 1
    _fields_ = [("url", ctypes.c_char * 512), ("connecting", ctypes.c_uint8),
                ("in_use", ctypes.c_uint8), ("zero", ctypes.c_uint8 * 2),
                ("attempts", ctypes.c_int32), ("failures", ctypes.c_int32),
                ("next_announce_in", ctypes.c_float), ("last_answer_time", ctypes.c_float),
                ("status", ctypes.c_char * 512)]


assert ctypes.sizeof(AnnounceDataRecord) == 1044


def announce_rows(lib, handle, max_count=64):
    """The task's tracker URLs as AnnounceDataRecord copies."""
    records = (AnnounceDataRecord * max_count)()
    count = ctypes.c_int32(0)
    lib.VLK_Stat_GetAnnounceData(handle, records, ctypes.byref(count), max_count)
    return [records[i] for i in range(min(count.value, max_count))]


def declare_peer_api(lib):
    """Prototypes of the Context, Downloader, GlobalVar and Stat exports a peer-level test uses.
    Only the symbols the library already exports are declared; the rest stay missing, so a test
    that needs one fails with AttributeError instead of calling an undeclared function."""
    h = ctypes.c_void_p
    i32 = ctypes.c_int32
    sigs = {
        "VLK_Context_Init": (ctypes.c_int, [ctypes.c_char_p]),
        "VLK_Context_Release": (ctypes.c_int, []),
        "VLK_Context_Run": (ctypes.c_int, []),
        "VLK_Context_Stop": (ctypes.c_int, []),
        "VLK_Context_IsInit": (ctypes.c_int, []),
        "VLK_Context_IsRunning": (ctypes.c_int, []),
        "VLK_Context_GetThreadID": (ctypes.c_uint32, []),
        "VLK_Context_GetListenPort": (ctypes.c_uint16, []),
        "VLK_Context_GetBindIP": (ctypes.c_char_p, []),
        "VLK_Downloader_Open": (h, []),
        "VLK_Downloader_Close": (ctypes.c_int, [h]),
        "VLK_Downloader_Init": (ctypes.c_int, [h, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int,
                                               ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                               ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                               i32]),
        "VLK_Downloader_Release": (ctypes.c_int, [h]),
        "VLK_Downloader_Execute": (ctypes.c_void_p, [h]),
        "VLK_Downloader_Pause": (None, [h]),
        "VLK_Downloader_Resume": (None, [h]),
        "VLK_Downloader_IsInit": (ctypes.c_int, [h]),
        "VLK_Downloader_GetState": (ctypes.c_int, [h]),
        "VLK_Downloader_IsOnlyCheckFile": (ctypes.c_int, [h]),
        "VLK_Downloader_IsFinished": (ctypes.c_int, [h]),
        "VLK_Downloader_IsAllFinished": (ctypes.c_int, [h]),
        "VLK_Downloader_AddSource": (None, [h, ctypes.c_char_p, ctypes.c_uint16,
                                            ctypes.POINTER(ctypes.c_uint8)]),
        "VLK_Downloader_GetThreadID": (ctypes.c_uint32, [h]),
        "VLK_Downloader_GetLastError": (ctypes.c_char_p, [h]),
        "VLK_Downloader_SetFixMaxDownloadRate": (i32, [h, ctypes.c_double]),
        "VLK_Downloader_SetFixMaxUploadRate": (i32, [h, ctypes.c_double]),
        "VLK_GlobalVar_AddTorrentSHA1": (i32, [ctypes.c_char_p, h]),
        "VLK_GlobalVar_RemoveTorrentSHA1": (i32, [ctypes.c_char_p]),
        "VLK_Stat_GetTotalPeerCount": (i32, [h]),
        "VLK_Stat_GetActivePeerCount": (i32, [h]),
        "VLK_Stat_GetPassivePeerCount": (i32, [h]),
        "VLK_Stat_GetConnectingPeerCount": (i32, [h]),
        "VLK_Stat_GetSeedCount": (i32, [h]),
        "VLK_Stat_GetTotalFileHaveSize": (ctypes.c_int64, [h]),
        "VLK_Stat_GetDownloaded": (ctypes.c_int64, [h]),
        "VLK_Stat_GetUploaded": (ctypes.c_int64, [h]),
        "VLK_Stat_GetDownloadRate": (ctypes.c_double, [h]),
        "VLK_Stat_GetUploadRate": (ctypes.c_double, [h]),
        "VLK_Stat_GetPieceState": (None, [h, ctypes.c_void_p]),
        "VLK_Stat_GetLogPathFileName": (None, [h, ctypes.c_char_p]),
        "VLK_Stat_GetPeerData": (None, [h, ctypes.POINTER(PeerDataRecord), ctypes.POINTER(i32),
                                        ctypes.c_int]),
        "VLK_Stat_GetAnnounceData": (None, [h, ctypes.POINTER(AnnounceDataRecord),
                                            ctypes.POINTER(i32), ctypes.c_int]),
        "VLK_Stat_GetTotalAvailSeedCount": (i32, [h]),
        "VLK_Stat_GetTotalAvailPeerCount": (i32, [h]),
        "VLK_Downloader_AddExtAnnounce": (None, [h, ctypes.c_char_p]),
        "VLK_Downloader_ReannounceAll": (None, [h]),
    }
    for name, (restype, argtypes) in sigs.items():
        if not hasattr(lib, name):
            continue
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
