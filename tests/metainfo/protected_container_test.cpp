/*
 * Checks the passphrase-protected form of a torrent file: wrapping, opening through Torrent, and
 * recognition on disk. The container is the magic followed by a gzip member whose content is hex
 * text. A small plain torrent serves as the payload, and its info hash is the reference for what a
 * correct opening must yield.
 */
#include "kernel/metainfo/protected_container.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel/metainfo/gzip.h"
#include "kernel/metainfo/torrent.h"
#include "support/temp_dir.h"

namespace vlk {
namespace {

// A small valid single-file torrent: 100 bytes in pieces of 64.
const std::string kPlainTorrent =
    "d8:announce13:http://t/anno13:creation datei1700000000e4:infod6:lengthi100e4:name5:a.bin"
    "12:piece lengthi64e6:pieces40:" +
    std::string(40, 'h') + "ee";

std::string Container(const std::string& passphrase) {
    std::string container;
    EXPECT_TRUE(WrapContainer(kPlainTorrent, passphrase, container));
    return container;
}

TEST(ProtectedContainer, WrapProducesMagicGzipAndUppercaseHex) {
    const std::string container = Container("secret");
    // The magic is five bytes long, which is why the gzip member starts at offset 5 below.
    ASSERT_EQ(container.substr(0, 5), "!QLN:");
    ByteStream hex;
    ASSERT_TRUE(GzipDecompress(container.data() + 5, container.size() - 5, hex));
    // A byte takes two hex digits, so a length above twice the torrent's size means more bytes are
    // encoded than the torrent alone has.
    ASSERT_GT(hex.length(), 2 * static_cast<int32_t>(kPlainTorrent.size()));
    EXPECT_EQ(hex.length() % 2, 0);
    EXPECT_EQ(hex.view().find_first_not_of("0123456789ABCDEF"), std::string_view::npos);

    std::string plain;
    EXPECT_TRUE(Unwrap(container, "secret", plain));
    EXPECT_EQ(plain, kPlainTorrent);
}

TEST(ProtectedContainer, OpensOnlyWithTheRightPassphrase) {
    test::TempDir dir;
    const std::string plain_path = dir.Write("plain.torrent", kPlainTorrent);
    std::string damaged = Container("P");
    // Flips one bit in the middle of the container, leaving the magic in place.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x20);

    Torrent reference;
    ASSERT_TRUE(reference.Open(plain_path, 0, nullptr)) << reference.last_error();

    struct Row {
        const char* what;
        std::string file;
        const char* passphrase;
        bool ok;
    };
    // A plain torrent opens even when a passphrase is given. A null and an empty passphrase both
    // fail on a protected file.
    const Row rows[] = {
        {"right passphrase", Container("P"), "P", true},
        {"plain torrent with a passphrase", kPlainTorrent, "P", true},
        {"wrong passphrase", Container("P"), "Q", false},
        {"no passphrase", Container("P"), nullptr, false},
        {"empty passphrase for a protected file", Container("P"), "", false},
        {"damaged body", damaged, "P", false},
        {"magic only plus junk", "!QLN:junkjunkjunkjunkjunkjunk", "P", false},
    };
    for (const Row& r : rows) {
        const std::string path = dir.Write("t.torrent", r.file);
        Torrent torrent;
        EXPECT_EQ(torrent.Open(path, 0, r.passphrase), r.ok) << r.what;
        if (r.ok) {
            EXPECT_EQ(torrent.info_hash(), reference.info_hash()) << r.what;
            // The loaded size is that of the unwrapped torrent, not of the container on disk.
            EXPECT_EQ(torrent.loaded_size(), static_cast<int32_t>(kPlainTorrent.size()));
        } else {
            // A wrong passphrase, damage and junk give the same message, so callers cannot tell
            // them apart by it.
            EXPECT_EQ(torrent.last_error(), "Failed to decode torrent content!") << r.what;
        }
    }
}

TEST(ProtectedContainer, RecognisesContainerFiles) {
    test::TempDir dir;
    struct Row {
        const char* what;
        std::string bytes;
        bool expected;
    };
    // At least one byte must follow the magic. The last row is five bytes over
    // kMaxTorrentFileSize, so it is refused in spite of its magic.
    const Row rows[] = {
        {"container", Container("x"), true},
        {"magic and one byte", "!QLN:x", true},
        {"magic alone", "!QLN:", false},
        {"plain torrent", kPlainTorrent, false},
        {"empty", "", false},
        {"too large", "!QLN:" + std::string(kMaxTorrentFileSize, 'x'), false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(IsProtectedTorrentFile(dir.Write("f", r.bytes)), r.expected) << r.what;
    }
    EXPECT_FALSE(IsProtectedTorrentFile(dir.File("missing")));
    // A folder path must give false, just like a missing file.
    EXPECT_FALSE(IsProtectedTorrentFile(dir.path()));
}

}  // namespace
}  // namespace vlk
