"""The kernel's C interface loaded with ctypes, as a host program sees it.

The library path comes from VLK_KERNEL_LIB (set by ctest); the pellago command from VLK_PELLAGO.
"""
import ctypes
import os

_BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
KERNEL_LIB = os.environ.get("VLK_KERNEL_LIB", os.path.join(_BUILD, "kernel", "libVelkorAPI.so"))
PELLAGO = os.environ.get("VLK_PELLAGO", os.path.join(_BUILD, "cli", "pellago"))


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
            raise ValueError("kernel refused " + path)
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
        "VLK_Stat_GetPieceState": (None, [h, ctypes.c_void_p]),
        "VLK_Stat_GetCheckPieceCount": (ctypes.c_int32, [h]),
        "VLK_Stat_GetTotalFileHaveSize": (ctypes.c_int64, [h]),
    }
    for name, (restype, argtypes) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
