"""libPellagoDownloader.so's single-download interface against a python3-libtorrent seed on
127.0.0.1: the host INI names the seed as PeerSource/PeerPort and the download is byte-exact.

The wrapper is loaded into this process with ctypes, as a host links it; it writes its kernel
into a PELLAGO_HOME of the test's own, read when the library loads."""
import ctypes
import glob
import os
import pwd
import resource
import signal
import subprocess
import tempfile
import unittest

import kernel_host
import peers
import test_download
import velkor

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


def nobody_uid():
    """The uid of nobody when this process may give files away (root), else None."""
    try:
        return pwd.getpwnam("nobody").pw_uid if os.geteuid() == 0 else None
    except KeyError:
        return None


def foreign_library():
    """The path of a real shared library that is not a kernel: zlib."""
    ctypes.CDLL("libz.so.1")
    with open("/proc/self/maps") as maps:
        for line in maps:
            if "/libz.so" in line:
                return line.split()[-1]
    raise unittest.SkipTest("no zlib mapped")


def kernel_image():
    """The kernel the wrapper carries, as the build wrote it beside the wrapper."""
    with open(os.path.join(os.path.dirname(WRAPPER_LIB), "PellagoUtil.so"), "rb") as f:
        return f.read()


class InstallFolderAsPellagoMeetsIt(unittest.TestCase):
    """`pellago --version` (it links the wrapper, which binds the kernel as it loads) on a
    PELLAGO_HOME that is damaged or not the user's own: it never dies, and one line on stderr
    says what was wrong and what was done."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.home = os.path.join(self.tmp.name, "home")

    def run_version(self, limit_file_size=False):
        env = dict(os.environ, PELLAGO_HOME=self.home)
        env.pop("VELKOR_LOG_DIR", None)

        def small_files():
            # A file system that is full for this process: writes past 64 KiB fail (EFBIG).
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

        return subprocess.run([velkor.PELLAGO, "--version"], env=env, capture_output=True,
                              text=True, timeout=60, restore_signals=False,
                              preexec_fn=small_files if limit_file_size else None)

    def write(self, name, data, mode=0o644, uid=None):
        os.makedirs(self.home, exist_ok=True)
        path = os.path.join(self.home, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        if uid is not None:
            os.chown(path, uid, -1)
        return path

    def test_damaged_or_foreign_kernel_is_kept_and_this_build_loaded_beside_it(self):
        image = kernel_image()
        with open(foreign_library(), "rb") as f:
            foreign = f.read()
        rows = [
            ("cut short", image[:len(image) // 3], None,
             "is %d bytes, not the %d bytes" % (len(image) // 3, len(image))),
            ("a foreign library", foreign, None, "bytes, not the"),
            ("this build, owned by nobody", image, nobody_uid(), "is owned by uid"),
        ]
        for name, data, uid, said in rows:
            with self.subTest(name):
                if name.endswith("nobody") and uid is None:
                    continue  # needs root
                self.home = os.path.join(self.tmp.name, name.replace(" ", "_"))
                kept = self.write("PellagoUtil.so", data, uid=uid)
                run = self.run_version()
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(run.stdout.startswith("pellago "), run.stdout)
                self.assertIn(said, run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                with open(kept, "rb") as f:
                    self.assertEqual(f.read(), data, "the file there is never replaced")
                beside = glob.glob(os.path.join(self.home, "PellagoUtil-*.so"))
                self.assertEqual(len(beside), 1)
                with open(beside[0], "rb") as f:
                    self.assertEqual(f.read(), image)
                self.assertIn(beside[0], run.stderr)

    def test_folder_another_user_can_change_is_refused(self):
        rows = [("made by nobody", 0o755, nobody_uid(), "the folder is owned by uid"),
                ("writable by all, kernel swapped", 0o777, None,
                 "the folder can be written by group or others (mode 0777)")]
        for name, mode, uid, said in rows:
            with self.subTest(name):
                if name == "made by nobody" and uid is None:
                    continue  # needs root
                self.home = os.path.join(self.tmp.name, name.split(",")[0].replace(" ", "_"))
                self.write("PellagoUtil.so", b"another user's code")
                os.chmod(self.home, mode)
                if uid is not None:
                    os.chown(self.home, uid, -1)
                run = self.run_version()
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(run.stdout.startswith("pellago "), run.stdout)
                line = "PellagoDownloader: refusing to load the kernel from %s: %s" % (
                    self.home, said)
                self.assertTrue(run.stderr.startswith(line), run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertEqual(sorted(os.listdir(self.home)), ["PellagoUtil.so"])

    def test_folder_that_cannot_take_the_kernel_says_the_real_reason(self):
        rows = [("full", True, "cannot write %s/PellagoUtil.so: File too large"),
                ("a file", False, "the install folder %s is not a folder")]
        for name, full, said in rows:
            with self.subTest(name):
                self.home = os.path.join(self.tmp.name, name.replace(" ", "_"))
                if not full:
                    with open(self.home, "w") as f:
                        f.write("x")
                run = self.run_version(limit_file_size=full)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(run.stdout.startswith("pellago "), run.stdout)
                self.assertIn(said % self.home, run.stderr)
                self.assertNotIn("No such file or directory", run.stderr)


if __name__ == "__main__":
    unittest.main()
