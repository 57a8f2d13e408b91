"""libPellagoDownloader.so's single-download interface against a python3-libtorrent seed on
127.0.0.1: the host INI names the seed as PeerSource/PeerPort and the download is byte-exact.

The wrapper is loaded into this process with ctypes, as a host links it; it writes its kernel
into a PELLAGO_HOME of the test's own, read when the library loads."""
import ctypes
import os
import unittest

import kernel_host
import peers
import test_download

_BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
WRAPPER_LIB = os.environ.get("VLK_WRAPPER_LIB",
                             os.path.join(_BUILD, "wrapper", "libPellagoDownloader.so"))


def load_wrapper(home):
    os.environ["PELLAGO_HOME"] = home
    lib = ctypes.CDLL(WRAPPER_LIB)
    text = ctypes.c_char_p
    sigs = {
        "GetinitInfo": (None, [text]),
        "SetDownInfo": (None, [text, text]),
        "StartDownLoad": (ctypes.c_int, []),
        "GetToTalFileSize": (ctypes.c_int64, []),
        "GetTotalFileHaveSize": (ctypes.c_int64, []),
        "OnExit": (None, []),
        "Context_IsInit": (ctypes.c_int, []),
    }
    for name, (restype, argtypes) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


class SingleDownloadFromLibtorrent(test_download.SwarmCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.home = os.path.join(cls.tmp.name, "home")
        os.environ["VELKOR_LOG_DIR"] = cls.log_dir
        cls.lib = load_wrapper(cls.home)

    def write_host_ini(self, seed_port, down_folder):
        """The kernel's test settings (no UPnP, 127.0.0.1, a fixed free port) and the host's."""
        path = os.path.join(self.tmp.name, "host.ini")
        kernel_host.write_config(path)
        with open(path, "a") as f:
            f.write("[APPSetting]\nDownFolder=%s\n" % down_folder)
            f.write("[dll]\nMaxUploadPeer=4\nRetryCycle=15\n")
            f.write("PeerSource=127.0.0.1\nPeerPort=%d\n" % seed_port)
        return path

    def test_download_is_byte_exact(self):
        seed = self.libtorrent_seed()
        dest = self.folder("dl")
        lib = self.lib
        lib.GetinitInfo(self.write_host_ini(seed.listen_port, dest).encode())
        lib.SetDownInfo(self.torrent.encode(), dest.encode())
        self.addCleanup(lib.OnExit)
        self.assertEqual(lib.StartDownLoad(), 1)

        total = sum(self.layout.values())
        self.assertEqual(lib.GetToTalFileSize(), total)
        peers.wait_until(lambda: lib.GetTotalFileHaveSize() == total, what="the whole download")

        lib.OnExit()
        self.assertEqual(lib.Context_IsInit(), 0)
        self.assert_same_data(dest)
        # The task saved its resume file into the install folder under its info hash.
        key = kernel_host.registry_key(kernel_host.info_hash_of(self.torrent))
        self.assertTrue(os.path.isfile(os.path.join(self.home, key + ".status")))


if __name__ == "__main__":
    unittest.main()
