"""How a torrent names its trackers, against opentracker on 127.0.0.1: a private tracker's passkey
URL ("/announce?passkey=..."), an "announce-list" without "announce", and a main URL that is
also in the list each give one tracker that counts the task once and hands it the seeder; a
torrent with no tracker at all reads as such in pellago info and downloads from --peer."""
import os

import libtorrent as lt

from peers import LibtorrentPeer, wait_until
from test_download import Pellago
from test_trackers import OK_STATUS, TrackerCase

KIB = 1024


def rewrite_trackers(source, out, announce=None, tiers=None):
    """source with its tracker keys replaced: "announce" only when announce is given,
    "announce-list" only when tiers is. The info dictionary, and so the info hash, stays."""
    with open(source, "rb") as f:
        meta = lt.bdecode(f.read())
    meta.pop(b"announce", None)
    meta.pop(b"announce-list", None)
    if announce is not None:
        meta[b"announce"] = announce.encode()
    if tiers is not None:
        meta[b"announce-list"] = [[url.encode() for url in tier] for tier in tiers]
    with open(out, "wb") as f:
        f.write(lt.bencode(meta))
    return out


class TrackerUrlForms(TrackerCase):
    def test_each_form_announces_once_and_downloads_through_the_tracker(self):
        # Each case: the tracker keys of the kernel's torrent, from opentracker's announce URL.
        cases = {
            "passkey URL": lambda url: {"announce": url + "?passkey=abc123"},
            "passkey URL ending in &": lambda url: {"announce": url + "?passkey=abc123&"},
            "announce-list only": lambda url: {"tiers": [[url]]},
            "main URL also in tier 0": lambda url: {"announce": url, "tiers": [[url]]},
        }
        for index, (label, keys) in enumerate(cases.items()):
            with self.subTest(label):
                tracker, url, seeded, info_hash = self.seeded_swarm("form-%d" % index, "http")
                keys = keys(url)
                torrent = rewrite_trackers(
                    seeded, os.path.join(self.host.root, "form-%d-kernel.torrent" % index),
                    **keys)
                dest = os.path.join(self.folder("form-leech-%d" % index), "payload.bin")
                task = self.host.add_task(torrent, dest)
                self.addCleanup(lambda t=task: t.handle and self.host.remove_task(t))

                # One tracker, whose first answer is an accepted announce with the seeder in it.
                rows = wait_until(lambda: [r for r in self.announce_rows(task) if r.attempts],
                                  what="first announce answered")
                row = rows[0]
                self.assertRegex(row.status.decode(), OK_STATUS)
                self.assertGreaterEqual(int(OK_STATUS.match(row.status.decode()).group(1)), 1)
                self.assertEqual(row.failures, 0)
                wait_until(lambda: self.host.lib.VLK_Downloader_IsFinished(task.handle) == 1,
                           what="download through the tracker")
                self.assertTrue(self.same_data(dest))

                # "completed" went out and was answered by every group; the tracker counted it
                # once, and the task lists the tracker once.
                wait_until(lambda: all(r.attempts >= 2 for r in self.announce_rows(task)),
                           what="completed answered")
                urls = [r.url.decode() for r in self.announce_rows(task)]
                self.assertEqual(urls, [keys.get("announce") or url])
                self.assertEqual(tracker.scrape(info_hash)["downloaded"], 1)
                self.assertEqual(tracker.scrape(info_hash)["complete"], 2)
                self.host.remove_task(task)


class NoTracker(TrackerCase):
    def test_info_says_no_trackers_and_download_uses_the_given_peer(self):
        made = self.torrent_for("none-made", "http://127.0.0.1:1/announce")
        torrent = rewrite_trackers(made, os.path.join(self.host.root, "none.torrent"))

        info = Pellago("info", torrent, log_dir=self.host.root)
        self.addCleanup(info.close)
        self.assertEqual(info.wait_exit(), 0, info.output())
        self.assertRegex(info.output(), r"(?m)^trackers: +no trackers$")
        self.assertNotIn("announce", info.output())

        seed = LibtorrentPeer(torrent, os.path.dirname(self.source))
        self.addCleanup(seed.close)
        seed.wait_seeding()
        folder = self.folder("none-dl")
        run = Pellago("download", torrent, folder, "--bind", "127.0.0.1", "--port", "0",
                      "--peer", "127.0.0.1:%d" % seed.listen_port, log_dir=self.host.root)
        self.addCleanup(run.close)
        self.assertEqual(run.wait_exit(), 0, run.output())
        self.assertTrue(self.same_data(os.path.join(folder, "payload.bin")))


if __name__ == "__main__":
    import unittest
    unittest.main()
