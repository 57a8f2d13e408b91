"""Every pellago command exits 2 for a wrong command line, 1 when the work itself fails and 0
on success, so scripts can tell a typo from a bad torrent or missing data."""
import hashlib
import os
import re
import subprocess
import unittest

import fixtures
import velkor

USAGE, FAILURE, OK = 2, 1, 0


class ExitCodes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = fixtures.temp_dir()
        root = cls.tmp.name
        cls.paths = {
            "src": os.path.join(root, "data", "song.bin"),
            "dir": os.path.join(root, "data"),
            "torrent": os.path.join(root, "song.torrent"),
            "junk": os.path.join(root, "junk.torrent"),
            "new": os.path.join(root, "new.torrent"),
            "missing": os.path.join(root, "missing"),
            "no_folder": os.path.join(root, "missing", "x.torrent"),
        }
        cls.paths["same_name"] = cls.shared_path_torrent(
            "same_name", [["x.txt"], ["x.txt"], ["z.txt"]])
        cls.paths["file_and_folder"] = cls.shared_path_torrent(
            "file_and_folder", [["a"], ["a", "b"]])
        fixtures.write_random(cls.paths["src"], 40000, 1)
        with open(cls.paths["junk"], "wb") as f:
            f.write(b"this is no torrent")
        cls.run_pellago("make", "{src}", "-o", "{torrent}", "-t", fixtures.TRACKER,
                        expect=OK)

    @classmethod
    def shared_path_torrent(cls, name, paths):
        """A well-formed torrent whose entries (different data each) would share a file on
        disk."""
        data = [os.urandom(3000 + 1000 * i) for i in range(len(paths))]
        joined = b"".join(data)
        pieces = b"".join(hashlib.sha1(joined[i:i + 4096]).digest()
                          for i in range(0, len(joined), 4096))
        files = [{b"length": len(d), b"path": [p.encode() for p in path]}
                 for d, path in zip(data, paths)]
        meta = {b"announce": fixtures.TRACKER.encode(), b"creation date": 1700000000,
                b"info": {b"files": files, b"name": name.encode(), b"piece length": 4096,
                          b"pieces": pieces}}
        out = os.path.join(cls.tmp.name, name + ".torrent")
        with open(out, "wb") as f:
            f.write(fixtures.lt.bencode(meta))
        return out

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def run_pellago(cls, *args, expect=None):
        argv = [velkor.PELLAGO] + [a.format(**cls.paths) for a in args]
        result = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        if expect is not None and result.returncode != expect:
            raise AssertionError(f"{argv}: exit {result.returncode}\n{result.stderr}")
        return result

    def check_rows(self, rows):
        for args, expected in rows:
            with self.subTest(args=" ".join(args)):
                result = self.run_pellago(*args)
                self.assertEqual(result.returncode, expected, result.stderr)
                if expected == USAGE:
                    # Told on standard error, not a crash or a silent exit.
                    self.assertIn("pellago", result.stderr)

    def test_commands_and_help(self):
        self.check_rows([
            ([], USAGE),
            (["frobnicate"], USAGE),
            (["help"], OK),
            (["--help"], OK),
            (["-h"], OK),
            (["--version"], OK),
        ])
        self.assertIn("--version", self.run_pellago("--help").stdout)

    def test_version_is_the_project_version(self):
        cmake = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                             "CMakeLists.txt")
        with open(cmake) as f:
            version = re.search(r"project\(Velkor VERSION ([0-9.]+)", f.read()).group(1)
        result = self.run_pellago("--version", expect=OK)
        self.assertEqual(result.stdout, "pellago %s\n" % version)

    def test_failures_name_the_system_error(self):
        """A file that cannot be opened is reported with the kernel's message and the system's
        text for the error beside it, whichever command meets it."""
        missing = "Failed to open torrent file, error:2 (No such file or directory)"
        folder = "Failed to open torrent file, error:21 (Is a directory)"
        rows = [
            (["info", "{missing}"], missing),
            (["info", "{dir}"], folder),
            (["check", "{missing}", "{dir}"], missing),
            (["download", "{missing}", "{dir}", "--port", "0"], missing),
            (["seed", "{dir}", "{dir}", "--port", "0"], folder),
            (["make", "{missing}", "-o", "{new}", "-t", fixtures.TRACKER],
             "(No such file or directory)"),
        ]
        for args, text in rows:
            with self.subTest(args=" ".join(args)):
                result = self.run_pellago(*args, expect=FAILURE)
                self.assertIn(text, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)

    def test_the_kernel_runs_from_the_install_folder(self):
        """pellago loads the kernel the wrapper writes into PELLAGO_HOME, and writes nothing
        under the user's home when PELLAGO_HOME is set."""
        with fixtures.temp_dir() as home, fixtures.temp_dir() as user:
            env = dict(os.environ, PELLAGO_HOME=home, HOME=user, XDG_DATA_HOME="")
            result = subprocess.run([velkor.PELLAGO, "info", self.paths["torrent"]],
                                    capture_output=True, text=True, timeout=120, env=env)
            self.assertEqual(result.returncode, OK, result.stderr)
            self.assertEqual(sorted(os.listdir(home)), ["PellagoUtil.so", "config.ini"])
            self.assertEqual(os.listdir(user), [])

    def test_a_kernel_that_cannot_be_loaded_is_named(self):
        """An install folder that cannot hold the kernel (here a plain file stands in its way)
        leaves the wrapper without a kernel: every command that needs one says so."""
        env = dict(os.environ, PELLAGO_HOME=self.paths["src"])
        expected = "the kernel could not be loaded from %s/PellagoUtil.so (Not a directory)" % (
            self.paths["src"])
        for args in (["info", "{torrent}"], ["check", "{torrent}", "{dir}"],
                     ["make", "{src}", "-o", "{new}", "-t", fixtures.TRACKER]):
            with self.subTest(args=" ".join(args)):
                argv = [velkor.PELLAGO] + [a.format(**self.paths) for a in args]
                result = subprocess.run(argv, capture_output=True, text=True, timeout=120,
                                        env=env)
                self.assertEqual(result.returncode, FAILURE, result.stderr)
                self.assertIn(expected, result.stderr)

    def test_info(self):
        t = "{torrent}"
        self.check_rows([
            (["info"], USAGE),
            (["info", t, "{junk}"], USAGE),
            (["info", t, "--bogus"], USAGE),
            (["info", t, "--passphrase"], USAGE),          # the option needs a value
            (["info", t, "--code-page", "cp1252"], USAGE),  # not a number
            (["info", t], OK),
            (["info", "{missing}"], FAILURE),
            (["info", "{junk}"], FAILURE),
            (["info", t, "--passphrase-file", "{missing}"], FAILURE),
        ])

    def test_make(self):
        url = fixtures.TRACKER
        self.check_rows([
            (["make"], USAGE),
            (["make", "{src}"], USAGE),                      # no -o
            (["make", "{src}", "-o", "{new}"], USAGE),       # no tracker
            (["make", "{missing}", "-o", "{new}"], USAGE),   # the command line comes first
            (["make", "{src}", "{dir}", "-o", "{new}", "-t", url], USAGE),
            (["make", "{src}", "-o", "{new}", "-t", url, "--piece-size", "1000"], USAGE),
            (["make", "{src}", "-o", "{new}", "-t", url, "--force=yes"], USAGE),
            (["make", "{missing}", "-o", "{new}", "-t", url], FAILURE),
            (["make", "{src}", "-o", "{no_folder}", "-t", url], FAILURE),
            (["make", "{src}", "-o", "{torrent}", "-t", url], FAILURE),  # exists, no --force
            (["make", "{src}", "-o", "{new}", "-t", url], OK),
        ])

    def test_check_failures(self):
        self.check_rows([
            (["check", "{torrent}", "{dir}"], OK),
            (["check", "{missing}", "{dir}"], FAILURE),
            (["check", "{junk}", "{dir}"], FAILURE),
            (["check", "{torrent}", "{missing}"], FAILURE),
        ])

    def test_check_usage(self):
        self.check_rows([
            (["check"], USAGE),
            (["check", "{torrent}"], USAGE),
            (["check", "{torrent}", "{dir}", "--bogus"], USAGE),
        ])

    def test_files_that_would_share_a_file_on_disk_are_refused_everywhere(self):
        """Two entries with one path, or a file that another entry needs as its folder, would
        share bytes on disk: every way in refuses the torrent with the parser's message."""
        lib = velkor.load_kernel()
        for key, message in (("same_name", "bad metainfo - bad files, duplicate path!"),
                             ("file_and_folder",
                              "bad metainfo - bad files, a file is also a folder!")):
            torrent = "{%s}" % key
            self.assertFalse(lib.VLK_Torrent_Open(self.paths[key].encode(), 0, None))
            for args in (["info", torrent], ["check", torrent, "{dir}"],
                         ["download", torrent, "{missing}"], ["seed", torrent, "{dir}"]):
                with self.subTest(args=" ".join(args)):
                    result = self.run_pellago(*args)
                    self.assertEqual(result.returncode, FAILURE, result.stderr)
                    self.assertIn(message, result.stderr)
        self.assertFalse(os.path.exists(self.paths["missing"]))

    # Every option of each command, as its own help and the global help must list them.
    OPTIONS = {
        "info": ["--passphrase", "--passphrase-file", "--code-page"],
        "make": ["-o", "-t", "--tier", "--piece-size", "--comment", "--passphrase",
                 "--passphrase-file", "--force"],
        "check": ["--passphrase", "--passphrase-file"],
        "download": ["--peer", "--max-down", "--max-up", "--port", "--bind", "--seed",
                     "--passphrase", "--passphrase-file", "--no-trackers", "--proxy",
                     "--proxy-file", "--proxy-trackers-only", "--upnp", "--verbose"],
        "seed": ["--port", "--bind", "--max-up", "--passphrase", "--passphrase-file",
                 "--no-trackers", "--proxy", "--proxy-file", "--proxy-trackers-only", "--upnp",
                 "--verbose"],
    }

    def test_every_command_has_its_own_help(self):
        everything = self.run_pellago("--help", expect=OK).stdout
        self.assertIn("PELLAGO_PROXY", everything)
        for command, options in self.OPTIONS.items():
            for asking in ([command, "--help"], [command, "{torrent}", "-h"], ["help", command]):
                with self.subTest(args=" ".join(asking)):
                    text = self.run_pellago(*asking, expect=OK).stdout
                    self.assertTrue(text.startswith("usage: pellago " + command), text)
                    for option in options:
                        for shown in (text, everything):
                            self.assertRegex(shown, r"(?<![\w-])%s(?![\w-])" % re.escape(option))

    def test_every_tracker_url_lands_in_the_torrent(self):
        """The first URL is the main announce URL; with more than one, the announce list holds
        them all: each -t a tier of its own, then each --tier."""
        a, b, c = ("http://127.0.0.1:1/%s" % name for name in "abc")
        rows = [
            (["-t", a], a, None),
            (["--tier", a], a, None),
            (["--tier", "%s,%s" % (a, b)], a, [[a, b]]),
            (["--tier", a, "--tier", b], a, [[a], [b]]),
            (["-t", a, "-t", b], a, [[a], [b]]),
            (["-t", a, "--tier", "%s,%s" % (b, c)], a, [[a], [b, c]]),
        ]
        for trackers, announce, tiers in rows:
            with self.subTest(trackers=" ".join(trackers)):
                out = os.path.join(self.tmp.name, "tiers.torrent")
                self.run_pellago("make", "{src}", "-o", out, "--force", *trackers, expect=OK)
                with open(out, "rb") as f:
                    meta = fixtures.lt.bdecode(f.read())
                self.assertEqual(meta[b"announce"].decode(), announce)
                listed = meta.get(b"announce-list")
                self.assertEqual(listed and [[u.decode() for u in tier] for tier in listed],
                                 tiers)

    def test_the_proxy_comes_from_the_option_the_file_or_the_environment(self):
        """--proxy, then --proxy-file, then PELLAGO_PROXY; a text that is not a proxy is a
        usage error that does not repeat what the file or the variable holds (a password)."""
        secret = "user:hunter2@127.0.0.1"
        bad = os.path.join(self.tmp.name, "bad-proxy")
        good = os.path.join(self.tmp.name, "good-proxy")
        with open(bad, "w") as f:
            f.write("socks6://%s:1080\n" % secret)
        with open(good, "w") as f:
            f.write("socks5://%s:1080\n" % secret)
        download = [velkor.PELLAGO, "download", self.paths["missing"], self.paths["dir"]]
        rows = [
            ([], "socks6://%s:1080" % secret, USAGE),
            (["--proxy-file", bad], None, USAGE),
            (["--proxy-file", good], "socks6://%s:1080" % secret, FAILURE),  # the file first
            (["--proxy", "socks5://127.0.0.1:1080", "--proxy-file", bad], None, FAILURE),
            (["--proxy-trackers-only"], "socks5://%s:1080" % secret, FAILURE),
            (["--proxy-trackers-only"], "", USAGE),  # an empty variable is no proxy
        ]
        for args, variable, expected in rows:
            with self.subTest(args=" ".join(args), variable=variable):
                env = dict(os.environ)
                env.pop("PELLAGO_PROXY", None)
                if variable is not None:
                    env["PELLAGO_PROXY"] = variable
                result = subprocess.run(download + args, capture_output=True, text=True,
                                        timeout=120, env=env)
                self.assertEqual(result.returncode, expected, result.stderr)
                self.assertNotIn("hunter2", result.stderr)
                if expected == USAGE:
                    self.assertIn("pellago download", result.stderr)

    def test_download_and_seed_usage(self):
        t, d = "{torrent}", "{dir}"
        rows = []
        for command in ("download", "seed"):
            rows += [
                ([command], USAGE),
                ([command, t], USAGE),
                ([command, t, d, "--bogus"], USAGE),
                ([command, t, d, "--port", "65536"], USAGE),  # 1..65535, or 0 for any
                ([command, t, d, "--port", "-1"], USAGE),
                ([command, t, d, "--port", "x"], USAGE),
                ([command, t, d, "--bind", "localhost"], USAGE),  # an IPv4 address
                ([command, t, d, "--max-up", "5q"], USAGE),
                ([command, t, d, "--proxy", "socks6://127.0.0.1:1080"], USAGE),
                ([command, t, d, "--proxy", "socks5://proxy.example:1080"], USAGE),  # IPv4
                ([command, t, d, "--proxy", "http://127.0.0.1"], USAGE),  # no port
                ([command, t, d, "--proxy", "socks5://user@127.0.0.1:1080"], USAGE),
                ([command, t, d, "--proxy-trackers-only"], USAGE),  # without --proxy
                ([command, t, d, "--proxy-file", "{junk}"], USAGE),   # no proxy text in it
                ([command, t, d, "--proxy-file", "{missing}"], FAILURE),
                # --proxy comes before --proxy-file: the file is not read.
                ([command, "{missing}", d, "--proxy", "socks5://127.0.0.1:1080",
                  "--proxy-file", "{junk}"], FAILURE),
                ([command, t, d, "--no-trackers=yes"], USAGE),
                ([command, "{missing}", d], FAILURE),
                ([command, "{junk}", d], FAILURE),
            ]
        rows += [
            (["download", t, d, "--peer", "127.0.0.1"], USAGE),        # no port
            (["download", t, d, "--peer", "127.0.0.1:0"], USAGE),
            (["download", t, d, "--peer", "example.org:6881"], USAGE),  # no names
            (["download", t, d, "--max-down", "-1"], USAGE),
            (["download", t, d, "--max-down", "1G"], USAGE),
            (["download", t, d, "--seed=yes"], USAGE),
            (["seed", t, d, "--peer", "127.0.0.1:6881"], USAGE),  # seeds wait for peers
            (["seed", t, "{missing}"], FAILURE),
        ]
        self.check_rows(rows)


if __name__ == "__main__":
    unittest.main()
