"""Peers that send what no real client sends, scripted byte by byte over plain sockets against a
task that takes them through the context's listener: messages far longer than anything the
connection keeps must neither be held in memory nor break the connection when the protocol
accepts them, and must end it (before their body arrives) when it does not."""
import os
import struct
import unittest

import raw_peer
from test_peer_wire import PeerWireCase, piece_length

MAX_MESSAGE_LENGTH = 8388608
# The block size the task requests: download_slice_size (16 KiB by default).
BLOCK = 16384
INVALID = "Received data is invalid: 127.0.0.1:%d"


def head(length, msg_id):
    """The length prefix and id of a message whose body is not sent."""
    return struct.pack(">IB", length, msg_id)


class HostilePeers(PeerWireCase):
    def greeted_peer(self):
        """A raw peer connected to the listener whose handshake the task has accepted; it
        announces no piece."""
        raw = raw_peer.RawPeer.connect(self.host.listen_address)
        self.addCleanup(raw.close)
        raw.send_handshake(self.info_hash, b"-XX0000-" + os.urandom(12))
        raw.read_handshake()
        raw.send_raw(raw_peer.bitfield(self.pieces, set()))
        return raw

    def test_long_messages_the_protocol_accepts_are_streamed_past(self):
        """Each is followed by a have, which the task counts: the connection stays usable."""
        rows = [
            ("unknown id with the largest length",
             raw_peer.frame(200, bytes(MAX_MESSAGE_LENGTH - 1))),
            ("identify with 1 MiB after its text",
             raw_peer.frame(raw_peer.IDENTIFY, raw_peer.IDENTIFY_TEXT + bytes(1 << 20))),
        ]
        task = self.empty_task("streamed")
        for index, (name, message) in enumerate(rows):
            with self.subTest(name):
                raw = self.greeted_peer()
                raw.send_raw(message + raw_peer.have(index))
                port = raw.local_port
                record = self.wait_record(task, lambda r: r.port == port and r.have_bytes != 0)
                self.assertEqual(record.have_bytes, piece_length(self.view, index))
                self.assertNotIn(INVALID % port, self.host.log_text(task))

    def test_messages_longer_than_their_kind_end_the_connection_before_their_body(self):
        rows = [
            ("piece longer than any block we request",
             head(9 + BLOCK + 1, raw_peer.PIECE)),
            ("bitfield longer than the torrent's", head(MAX_MESSAGE_LENGTH, raw_peer.BITFIELD)),
            ("peer list of 256 entries", head(1 + 6 * 256, raw_peer.PEER_LIST)),
        ]
        task = self.empty_task("refused")
        for name, message in rows:
            with self.subTest(name):
                raw = self.greeted_peer()
                raw.send_raw(message)
                self.assertTrue(raw.wait_closed(), "the connection stayed open")
                self.assertIn(INVALID % raw.local_port, self.host.log_text(task))


if __name__ == "__main__":
    unittest.main()
