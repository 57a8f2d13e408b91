/*
 * Checks how a Torrent loads from bencoded metainfo: which inputs it accepts, what it reports for
 * them, and which exact message each refusal leaves. The helpers encode values as text, a Metainfo
 * combines them into a torrent that loads as it stands, and a test changes a few fields before
 * opening the result. OpenBytes writes those bytes to a temporary file and opens it with the
 * fixture's one Torrent, so a test that loops over rows also reuses an object that has already
 * loaded or failed. The last test goes through the exported C functions of the shared library
 * instead of the class.
 */
#include "kernel/metainfo/torrent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kernel/api/velkor.h"
#include "kernel/net/sha1.h"
#include "support/kernel_library.h"
#include "support/temp_dir.h"

namespace vlk {
namespace {

// Torrents are built from maps of bencoded values (std::map keeps keys in canonical order for
// the ASCII keys used here), so each case changes only what it is about.
using Fields = std::map<std::string, std::string>;

// The prefix counts bytes, not characters, so "file.bin" becomes "8:file.bin". Taking the size
// from the std::string also keeps embedded zero bytes, which the binary keys and some of the bad
// names below rely on.
std::string Str(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}
// No range check is made, so the tests can encode zero and negative numbers too: Int(-5) gives
// "i-5e".
std::string Int(int64_t v) {
    return "i" + std::to_string(v) + "e";
}
// Items must already be encoded; they are joined as they are. List({}) gives "le", the empty list.
std::string List(std::initializer_list<std::string> items) {
    std::string s = "l";
    for (const auto& item : items) s += item;
    return s + "e";
}
// Keys are raw text and get their length prefix here, while values must already be encoded. A raw
// value would produce broken bencode instead of the case under test.
std::string Dict(const Fields& fields) {
    std::string s = "d";
    for (const auto& [key, value] : fields) s += Str(key) + value;
    return s + "e";
}
// A v1 torrent stores one 20-byte SHA-1 per piece in a single string, so Hashes(2) is "40:"
// followed by 40 letters. The content is not a real digest; only the length matters to these
// tests.
std::string Hashes(size_t pieces) {
    return Str(std::string(pieces * 20, 'h'));
}

// The defaults agree with each other: 100 bytes in pieces of 64 make two pieces (64 + 36), hence
// two hashes. A test that changes the length or the piece length must keep the hash count in step,
// or the open fails with a piece count mismatch instead of the error it is after.
struct Metainfo {
    Fields root{{"announce", Str("http://tracker.test/announce")},
                {"creation date", Int(1700000000)}};
    Fields info{{"name", Str("file.bin")},
                {"piece length", Int(64)},
                {"length", Int(100)},
                {"pieces", Hashes(2)}};
    // Encode adds "info" itself, so erasing that key from root would have no effect. This flag is
    // the way to leave it out.
    bool omit_info = false;
    // Works on a copy of root, so the object can be changed and encoded again. The info bytes are
    // exactly Dict(info), which lets a test compute the expected info hash on its own.
    std::string Encode() const {
        Fields all = root;
        if (!omit_info) all["info"] = Dict(info);
        return Dict(all);
    }
    // Turns the torrent into a multi-file one with these file dictionaries.
    void SetFiles(const std::string& files, size_t pieces) {
        // The single-file length has to go, because a torrent with both "length" and "files" is
        // refused as a mix.
        info.erase("length");
        info["files"] = files;
        info["pieces"] = Hashes(pieces);
    }
};

// A 32-byte v2 merkle root; it begins with a zero byte and then differs by seed, the way binary
// `piece layers` keys do.
std::string Root(char seed) {
    // The explicit size matters: handled as a C string, such a key would end at its first byte,
    // and Root(1) and Root(2) would look equal.
    std::string root(32, '\x5a');
    root[0] = '\0';
    root[1] = seed;
    return root;
}

// The path must be an already encoded list, or on purpose something else when the test wants a bad
// path.
std::string FileEntry(int64_t length, const std::string& path_list) {
    return Dict({{"length", Int(length)}, {"path", path_list}});
}

// Repeats one element: PathOf(2) gives "l1:d1:de", the path d/d. It sets the depth of a path
// without caring about its names.
std::string PathOf(int elements, const std::string& element = "d") {
    std::string s = "l";
    for (int i = 0; i < elements; ++i) s += Str(element);
    return s + "e";
}

// The fixture is built anew for each test, but within a test the same Torrent is opened again and
// again. Values left over from an earlier row would therefore show up in a later one.
class TorrentTest : public ::testing::Test {
protected:
    // Opens the bytes through a file, as hosts do.
    bool OpenBytes(const std::string& bytes, int32_t code_page = 0,
                   const char* passphrase = nullptr) {
        // Each call uses the same file name, so the bytes of the previous call are not kept under
        // a name of their own.
        return torrent_.Open(dir_.Write("t.torrent", bytes), code_page, passphrase);
    }

    // Declared before the Torrent, so the directory is destroyed after it.
    test::TempDir dir_;
    Torrent torrent_;
};

// Uses the default torrent plus a comment and checks each value against what was encoded,
// including the info hash, which is computed here independently.
TEST_F(TorrentTest, SingleFileTorrentLoadsEveryField) {
    Metainfo m;
    m.root["comment"] = Str("a comment");
    ASSERT_TRUE(OpenBytes(m.Encode())) << torrent_.last_error();
    EXPECT_TRUE(torrent_.is_open());
    EXPECT_TRUE(torrent_.single_file());
    EXPECT_EQ(torrent_.name(), "file.bin");
    ASSERT_EQ(torrent_.files().size(), 1u);
    // In a single-file torrent the file's name is held by name(), and the one entry has an empty
    // path.
    EXPECT_EQ(torrent_.files()[0].path, "");
    EXPECT_EQ(torrent_.files()[0].length, 100u);
    EXPECT_EQ(torrent_.total_length(), 100u);
    EXPECT_EQ(torrent_.piece_length(), 64u);
    EXPECT_EQ(torrent_.piece_count(), 2u);
    EXPECT_EQ(torrent_.piece_hashes(), std::string(40, 'h'));
    EXPECT_EQ(torrent_.creation_date(), 1700000000);
    EXPECT_EQ(torrent_.main_announce(), "http://tracker.test/announce");
    // The tiers come from "announce-list" alone; the main URL is not copied into them.
    EXPECT_TRUE(torrent_.announce_tiers().empty());
    EXPECT_EQ(torrent_.comment(), "a comment");
    EXPECT_EQ(torrent_.loaded_size(), static_cast<int32_t>(m.Encode().size()));

    const std::string info = Dict(m.info);
    // The info hash is the SHA-1 of the info dictionary's bytes as they stand in the file.
    // Dict(m.info) rebuilds the same bytes that Encode embedded.
    EXPECT_EQ(torrent_.info_hash(), Sha1Of(info.data(), info.size()));
    // Each of the 20 hash bytes is written as a percent sign and two hex digits, so 20 * 3 = 60
    // characters.
    ASSERT_EQ(torrent_.info_hash_escaped().size(), 60u);
    // Room for the percent sign, two digits and the terminating zero. The format prints upper-case
    // hex padded to two digits, so a byte of 10 gives "%0A".
    char first[4];
    std::snprintf(first, sizeof(first), "%%%.2X", torrent_.info_hash()[0]);
    EXPECT_EQ(torrent_.info_hash_escaped().substr(0, 3), first);
}

// Every row starts from a loadable torrent, damages it and expects one exact message. Where a row
// breaks more than one rule, the message also fixes which check comes first, so reordering the
// checks in the loader can fail rows here.
TEST_F(TorrentTest, MalformedMetainfoFailsWithItsMessage) {
    struct Row {
        const char* what;
        std::function<void(Metainfo&)> change;
        std::string message;
    };
    // Captured by reference by the last row, so it must outlive the loop that calls the lambdas.
    const std::string big_dir(1000, 'x');
    const Row rows[] = {
        {"announce not a string", [](Metainfo& m) { m.root["announce"] = Int(1); },
         "bad metainfo - bad announce!"},
        {"announce inner space", [](Metainfo& m) { m.root["announce"] = Str("http://a b/"); },
         "bad metainfo - bad announce!"},
        {"announce comma", [](Metainfo& m) { m.root["announce"] = Str("http://a,b/"); },
         "bad metainfo - bad announce!"},
        {"announce-list not a list", [](Metainfo& m) { m.root["announce-list"] = Int(1); },
         "bad metainfo - bad announce-list!"},
        {"tier holding an integer",
         [](Metainfo& m) { m.root["announce-list"] = List({List({Int(1)})}); },
         "bad metainfo - bad announce-list!"},
        {"tier that is an integer", [](Metainfo& m) { m.root["announce-list"] = List({Int(5)}); },
         "bad metainfo - bad announce-list!"},
        {"url with a space",
         [](Metainfo& m) { m.root["announce-list"] = List({List({Str("http://a b")})}); },
         "bad metainfo - bad announce-list!"},
        {"comment not a string", [](Metainfo& m) { m.root["comment"] = Int(1); },
         "bad metainfo - bad comment!"},
        {"comment.utf-8 not a string", [](Metainfo& m) { m.root["comment.utf-8"] = List({}); },
         "bad metainfo - bad comment.utf-8!"},
        {"creation date missing", [](Metainfo& m) { m.root.erase("creation date"); },
         "bad metainfo - bad creation date!"},
        {"creation date zero", [](Metainfo& m) { m.root["creation date"] = Int(0); },
         "bad metainfo - bad creation date!"},
        {"creation date negative", [](Metainfo& m) { m.root["creation date"] = Int(-5); },
         "bad metainfo - bad creation date!"},
        {"creation date low bits zero",
         [](Metainfo& m) { m.root["creation date"] = Int(int64_t{1} << 32); },
         "bad metainfo - bad creation date!"},
        {"creation date a string", [](Metainfo& m) { m.root["creation date"] = Str("1"); },
         "bad metainfo - bad creation date!"},
        {"info missing", [](Metainfo& m) { m.omit_info = true; }, "bad metainfo - bad info!"},
        {"piece length missing", [](Metainfo& m) { m.info.erase("piece length"); },
         "bad metainfo - bad piece length!"},
        {"piece length a string", [](Metainfo& m) { m.info["piece length"] = Str("64"); },
         "bad metainfo - bad piece length!"},
        {"piece length zero", [](Metainfo& m) { m.info["piece length"] = Int(0); },
         "bad metainfo - illegal piece length!"},
        {"piece length low bits zero",
         [](Metainfo& m) { m.info["piece length"] = Int(int64_t{1} << 32); },
         "bad metainfo - illegal piece length!"},
        {"piece length above 256 MiB",
         [](Metainfo& m) {
             // One byte above the largest piece length that loads. The length is one byte more
             // again, which makes two pieces and matches the two default hashes, so the piece
             // length is the sole thing wrong.
             m.info["piece length"] = Int((int64_t{256} << 20) + 1);
             m.info["length"] = Int((int64_t{256} << 20) + 2);
         },
         "bad metainfo - illegal piece length!"},
        {"104,857 pieces of 2 GiB in a small file",
         [](Metainfo& m) {
             // The sizes agree: 104,857 pieces of 2^31 bytes and as many hashes. The hashes take
             // about 2 MiB, well inside the file size limit, so the refusal has to come from the
             // piece length.
             m.info["piece length"] = Int(int64_t{2} << 30);
             m.info["length"] = Int(int64_t{104857} << 31);
             m.info["pieces"] = Hashes(104857);
         },
         "bad metainfo - illegal piece length!"},
        {"2,049 pieces of 256 MiB: one block too many",
         [](Metainfo& m) {
             // 2,048 pieces of 2^28 bytes are 2^39 bytes, or 2^25 blocks of 16 KiB, which still
             // loads. The extra byte starts a 2,049th piece and with it one more block.
             m.info["piece length"] = Int(int64_t{256} << 20);
             m.info["length"] = Int((int64_t{2048} << 28) + 1);
             m.info["pieces"] = Hashes(2049);
         },
         "bad metainfo - torrent too large!"},
        {"104,857 pieces of 8 MiB",
         [](Metainfo& m) {
             // A piece of 8 MiB holds 512 blocks of 16 KiB, so this comes to 104,857 * 512 =
             // 53,686,784 blocks, above the 2^25 = 33,554,432 that load. The piece length itself
             // is allowed; the total is what is refused.
             m.info["piece length"] = Int(int64_t{8} << 20);
             m.info["length"] = Int(int64_t{104857} << 23);
             m.info["pieces"] = Hashes(104857);
         },
         "bad metainfo - torrent too large!"},
        {"name missing", [](Metainfo& m) { m.info.erase("name"); }, "bad metainfo - bad name!"},
        {"name slash", [](Metainfo& m) { m.info["name"] = Str("a/b"); },
         "bad metainfo - name disallowed for security reasons!"},
        {"name backslash", [](Metainfo& m) { m.info["name"] = Str("a\\b"); },
         "bad metainfo - name disallowed for security reasons!"},
        {"name dot dot", [](Metainfo& m) { m.info["name"] = Str(".."); },
         "bad metainfo - name disallowed for security reasons!"},
        {"name dot", [](Metainfo& m) { m.info["name"] = Str("."); },
         "bad metainfo - name disallowed for security reasons!"},
        {"name with a zero byte",
         [](Metainfo& m) { m.info["name"] = Str(std::string("..\0x", 4)); },
         "bad metainfo - name disallowed for security reasons!"},
        {"name.utf-8 not a string", [](Metainfo& m) { m.info["name.utf-8"] = Int(3); },
         "bad metainfo - bad name.utf-8!"},
        {"name.utf-8 slash", [](Metainfo& m) { m.info["name.utf-8"] = Str("x/y"); },
         "bad metainfo - name.utf-8 disallowed for security reasons!"},
        {"pieces empty", [](Metainfo& m) { m.info["pieces"] = Str(""); },
         "bad metainfo - bad piece key!"},
        {"pieces 21 bytes", [](Metainfo& m) { m.info["pieces"] = Str(std::string(21, 'h')); },
         "bad metainfo - bad piece key!"},
        {"pieces an integer", [](Metainfo& m) { m.info["pieces"] = Int(20); },
         "bad metainfo - bad piece key!"},
        {"v2-only torrent: file tree without pieces",
         [](Metainfo& m) {
             // Both "pieces" and "length" are gone, yet the expected message names the piece key,
             // so that check has to run before the one for length or files.
             m.info.erase("pieces");
             m.info.erase("length");
             m.info["meta version"] = Int(2);
             m.info["file tree"] = Dict(
                 {{"file.bin",
                   Dict({{"", Dict({{"length", Int(100)}, {"pieces root", Str(Root(1))}})}})}});
         },
         "bad metainfo - bad piece key!"},
        {"length and files", [](Metainfo& m) { m.info["files"] = List({}); },
         "single/multiple file mix!"},
        {"neither length nor files", [](Metainfo& m) { m.info.erase("length"); },
         "bad metainfo - no length or files!"},
        {"single length negative", [](Metainfo& m) { m.info["length"] = Int(-1); },
         "bad metainfo - bad files, bad file length!"},
        {"single length a string", [](Metainfo& m) { m.info["length"] = Str("100"); },
         "bad metainfo - bad files, bad file length!"},
        {"fewer hashes than pieces", [](Metainfo& m) { m.info["length"] = Int(200); },
         "bad metainfo - piece count mismatch!"},
        {"more hashes than pieces", [](Metainfo& m) { m.info["pieces"] = Hashes(3); },
         "bad metainfo - piece count mismatch!"},
        {"files not a list", [](Metainfo& m) { m.SetFiles(Int(1), 1); },
         "bad metainfo - bad files key!"},
        {"too many files",
         [](Metainfo& m) {
             // The entries are empty dictionaries, which would fail for their missing length. The
             // expected message is about the number of files, so the count has to be checked
             // before any entry is read.
             std::string files = "l";
             for (int i = 0; i < Torrent::kMaxFiles + 1; ++i) files += "de";
             m.SetFiles(files + "e", 1);
         },
         "bad metainfo - bad files, too large!"},
        {"file not a dictionary", [](Metainfo& m) { m.SetFiles(List({Int(1)}), 1); },
         "bad metainfo - bad files, bad file value!"},
        {"file length missing",
         [](Metainfo& m) {
             m.SetFiles(List({Dict({{"path", PathOf(1)}})}), 1);
         },
         "bad metainfo - bad files, bad length!"},
        {"file length negative",
         [](Metainfo& m) { m.SetFiles(List({FileEntry(-1, PathOf(1))}), 1); },
         "bad metainfo - bad files, bad length!"},
        {"file lengths overflow the total",
         [](Metainfo& m) {
             // Two of these lengths add up to 2^64 - 2, which still fits in 64 unsigned bits; the
             // third makes the sum wrap. The entries also share one path, but the length error is
             // the one reported.
             const std::string e = FileEntry(INT64_MAX, PathOf(1));
             m.SetFiles(List({e, e, e}), 1);
         },
         "bad metainfo - bad files, bad length!"},
        {"path missing",
         [](Metainfo& m) {
             m.SetFiles(List({Dict({{"length", Int(10)}})}), 1);
         },
         "bad metainfo - bad files, bad path!"},
        {"path a string", [](Metainfo& m) { m.SetFiles(List({FileEntry(10, Str("a"))}), 1); },
         "bad metainfo - bad files, bad path!"},
        {"path.utf-8 not a list",
         [](Metainfo& m) {
             // The plain path is valid here, so a bad "path.utf-8" fails the torrent rather than
             // falling back to "path".
             m.SetFiles(
                 List({Dict({{"length", Int(10)}, {"path", PathOf(1)}, {"path.utf-8", Str("a")}})}),
                 1);
         },
         "bad metainfo - bad files, bad path!"},
        {"path empty", [](Metainfo& m) { m.SetFiles(List({FileEntry(10, "le")}), 1); },
         "bad metainfo - bad files, path size is zero?"},
        {"path of 33 elements",
         [](Metainfo& m) { m.SetFiles(List({FileEntry(10, PathOf(33))}), 1); },
         "bad metainfo - bad files, path size is too large!"},
        {"path element an integer",
         [](Metainfo& m) { m.SetFiles(List({FileEntry(10, List({Int(1)}))}), 1); },
         "bad metainfo - bad files, bad path dir!"},
        {"path element dot dot",
         [](Metainfo& m) {
             // The bad element comes second, so a check of the first element alone would miss it.
             m.SetFiles(List({FileEntry(10, List({Str("a"), Str("..")}))}), 1);
         },
         "bad metainfo - bad files, bad path dir!"},
        {"path element dot",
         [](Metainfo& m) { m.SetFiles(List({FileEntry(10, PathOf(1, "."))}), 1); },
         "bad metainfo - bad files, bad path dir!"},
        {"path element with slash",
         [](Metainfo& m) { m.SetFiles(List({FileEntry(10, PathOf(1, "a/b"))}), 1); },
         "bad metainfo - bad files, bad path dir!"},
        {"path element with backslash",
         [](Metainfo& m) { m.SetFiles(List({FileEntry(10, PathOf(1, "..\\x"))}), 1); },
         "bad metainfo - bad files, bad path dir!"},
        {"path element empty",
         [](Metainfo& m) { m.SetFiles(List({FileEntry(10, PathOf(1, ""))}), 1); },
         "bad metainfo - bad files, bad path dir!"},
        {"path element with a zero byte",
         [](Metainfo& m) {
             // The explicit size of 3 keeps the zero byte in the string; without it the element
             // would be a plain "..", which another row covers.
             m.SetFiles(List({FileEntry(10, PathOf(1, std::string("..\0", 3)))}), 1);
         },
         "bad metainfo - bad files, bad path dir!"},
        {"joined path of 1039 bytes",
         [&](Metainfo& m) {
             // 1,000 + 1 separator + 38 = 1,039 bytes, one more than the longest joined path that
             // loads.
             m.SetFiles(List({FileEntry(10, List({Str(big_dir), Str(std::string(38, 'y'))}))}), 1);
         },
         "bad metainfo - bad files, path too long!"},
    };
    // A new Metainfo for each row keeps the damage of one row out of the next. The message is read
    // right after the failed open, and the object must not count as open.
    for (const Row& r : rows) {
        Metainfo m;
        r.change(m);
        EXPECT_FALSE(OpenBytes(m.Encode())) << r.what;
        EXPECT_EQ(torrent_.last_error(), r.message) << r.what;
        EXPECT_FALSE(torrent_.is_open()) << r.what;
    }
}

// Separates three stages of failure: the file cannot be read, its bytes are not one complete
// bencoded value, or they decode to the wrong kind of value.
TEST_F(TorrentTest, UnreadableOrUndecodableFilesFail) {
    Metainfo m;
    struct Row {
        const char* what;
        std::string bytes;
        std::string message;
    };
    // Built by hand because Encode would overwrite "info" with a dictionary.
    Fields info_list = m.root;
    info_list["info"] = List({});
    // The first 50 bytes end inside the "creation date" key, so the decoder runs out of input.
    // "li1ee" decodes well and fails one step later, since the root must be a dictionary.
    const Row rows[] = {
        {"not bencode", "garbage", "Failed to decode torrent content!"},
        {"truncated", m.Encode().substr(0, 50), "Failed to decode torrent content!"},
        {"trailing byte", m.Encode() + "x", "Failed to decode torrent content!"},
        {"empty file", "", "Failed to decode torrent content!"},
        {"root a list", "li1ee", "bad metainfo - not a dictionary!"},
        {"info a list", Dict(info_list), "bad metainfo - bad info!"},
    };
    for (const Row& r : rows) {
        EXPECT_FALSE(OpenBytes(r.bytes)) << r.what;
        EXPECT_EQ(torrent_.last_error(), r.message) << r.what;
    }
    // The number in the message matches the system's error code: on Linux 2 is ENOENT, for a file
    // that does not exist, and 21 is EISDIR, for a directory.
    EXPECT_FALSE(torrent_.Open(dir_.File("missing.torrent"), 0, nullptr));
    EXPECT_EQ(torrent_.last_error(), "Failed to open torrent file, error:2");
    EXPECT_FALSE(torrent_.Open(dir_.path(), 0, nullptr));
    EXPECT_EQ(torrent_.last_error(), "Failed to open torrent file, error:21");
}

// The limit is inclusive: 20 * 1,048,576 = 20,971,520 bytes load, and one byte more is refused.
// The size is checked on a torrent that is valid otherwise, so nothing else can explain the
// failure.
TEST_F(TorrentTest, FileSizeLimitIsTwentyMebibytes) {
    // A valid torrent padded with an unknown key to an exact size.
    auto padded = [](size_t target) {
        Metainfo m;
        const std::string base = m.Encode();  // "d...e"
        // Drops the closing "e" of the root and opens one more key whose value is a list. "zpad"
        // sorts after the existing keys, so the dictionary stays in canonical order.
        const std::string head = base.substr(0, base.size() - 1) + Str("zpad") + "l";
        std::string body;
        size_t left = target - head.size() - 2;  // closing "e" of the list and of the root
        while (left > 0) {
            // A string of n bytes costs n plus its digits and a colon, so a full chunk takes
            // 1,000,008 bytes. After 20 of them about 971,000 bytes remain for these targets; that
            // remainder needs a 7-byte prefix, so the last string is 7 bytes shorter and brings
            // the count to exactly zero.
            size_t n = std::min<size_t>(1000000, left - std::to_string(left).size() - 1);
            while (std::to_string(n).size() + 1 + n > left) --n;
            body += Str(std::string(n, 'p'));
            left -= std::to_string(n).size() + 1 + n;
        }
        return head + body + "ee";
    };
    const std::string exact = padded(20971520);
    // Guards the helper itself: if the padding missed its target, the checks at the limit would
    // prove nothing.
    ASSERT_EQ(exact.size(), 20971520u);
    EXPECT_TRUE(OpenBytes(exact)) << torrent_.last_error();
    EXPECT_EQ(torrent_.loaded_size(), 20971520);

    const std::string over = padded(20971521);
    ASSERT_EQ(over.size(), 20971521u);
    EXPECT_FALSE(OpenBytes(over));
    EXPECT_EQ(torrent_.last_error(), "The torrent file is too large, invalid!");
}

TEST_F(TorrentTest, AnnounceTextsAndTiers) {
    Metainfo m;
    // Trailing blanks and line ends are trimmed from the URL, whereas a space inside it makes the
    // torrent fail.
    m.root["announce"] = Str("http://a.test/ann \t\r\n");
    // Four shapes of tier: a list whose second URL needs trimming, a bare string that becomes a
    // tier of its own, an empty list, and a plain list. The empty tier stays in the result, so the
    // tiers after it keep their index.
    m.root["announce-list"] = List({List({Str("http://1a"), Str("udp://1b ")}), Str("http://2"),
                                    List({}), List({Str("http://4")})});
    m.root["comment"] = Str("plain");
    // When both keys are present, the UTF-8 comment wins over the plain one.
    m.root["comment.utf-8"] = Str("caf\xC3\xA9");
    ASSERT_TRUE(OpenBytes(m.Encode())) << torrent_.last_error();
    EXPECT_EQ(torrent_.main_announce(), "http://a.test/ann");
    const std::vector<std::vector<std::string>> tiers = {
        {"http://1a", "udp://1b"}, {"http://2"}, {}, {"http://4"}};
    EXPECT_EQ(torrent_.announce_tiers(), tiers);
    EXPECT_EQ(torrent_.comment(), "caf\xC3\xA9");
}

// "announce" may be missing: the trackers are then in "announce-list" only, or there are none.
TEST_F(TorrentTest, AnnounceIsOptional) {
    struct Row {
        const char* what;
        std::function<void(Metainfo&)> change;
        std::string main;
        std::vector<std::vector<std::string>> tiers;
    };
    // An absent main URL reads as an empty string and an absent list as no tiers, and neither is
    // filled in from the other.
    const Row rows[] = {
        {"announce-list only",
         [](Metainfo& m) {
             m.root.erase("announce");
             m.root["announce-list"] = List({List({Str("http://1a")}), List({Str("udp://2")})});
         },
         "",
         {{"http://1a"}, {"udp://2"}}},
        {"no tracker at all", [](Metainfo& m) { m.root.erase("announce"); }, "", {}},
        {"announce only", [](Metainfo&) {}, "http://tracker.test/announce", {}},
    };
    for (const Row& row : rows) {
        Metainfo m;
        row.change(m);
        ASSERT_TRUE(OpenBytes(m.Encode())) << row.what << ": " << torrent_.last_error();
        EXPECT_EQ(torrent_.main_announce(), row.main) << row.what;
        EXPECT_EQ(torrent_.announce_tiers(), row.tiers) << row.what;
    }
}

// Puts several accepted extremes in one torrent: a file longer than 32 bits can count, the deepest
// path, the longest joined path and a UTF-8 path that replaces the plain one.
TEST_F(TorrentTest, MultiFileTorrentKeepsPathsAndFullLengths) {
    Metainfo m;
    // 32 elements are the most a path may have; 33 are refused.
    std::string thirty_two = "l";
    for (int i = 0; i < 32; ++i) thirty_two += Str(std::to_string(i));
    thirty_two += "e";
    // 1,000 + 1 + 37 = 1,038 bytes once joined with a slash.
    const std::string long_path = List({Str(std::string(1000, 'x')), Str(std::string(37, 'y'))});
    // With larger pieces the hash list stays short: the total rounds up to 4,769 pieces, about 95
    // KB of hashes.
    m.info["piece length"] = Int(1 << 20);
    // 5,000,000,000 + 1 + 7 + 1 bytes in pieces of 1 MiB.
    const uint64_t total = 5000000000ull + 9;
    m.SetFiles(List({FileEntry(5000000000, List({Str("big"), Str("video.mkv")})),
                     FileEntry(1, thirty_two), FileEntry(7, long_path),
                     Dict({{"length", Int(1)},
                           {"path", PathOf(1, "ignored")},
                           {"path.utf-8", List({Str("caf\xC3\xA9.txt")})}})}),
               (total + (1 << 20) - 1) >> 20);
    ASSERT_TRUE(OpenBytes(m.Encode())) << torrent_.last_error();
    EXPECT_FALSE(torrent_.single_file());
    ASSERT_EQ(torrent_.files().size(), 4u);
    EXPECT_EQ(torrent_.files()[0].path, "big/video.mkv");
    EXPECT_EQ(torrent_.files()[0].length, 5000000000ull);
    // The numbers 0 to 31 have 32 * 2 - 10 = 54 digits, as ten of them have one digit. With 31
    // slashes the path is 85 bytes long.
    EXPECT_EQ(torrent_.files()[1].path.size(), 32 * 2 - 10 + 31u);  // "0/1/.../31"
    EXPECT_EQ(torrent_.files()[1].path.substr(0, 6), "0/1/2/");
    EXPECT_EQ(torrent_.files()[2].path.size(), 1038u);  // longest joined path accepted
    EXPECT_EQ(torrent_.files()[3].path, "caf\xC3\xA9.txt");
    EXPECT_EQ(torrent_.total_length(), total);
    EXPECT_EQ(torrent_.piece_count(), (total + (1 << 20) - 1) >> 20);
}

// The accepting side of the size checks, whose refused neighbours are in the table of malformed
// torrents. When a limit changes, both tables have to follow.
TEST_F(TorrentTest, LargestSizesWithinTheBoundsLoad) {
    struct Row {
        const char* what;
        int64_t piece_length;
        uint64_t pieces;
        int64_t length;
    };
    // In the second row a piece is one byte over 16 KiB and the file one byte over a piece, so the
    // last piece holds a single byte. The last row has 256 blocks of 16 KiB per piece, 26,843,392
    // in all, and stays below 2^25; the same count of 8 MiB pieces does not.
    const Row rows[] = {
        {"one-byte pieces", 1, 3, 3},
        {"pieces that are not a multiple of 16 KiB", 16385, 2, 16386},
        {"256 MiB pieces", int64_t{256} << 20, 1, 1},
        {"2^25 blocks in 256 MiB pieces", int64_t{256} << 20, 2048, int64_t{2048} << 28},
        {"104,857 pieces of 4 MiB", int64_t{4} << 20, 104857, int64_t{104857} << 22},
    };
    for (const Row& r : rows) {
        Metainfo m;
        m.info["piece length"] = Int(r.piece_length);
        m.info["length"] = Int(r.length);
        m.info["pieces"] = Hashes(r.pieces);
        EXPECT_TRUE(OpenBytes(m.Encode())) << r.what << ": " << torrent_.last_error();
        EXPECT_EQ(torrent_.piece_count(), r.pieces) << r.what;
    }
}

// A torrent shaped like libtorrent 2.x makes them by default: v1 keys beside v2 keys, with empty
// keys in `file tree`, binary keys in `piece layers` (both sharing a prefix up to a zero byte) and
// pad files between the v1 files. It loads as a v1 torrent.
TEST_F(TorrentTest, HybridTorrentLoadsAsVersionOne) {
    // In a v2 file tree a name leads to a dictionary, and an empty key inside it holds the
    // properties of a file. A folder has names there instead, as "sub" does below.
    auto leaf = [](int64_t length, char seed) {
        return Dict({{"", Dict({{"length", Int(length)}, {"pieces root", Str(Root(seed))}})}});
    };
    struct Row {
        const char* what;
        Fields info;
        std::vector<TorrentFileEntry> files;
    };
    // The pad files fill each file up to a piece boundary: 100 + 28 = 128 and 70 + 58 = 128, two
    // pieces of 64 each, so four hashes. The expected pad flag follows the letter p in "attr",
    // also when it stands among others as in "xph"; "x" alone does not set it.
    const Row rows[] = {
        {"single file",
         {{"file tree", Dict({{"hy.bin", leaf(150, 1)}})},
          {"length", Int(150)},
          {"meta version", Int(2)},
          {"name", Str("hy.bin")},
          {"piece length", Int(64)},
          {"pieces", Hashes(3)}},
         {{"", 150, false}}},
        {"multi-file with pad files",
         {{"file tree", Dict({{"a.bin", leaf(100, 1)},
                              {"sub", Dict({{"b.txt", leaf(70, 2)}, {"c", leaf(0, 3)}})}})},
          {"files",
           List({FileEntry(100, List({Str("a.bin")})),
                 Dict({{"attr", Str("p")},
                       {"length", Int(28)},
                       {"path", List({Str(".pad"), Str("28")})}}),
                 FileEntry(70, List({Str("sub"), Str("b.txt")})),
                 Dict({{"attr", Str("xph")},
                       {"length", Int(58)},
                       {"path", List({Str(".pad"), Str("58")})}}),
                 Dict({{"attr", Str("x")}, {"length", Int(0)}, {"path", List({Str("c")})}})})},
          {"meta version", Int(2)},
          {"name", Str("hy")},
          {"piece length", Int(64)},
          {"pieces", Hashes(4)}},
         {{"a.bin", 100, false},
          {".pad/28", 28, true},
          {"sub/b.txt", 70, false},
          {".pad/58", 58, true},
          {"c", 0, false}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Metainfo m;
        m.info = r.info;
        // This key belongs to the root and not to info, so it has no part in the info hash.
        m.root["piece layers"] =
            Dict({{Root(1), Str(std::string(64, 'L'))}, {Root(2), Str(std::string(64, 'M'))}});
        ASSERT_TRUE(OpenBytes(m.Encode())) << torrent_.last_error();
        // The hash covers the whole info dictionary, v2 keys included. Hashing just the keys that
        // a v1 loader understands would give a different torrent identity.
        const std::string info = Dict(r.info);
        EXPECT_EQ(torrent_.info_hash(), Sha1Of(info.data(), info.size()));
        ASSERT_EQ(torrent_.files().size(), r.files.size());
        // Pad files count toward the total, because the piece hashes run over their bytes as well.
        uint64_t total = 0;
        for (size_t i = 0; i < r.files.size(); ++i) {
            EXPECT_EQ(torrent_.files()[i].path, r.files[i].path) << i;
            EXPECT_EQ(torrent_.files()[i].length, r.files[i].length) << i;
            EXPECT_EQ(torrent_.files()[i].pad, r.files[i].pad) << i;
            total += r.files[i].length;
        }
        EXPECT_EQ(torrent_.total_length(), total);
        // Rounds up: 150 bytes give (150 + 63) / 64 = 3 pieces and 256 bytes give 4.
        EXPECT_EQ(torrent_.piece_count(), (total + 63) / 64);
    }
}

// No files means zero bytes and zero pieces, so the one hash is too many. Leaving out the hash
// would not help, since an empty "pieces" string is refused as well.
TEST_F(TorrentTest, EmptyFilesListLeavesNoPiecesAndIsRefused) {
    Metainfo m;
    m.SetFiles("le", 1);
    EXPECT_FALSE(OpenBytes(m.Encode()));
    EXPECT_EQ(torrent_.last_error(), "bad metainfo - piece count mismatch!");
}

// A code page passed by the caller comes first, then the file's "codepage" key if it is an
// integer, and otherwise 0, which leaves the bytes unconverted. The UTF-8 variants of a key are
// taken as they are.
TEST_F(TorrentTest, CodePageRules) {
    const std::string gbk_nihao = "\xC4\xE3\xBA\xC3";  // 你好 in code page 936
    const std::string utf8_nihao = "\xE4\xBD\xA0\xE5\xA5\xBD";
    const std::string cp1252_cafe = "caf\xE9";
    const std::string utf8_cafe = "caf\xC3\xA9";
    struct Row {
        const char* what;
        int32_t code_page_arg;
        const char* codepage_key;  // value of the file's codepage key, or null
        std::string name;
        const char* name_utf8;  // or null
        std::string expected_name;
        int32_t expected_code_page;
    };
    // The codepage_key texts are already bencoded, so "4:1252" is a string and is ignored. The
    // unknown page 77777 is still reported by code_page(), although no text could be converted
    // with it.
    const Row rows[] = {
        {"no code page: bytes as they are", 0, nullptr, cp1252_cafe, nullptr, cp1252_cafe, 0},
        {"codepage key used", 0, "i1252e", cp1252_cafe, nullptr, utf8_cafe, 1252},
        {"argument overrides the key", 936, "i1252e", gbk_nihao, nullptr, utf8_nihao, 936},
        {"codepage key not an integer", 0, "4:1252", cp1252_cafe, nullptr, cp1252_cafe, 0},
        {"invalid code page keeps the bytes", 0, "i77777e", cp1252_cafe, nullptr, cp1252_cafe,
         77777},
        {"name.utf-8 replaces name", 1252, nullptr, cp1252_cafe, "\xE4\xBD\xA0", "\xE4\xBD\xA0",
         1252},
    };
    for (const Row& r : rows) {
        Metainfo m;
        if (r.codepage_key != nullptr) m.root["codepage"] = r.codepage_key;
        m.info["name"] = Str(r.name);
        if (r.name_utf8 != nullptr) m.info["name.utf-8"] = Str(r.name_utf8);
        // The comment carries the same bytes as the name, so one row checks the conversion of
        // both.
        m.root["comment"] = Str(r.name);
        ASSERT_TRUE(OpenBytes(m.Encode(), r.code_page_arg)) << r.what << torrent_.last_error();
        EXPECT_EQ(torrent_.name(), r.expected_name) << r.what;
        EXPECT_EQ(torrent_.code_page(), r.expected_code_page) << r.what;
        // With "name.utf-8" present the expected name comes from that key, while the comment is
        // still converted from its own bytes, so the two would differ.
        if (r.name_utf8 == nullptr) {
            EXPECT_EQ(torrent_.comment(), r.expected_name) << r.what;
        }
    }

    // Paths are converted from the torrent's code page too.
    Metainfo m;
    // The first element needs conversion and the second is plain ASCII, which code page 936 leaves
    // alone.
    m.SetFiles(List({FileEntry(100, List({Str(gbk_nihao), Str(cp1252_cafe.substr(0, 3))}))}), 2);
    ASSERT_TRUE(OpenBytes(m.Encode(), 936)) << torrent_.last_error();
    EXPECT_EQ(torrent_.files()[0].path, utf8_nihao + "/caf");
}

TEST_F(TorrentTest, FilesThatWouldShareBytesOnDiskAreRefused) {
    // Two entries that end up as one file on disk would share its bytes: one of them could never
    // verify, or the download would report complete over the other's data. The paths compare as
    // the file system sees them, after code-page conversion; pad files never reach the disk.
    const std::string duplicate = "bad metainfo - bad files, duplicate path!";
    const std::string folder = "bad metainfo - bad files, a file is also a folder!";
    // The default length matters: the loop below works out the piece count from 10 bytes per
    // entry.
    auto file = [](std::initializer_list<std::string> elements, int64_t length = 10) {
        std::string path = "l";
        for (const std::string& element : elements) path += Str(element);
        return FileEntry(length, path + "e");
    };
    const std::string pad =
        Dict({{"attr", Str("p")}, {"length", Int(10)}, {"path", List({Str(".pad"), Str("10")})}});
    // With code page 1252 the byte E9 becomes C3 A9 in UTF-8, the same bytes that the next entry
    // gives in "path.utf-8". The raw bytes differ, so a comparison before conversion would let the
    // pair through.
    const std::string cafe_1252 = Dict({{"length", Int(10)}, {"path", List({Str("caf\xE9")})}});
    const std::string cafe_utf8 = Dict({{"length", Int(10)},
                                        {"path", List({Str("x")})},
                                        {"path.utf-8", List({Str("caf\xC3\xA9")})}});
    struct Row {
        const char* what;
        std::vector<std::string> files;  // 10 bytes each
        std::string error;               // empty: the torrent loads
    };
    // The clash of file and folder is tried in both orders, and equal paths also with another
    // entry between them. A shared beginning counts only up to a whole path element: "a" clashes
    // with "a/b" but not with "ab/c" or "a.b". Case is significant.
    const Row rows[] = {
        {"the same name twice", {file({"x.txt"}), file({"x.txt"}), file({"z.txt"})}, duplicate},
        {"the same path in a folder",
         {file({"d", "x"}), file({"d", "y"}), file({"d", "x"})},
         duplicate},
        {"the same name after conversion", {cafe_1252, cafe_utf8}, duplicate},
        {"a file, then a file inside it", {file({"a"}), file({"a", "b"})}, folder},
        {"a deep file, then a file on its way", {file({"a", "b", "c"}), file({"a", "b"})}, folder},
        {"names that differ in case", {file({"X.txt"}), file({"x.txt"})}, ""},
        {"names that only start alike", {file({"a"}), file({"ab", "c"}), file({"a.b"})}, ""},
        {"pad files sharing a path", {file({"x"}), pad, file({"y"}), pad}, ""},
    };
    for (const Row& r : rows) {
        Metainfo m;
        // Set for all rows, though only the converted name depends on it; the other names are
        // plain ASCII.
        m.root["codepage"] = Int(1252);
        std::string list = "l";
        for (const std::string& f : r.files) list += f;
        // Rounds up to whole pieces of 64 bytes: four entries give (40 + 63) / 64 = 1. A wrong
        // count would fail the rows that must load.
        m.SetFiles(list + "e", (r.files.size() * 10 + 63) / 64);
        EXPECT_EQ(OpenBytes(m.Encode()), r.error.empty()) << r.what;
        if (!r.error.empty()) {
            EXPECT_EQ(torrent_.last_error(), r.error) << r.what;
        }
    }
}

// A failed open must not leave the previous torrent behind, so the first open has to succeed for
// the checks to mean anything.
TEST_F(TorrentTest, FailedOpenResetsButKeepsTheError) {
    Metainfo m;
    ASSERT_TRUE(OpenBytes(m.Encode()));
    m.info["name"] = Str("../x");
    EXPECT_FALSE(OpenBytes(m.Encode()));
    EXPECT_FALSE(torrent_.is_open());
    EXPECT_TRUE(torrent_.files().empty());
    EXPECT_TRUE(torrent_.name().empty());
    EXPECT_EQ(torrent_.piece_count(), 0u);
    EXPECT_EQ(torrent_.info_hash(), Sha1Hash{});
    // An explicit Reset leaves the message in place as well, so the reason can still be read after
    // cleaning up.
    torrent_.Reset();
    EXPECT_EQ(torrent_.last_error(), "bad metainfo - name disallowed for security reasons!");
}

// The Torrent family as a host sees it, through the shared kernel.
TEST_F(TorrentTest, ExportsReadTheTorrent) {
    // The functions are reached through pointers in this object, so they are checked before use.
    // The references below point into it and are valid as long as it lives.
    const test::KernelLibrary kernel;
    ASSERT_TRUE(kernel.IsLoaded()) << kernel.Error();
    ASSERT_TRUE(kernel.VLK_Torrent_Open && kernel.VLK_Torrent_Close && kernel.VLK_Torrent_GetFiles);
    const auto& VLK_Torrent_Open = kernel.VLK_Torrent_Open;
    const auto& VLK_Torrent_Close = kernel.VLK_Torrent_Close;
    const auto& VLK_Torrent_IsFile = kernel.VLK_Torrent_IsFile;
    const auto& VLK_Torrent_GetFilesCount = kernel.VLK_Torrent_GetFilesCount;
    const auto& VLK_Torrent_GetFiles = kernel.VLK_Torrent_GetFiles;
    const auto& VLK_Torrent_GetAnnounceSize = kernel.VLK_Torrent_GetAnnounceSize;
    const auto& VLK_Torrent_GetAnnouncesVal = kernel.VLK_Torrent_GetAnnouncesVal;
    const auto& VLK_Torrent_GetHexInfoHash = kernel.VLK_Torrent_GetHexInfoHash;
    const auto& VLK_Torrent_GetFileSize = kernel.VLK_Torrent_GetFileSize;

    // A failed open returns a null handle, so there is nothing to close.
    EXPECT_EQ(VLK_Torrent_Open(dir_.File("missing").c_str(), 0, nullptr), nullptr);

    Metainfo m;
    m.root["announce-list"] = List({List({Str("http://a"), Str("http://b")})});
    // 60 + 40 = 100 bytes, which makes two pieces of 64. The first name is longer than a record's
    // path field, to show how it is cut.
    m.SetFiles(List({FileEntry(60, List({Str(std::string(600, 'n'))})),
                     FileEntry(40, List({Str("d"), Str("f")}))}),
               2);
    const std::string path = dir_.Write("api.torrent", m.Encode());
    VLK_HANDLE h = VLK_Torrent_Open(path.c_str(), 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(VLK_Torrent_IsFile(h), 0);
    ASSERT_EQ(VLK_Torrent_GetFilesCount(h), 2);
    // One record more than there are files. Filled with 0x7F first, it shows whether the call
    // writes past its last entry; that value also fits in a signed char, so the comparison holds
    // whether or not char is signed.
    TorrentFileRecord records[3];
    std::memset(records, 0x7F, sizeof(records));
    EXPECT_EQ(VLK_Torrent_GetFiles(h, records), 2);
    EXPECT_EQ(std::string(records[0].path), std::string(511, 'n'));  // cut to 511 bytes
    EXPECT_EQ(records[0].length, 60u);
    EXPECT_EQ(std::string(records[1].path), "d/f");
    // Index 3 is the terminator of "d/f"; index 4 would still be 0x7F if the rest of the field had
    // not been cleared.
    EXPECT_EQ(records[1].path[4], 0);  // zero-padded
    EXPECT_EQ(records[1].length, 40u);
    EXPECT_EQ(records[2].path[0], 0x7F);  // nothing past the last record
    EXPECT_EQ(VLK_Torrent_GetAnnounceSize(h, 0), 2);
    // There is just one tier. A tier index past the end gives -1 for the size and a null pointer
    // for the URL, so a host can tell it from an empty tier.
    EXPECT_EQ(VLK_Torrent_GetAnnounceSize(h, 1), -1);
    EXPECT_STREQ(VLK_Torrent_GetAnnouncesVal(h, 0, 1), "http://b");
    EXPECT_EQ(VLK_Torrent_GetAnnouncesVal(h, 1, 0), nullptr);
    // Despite the name this is the percent-escaped form of 60 characters, not 40 plain hex digits.
    EXPECT_EQ(std::strlen(VLK_Torrent_GetHexInfoHash(h)), 60u);
    // The size of the content, 60 + 40 bytes, and not that of the .torrent file.
    EXPECT_EQ(VLK_Torrent_GetFileSize(h), 100);
    EXPECT_STREQ(kernel.VLK_Torrent_GetMainAnnounce(h), "http://tracker.test/announce");
    VLK_Torrent_Close(h);

    // No "announce": the main URL reads as an empty text, never a null.
    m.root.erase("announce");
    // The first handle is closed by now and h is reused for a second torrent, which needs its own
    // Close. The temporary path string lives until the call returns.
    h = VLK_Torrent_Open(dir_.Write("list-only.torrent", m.Encode()).c_str(), 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(kernel.VLK_Torrent_GetMainAnnounce(h), "");
    EXPECT_STREQ(VLK_Torrent_GetAnnouncesVal(h, 0, 0), "http://a");
    VLK_Torrent_Close(h);
}

}  // namespace
}  // namespace vlk
