/*
 * Runs TorrentMaker on real files in temporary folders and checks what it makes by reopening the
 * saved torrent and hashing the source data again. A maker is first given a source, a tracker and
 * options, then MakeTorrent hashes the data and builds the dictionary, and SaveAsTorrentFile
 * writes that result. Further tests stop the hashing, throw from its read hook or occupy the
 * shared pool, using events to fix the order between threads. Failure rows check that no result,
 * output or temporary file remains.
 */
#include "kernel/metainfo/torrent_maker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel/metainfo/protected_container.h"
#include "kernel/metainfo/torrent.h"
#include "kernel/net/sha1.h"
#include "kernel/platform/file_util.h"
#include "kernel/platform/manual_reset_event.h"
#include "kernel/platform/worker_pool.h"
#include "kernel/storage/file_ops.h"
#include "support/busy_pool.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace vlk {
namespace {

using test::ListFolder;
using test::MakeText;
using test::ReadFile;
using test::TempDir;

constexpr const char* kTracker = "http://127.0.0.1:6969/announce";
// Bound of every wait for another thread; only a hang guard, never reached when all is well.
constexpr int64_t kHangGuardMs = 60000;

// Checks a saved torrent against the data it was made from: the info hash of the maker's
// dictionary, and every piece digest against the bytes.
void ExpectMatchesData(const TorrentMaker& maker, const Torrent& torrent, const std::string& data,
                       uint32_t piece_length) {
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(torrent.is_open());
    // The info hash is the SHA-1 of the encoded info dictionary, so encoding the maker's copy
    // again must give the hash that Torrent computed from the file.
    const std::string info = EncodeToString(*maker.result()->GetDictionary("info"));
    EXPECT_EQ(torrent.info_hash(), Sha1Of(info.data(), info.size()));
    EXPECT_EQ(torrent.total_length(), data.size());
    EXPECT_EQ(torrent.piece_length(), piece_length);
    // Rounds up so that a short last piece counts: 100000 bytes in pieces of 32768 give 132767 /
    // 32768 = 4.
    const uint32_t count = static_cast<uint32_t>((data.size() + piece_length - 1) / piece_length);
    ASSERT_EQ(torrent.piece_count(), count);
    for (uint32_t i = 0; i < count; ++i) {
        // substr cuts the last piece at the end of the data. Widening i first keeps the product
        // from wrapping at 32 bits for large data.
        const std::string piece = data.substr(size_t{i} * piece_length, piece_length);
        const Sha1Hash digest = Sha1Of(piece.data(), piece.size());
        EXPECT_EQ(torrent.piece_hashes().substr(size_t{i} * 20, 20),
                  std::string(digest.begin(), digest.end()))
            << "piece " << i;
    }
}

TEST(TorrentMaker, SingleFileMadeAndReopened) {
    struct Row {
        size_t size;
        int32_t piece_size;
    };
    // Row 6 has a piece size that is no power of two and leaves a last piece of one byte. In the
    // last row, 104857 digests of 20 bytes take 2,097,140 bytes, 12 short of 2 MiB.
    const Row rows[] = {
        {1, 32768},
        {32768, 32768},
        {100000, 32768},            // short last piece
        {(9u << 20) + 7, 1 << 20},  // several read blocks, pieces within them
        {(9u << 20) + 7, 8 << 20},  // pieces larger than one read block
        {3 * 16384 + 1, 16384 * 3},
        {104857, 1},  // the most pieces whose digests fit a torrent file
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + "/" + std::to_string(row.piece_size));
        TempDir dir;
        const std::string data = MakeText(row.size, static_cast<uint32_t>(row.size));
        const std::string source = dir.Write("movie.mkv", data);
        TorrentMaker maker;
        maker.SetFile(source);
        maker.SetAnnounceUrl(kTracker);
        maker.SetPieceSize(row.piece_size);
        ASSERT_TRUE(maker.MakeTorrent()) << maker.LastError();
        EXPECT_EQ(maker.Progress(), 100.0);
        ASSERT_TRUE(maker.SaveAsTorrentFile(dir.File("out.torrent"), nullptr));
        // The exact listing also shows that saving leaves no temporary file beside the torrent.
        EXPECT_EQ(ListFolder(dir.path()), (std::vector<std::string>{"movie.mkv", "out.torrent"}));
        Torrent torrent;
        ASSERT_TRUE(torrent.Open(dir.File("out.torrent"), 0, nullptr)) << torrent.last_error();
        EXPECT_TRUE(torrent.single_file());
        EXPECT_EQ(torrent.name(), "movie.mkv");
        EXPECT_EQ(torrent.main_announce(), kTracker);
        ExpectMatchesData(maker, torrent, data, static_cast<uint32_t>(row.piece_size));
    }
}

TEST(TorrentMaker, KeysInCanonicalOrder) {
    TempDir dir;
    const std::string source = dir.Write("f", "abc");
    TorrentMaker maker;
    maker.SetFile(source);
    maker.SetAnnounceUrl(kTracker);
    // Each call adds one tier, so the two calls must come back as a tier of two trackers and a
    // tier of one.
    maker.AddAnnounceList({"http://127.0.0.1:1/a", "http://127.0.0.1:2/a"});
    maker.AddAnnounceList({"udp://127.0.0.1:3"});
    maker.SetComments("made here");
    ASSERT_TRUE(maker.MakeTorrent());
    std::vector<std::string> keys;
    for (const auto& entry : maker.result()->entries()) keys.push_back(entry.key);
    // Bencoded dictionaries keep their keys sorted as raw bytes, and a key that is a prefix of
    // another comes first, hence "announce" before "announce-list".
    EXPECT_EQ(keys, (std::vector<std::string>{"announce", "announce-list", "codepage", "comment",
                                              "creation date", "info"}));
    // No code page was set, and the key is still written, with the value 0.
    EXPECT_EQ(maker.result()->GetInteger("codepage")->value(), 0);
    std::vector<std::string> info_keys;
    for (const auto& entry : maker.result()->GetDictionary("info")->entries()) {
        info_keys.push_back(entry.key);
    }
    EXPECT_EQ(info_keys, (std::vector<std::string>{"length", "name", "piece length", "pieces"}));

    ASSERT_TRUE(maker.SaveAsTorrentFile(dir.File("t.torrent"), nullptr));
    Torrent torrent;
    ASSERT_TRUE(torrent.Open(dir.File("t.torrent"), 0, nullptr)) << torrent.last_error();
    EXPECT_EQ(torrent.announce_tiers(),
              (std::vector<std::vector<std::string>>{
                  {"http://127.0.0.1:1/a", "http://127.0.0.1:2/a"}, {"udp://127.0.0.1:3"}}));
    EXPECT_EQ(torrent.comment(), "made here");

    // Without tiers or comment those keys are absent.
    maker.ClearAnnounceList();
    maker.SetComments("");
    ASSERT_TRUE(maker.MakeTorrent());
    EXPECT_EQ(maker.result()->GetList("announce-list"), nullptr);
    EXPECT_EQ(maker.result()->GetString("comment"), nullptr);
}

TEST(TorrentMaker, TextsWrittenInCodePage) {
    TempDir dir;
    // The accented letter is C3 A9 in UTF-8 and the single byte E9 in code page 1252. The maker
    // takes UTF-8 and stores the converted bytes.
    const std::string source = dir.Write("caf\xC3\xA9.txt", "data");
    TorrentMaker maker;
    maker.SetFile(source);
    maker.SetAnnounceUrl(kTracker);
    maker.SetComments("\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(maker.SetLangCodePage(1252), 1252);
    ASSERT_TRUE(maker.MakeTorrent());
    EXPECT_EQ(maker.result()->GetString("comment")->bytes(), "\xE9t\xE9");
    EXPECT_EQ(maker.result()->GetDictionary("info")->GetString("name")->bytes(), "caf\xE9.txt");
    EXPECT_EQ(maker.result()->GetInteger("codepage")->value(), 1252);
    ASSERT_TRUE(maker.SaveAsTorrentFile(dir.File("t.torrent"), nullptr));
    Torrent torrent;
    // Open is given 0 as its code page, yet the texts must come back as UTF-8.
    ASSERT_TRUE(torrent.Open(dir.File("t.torrent"), 0, nullptr)) << torrent.last_error();
    EXPECT_EQ(torrent.comment(), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(torrent.name(), "caf\xC3\xA9.txt");
}

TEST(TorrentMaker, FolderTreeInScanOrder) {
    TempDir dir;
    struct File {
        const char* path;  // below the source folder
        size_t size;
    };
    // Listed in the order the torrent must hold them: names compare byte by byte and a
    // folder's name carries a trailing '\' ('-' < '.' < '0' < 'B' < '\' < '_' < 'b').
    const File files[] = {
        {".hidden", 10},  {"a-b", 40000},    {"a.txt", 3},       {"a0", 5},
        {"aB", 6},        {"a/x", 0},        {"a/y.bin", 70000}, {"a_z", 7},
        {"b.txt", 33000}, {"sub/c.txt", 12}, {"sub/deep/d", 1},  {"sub/deep/e", 2},
    };
    std::string data;
    for (size_t i = 0; i < std::size(files); ++i) {
        const std::string bytes = MakeText(files[i].size, static_cast<uint32_t>(i + 1));
        dir.Write(std::string("src/") + files[i].path, bytes);
    }
    // Only the folder is skipped for its leading dot; the file .hidden above belongs to the
    // torrent.
    dir.Write("src/.git/config", "skipped: folder name begins with '.'");
    ASSERT_EQ(::mkdir(dir.File("src/empty").c_str(), 0755), 0);
    // Neither the empty folder nor the link appears in the expected paths. Following the link
    // would list the files of sub twice.
    ASSERT_EQ(::symlink(dir.File("src/sub").c_str(), dir.File("src/link").c_str()), 0);

    TorrentMaker maker;
    // The trailing slash must not end up in the torrent's name, which is checked to be "src"
    // below.
    maker.SetPath(dir.File("src/"));
    maker.SetAnnounceUrl(kTracker);
    ASSERT_TRUE(maker.MakeTorrent()) << maker.LastError();
    ASSERT_TRUE(maker.SaveAsTorrentFile(dir.File("tree.torrent"), nullptr));
    Torrent torrent;
    ASSERT_TRUE(torrent.Open(dir.File("tree.torrent"), 0, nullptr)) << torrent.last_error();
    EXPECT_FALSE(torrent.single_file());
    EXPECT_EQ(torrent.name(), "src");

    std::vector<std::string> expected_paths;
    for (const File& file : files) {
        expected_paths.push_back(file.path);
        // The stream to hash is the files joined in torrent order, so a wrong order would fail the
        // digests as well as the path list.
        data += ReadFile(dir.File(std::string("src/") + file.path));
    }
    std::vector<std::string> paths;
    for (const TorrentFileEntry& entry : torrent.files()) paths.push_back(entry.path);
    EXPECT_EQ(paths, expected_paths);
    const BencodeList* list = maker.result()->GetDictionary("info")->GetList("files");
    // Index 9 is sub/c.txt, counting from 0. Its path is stored as a list with one string per
    // element, not as one joined string.
    const auto* c_path = static_cast<const BencodeDictionary*>(list->GetAt(9))->GetList("path");
    ASSERT_EQ(c_path->count(), 2);
    EXPECT_EQ(static_cast<BencodeString*>(c_path->GetAt(0))->bytes(), "sub");
    EXPECT_EQ(static_cast<BencodeString*>(c_path->GetAt(1))->bytes(), "c.txt");
    // No piece size was set, so the default of 32768 applies.
    ExpectMatchesData(maker, torrent, data, 32768);
}

TEST(TorrentMaker, ManyFilesHashAsOneStream) {
    // Pieces cross file boundaries, empty files sit between others, and with more than a few MiB
    // several threads read neighbouring parts of the same files.
    struct Row {
        const char* name;
        size_t files;
        size_t base;  // file i holds base + i * step bytes, every seventh file none
        size_t step;
        int32_t piece_size;
    };
    const Row rows[] = {
        {"few small files, one thread", 40, 1000, 37, 16384},
        {"hundreds of files, several threads", 400, 3000, 97, 32768},
        {"files longer than a read block", 5, (2u << 20) + 3, 4099, 16384},
        {"pieces longer than a read block", 60, 50000, 3001, 2 << 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::string data;
        for (size_t i = 0; i < row.files; ++i) {
            // In the first row, file 3 is empty and file 4 holds 1000 + 4 * 37 = 1148 bytes. Sizes
            // that are not multiples of the piece size make pieces start in the middle of files.
            const size_t size = i % 7 == 3 ? 0 : row.base + i * row.step;
            const std::string bytes = MakeText(size, static_cast<uint32_t>(i + 11));
            char name[32];
            // The zero padding makes byte order equal to numeric order. Without it f10 would sort
            // before f2, and data would no longer match the order in which the maker reads the
            // files.
            std::snprintf(name, sizeof(name), "src/f%04zu", i);
            dir.Write(name, bytes);
            data += bytes;
        }
        TorrentMaker maker;
        maker.SetPath(dir.File("src"));
        maker.SetAnnounceUrl(kTracker);
        maker.SetPieceSize(row.piece_size);
        ASSERT_TRUE(maker.MakeTorrent()) << maker.LastError();
        EXPECT_EQ(maker.total_length(), data.size());
        ASSERT_TRUE(maker.SaveAsTorrentFile(dir.File("t.torrent"), nullptr));
        Torrent torrent;
        ASSERT_TRUE(torrent.Open(dir.File("t.torrent"), 0, nullptr)) << torrent.last_error();
        EXPECT_EQ(torrent.files().size(), row.files);
        ExpectMatchesData(maker, torrent, data, static_cast<uint32_t>(row.piece_size));
    }
}

TEST(TorrentMaker, AutomaticPieceSize) {
    constexpr uint64_t kMiB = 1u << 20;
    constexpr uint64_t kGiB = 1u << 30;
    struct Row {
        uint64_t total;
        int32_t piece;
    };
    // The upper bounds are inclusive: exactly 4 MiB still gets 32768, and one byte more moves to
    // 65536. A total of zero gets the smallest size.
    const Row rows[] = {
        {0, 32768},
        {4 * kMiB, 32768},
        {4 * kMiB + 1, 65536},
        {16 * kMiB, 65536},
        {16 * kMiB + 1, 131072},
        {64 * kMiB + 1, 262144},
        {512 * kMiB + 1, 524288},
        {2 * kGiB, 524288},
        {3 * kGiB, 1048576},
        {8 * kGiB, 1048576},
        {8 * kGiB + 1, 2097152},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(TorrentMaker::AutomaticPieceSize(row.total), row.piece) << row.total;
    }
    // The maker uses the table when asked for the automatic size.
    TempDir dir;
    const std::string source = dir.File("sparse");
    // Extending the file by truncation gives it a length without writing any data, which keeps the
    // large sources in these tests cheap.
    ASSERT_EQ(TruncateFile(source, 4 * kMiB + 1), 0);
    TorrentMaker maker;
    maker.SetFile(source);
    maker.SetAnnounceUrl(kTracker);
    maker.SetPieceSize(TorrentMaker::kAutomaticPieceSize);
    ASSERT_TRUE(maker.MakeTorrent());
    const BencodeDictionary* info = maker.result()->GetDictionary("info");
    EXPECT_EQ(info->GetInteger("piece length")->value(), 65536);
    // 4 MiB fill 64 pieces of 65536 bytes, and the one extra byte needs a 65th; a digest takes 20
    // bytes.
    EXPECT_EQ(info->GetString("pieces")->length(), 65 * 20);
}

TEST(TorrentMaker, HashesPastFourGiB) {
    // A sparse file reads as zeros: the last pieces lie beyond the 32-bit range.
    TempDir dir;
    const uint64_t size = (4ull << 30) + (2u << 20) + 100;
    const std::string source = dir.File("big");
    ASSERT_EQ(TruncateFile(source, size), 0);
    const std::string tail = MakeText(100, 5);
    {
        // Mode "r+b" keeps the existing length. The text goes into the last 100 bytes, the one
        // part of the file that is not zero.
        FILE* f = std::fopen(source.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::fseeko(f, static_cast<off_t>(size - 100), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
        std::fclose(f);
    }
    TorrentMaker maker;
    maker.SetFile(source);
    maker.SetAnnounceUrl(kTracker);
    maker.SetPieceSize(TorrentMaker::kAutomaticPieceSize);
    ASSERT_TRUE(maker.MakeTorrent()) << maker.LastError();
    const BencodeDictionary* info = maker.result()->GetDictionary("info");
    EXPECT_EQ(static_cast<uint64_t>(info->GetInteger("length")->value()), size);
    // The automatic size for totals above 2 GiB and up to 8 GiB.
    const uint64_t piece = 1048576;
    const std::string_view pieces = info->GetString("pieces")->bytes();
    // 4 GiB make 4096 pieces, 2 MiB two more, and the remaining 100 bytes the last one.
    ASSERT_EQ(pieces.size(), 4099u * 20);
    const std::string zeros(piece, '\0');
    const Sha1Hash zero_digest = Sha1Of(zeros.data(), zeros.size());
    EXPECT_EQ(pieces.substr(4097 * 20, 20), std::string(zero_digest.begin(), zero_digest.end()));
    // Piece 4098 starts at 4 GiB + 2 MiB, so the count of leading zeros comes to 0 and the piece
    // is exactly the tail. An offset cut to 32 bits would read zeros at 2 MiB instead, and the
    // digest would differ.
    const std::string last = std::string(size - 4098 * piece - 100, '\0') + tail;
    const Sha1Hash last_digest = Sha1Of(last.data(), last.size());
    EXPECT_EQ(pieces.substr(4098 * 20), std::string(last_digest.begin(), last_digest.end()));
}

TEST(TorrentMaker, ProgressRisesToHundred) {
    TempDir dir;
    // This write comes first because it also creates the folder src, in which the large file is
    // then made.
    dir.Write("src/a", MakeText(100, 1));
    const std::string big = dir.File("src/b");
    ASSERT_EQ(TruncateFile(big, 256u << 20), 0);
    TorrentMaker maker;
    maker.SetPath(dir.File("src"));
    maker.SetAnnounceUrl(kTracker);
    std::atomic<bool> done{false};
    std::vector<double> samples;
    // Progress is read here while MakeTorrent runs on the test's thread. The vector belongs to the
    // sampler until the join, so it needs no lock.
    std::thread sampler([&] {
        while (!done) samples.push_back(maker.Progress());
    });
    const bool made = maker.MakeTorrent();
    done = true;
    // The join comes before the first ASSERT, since returning with a joinable std::thread would
    // end the program.
    sampler.join();
    ASSERT_TRUE(made) << maker.LastError();
    EXPECT_EQ(maker.Progress(), 100.0);
    ASSERT_FALSE(samples.empty());
    // Equal neighbours are allowed; what must not happen is a value lower than the one before it.
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
    EXPECT_GE(samples.front(), 0.0);
    EXPECT_LE(samples.back(), 100.0);
}

TEST(TorrentMaker, StopDuringHashingLeavesNothing) {
    // The first reads of the hashing hold their threads until StopMake has been called from
    // another thread, so the stop certainly lands while hashing runs.
    TempDir dir;
    const std::string big = dir.File("big");
    ASSERT_EQ(TruncateFile(big, 2ull << 30), 0);
    TorrentMaker maker;
    maker.SetFile(big);
    maker.SetAnnounceUrl(kTracker);
    ManualResetEvent hashing;
    ManualResetEvent stopped;
    std::atomic<int> reads_after_stop{0};
    maker.SetReadHook([&](uint64_t) {
        // A read that starts once the stop has been requested is counted and let through. Earlier
        // reads announce themselves and then wait, so the file cannot be finished before the stop.
        if (stopped.IsSet()) {
            ++reads_after_stop;
            return;
        }
        hashing.Set();
        stopped.Wait(kHangGuardMs);
    });
    std::thread stopper([&] {
        hashing.Wait(kHangGuardMs);
        // StopMake must come before the event is set: the held reads go on as soon as it is, and
        // they must then find the request already made.
        maker.StopMake();
        stopped.Set();
    });
    const bool made = maker.MakeTorrent();
    stopper.join();
    EXPECT_FALSE(made);
    EXPECT_EQ(maker.LastError(), "Stopped");
    EXPECT_LT(maker.Progress(), 100.0);
    // Each of the (at most four) hashing threads ends within the read it has in hand.
    EXPECT_LE(reads_after_stop.load(), 4);
    EXPECT_EQ(maker.result(), nullptr);
    // With no result there is nothing to save, so the save must fail without creating the file.
    EXPECT_FALSE(maker.SaveAsTorrentFile(dir.File("out.torrent"), nullptr));
    EXPECT_FALSE(FileExists(dir.File("out.torrent")));

    // The next make starts afresh.
    maker.SetReadHook(nullptr);
    maker.SetFile(dir.Write("small", "abc"));
    EXPECT_TRUE(maker.MakeTorrent()) << maker.LastError();
}

TEST(TorrentMaker, HashesAloneWhileTheSharedPoolIsBusy) {
    // Every thread of the shared hashing pool is held by other work: the make does not wait for
    // one to come free, the calling thread hashes everything itself.
    test::BusyPool busy(kHangGuardMs);
    // If the pool's threads were not really held, the check for reads elsewhere would prove
    // nothing about a busy pool.
    ASSERT_TRUE(busy.held());

    TempDir dir;
    const std::string data = MakeText(9u << 20, 5);  // enough for helper jobs to be wanted
    TorrentMaker maker;
    maker.SetFile(dir.Write("data", data));
    maker.SetAnnounceUrl(kTracker);
    maker.SetPieceSize(1 << 20);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> read_elsewhere{false};
    maker.SetReadHook([&](uint64_t) {
        // The hook runs on the thread that does the read, so comparing thread ids shows whether a
        // pool thread took part. The flag is atomic because the hook may run on several threads.
        if (std::this_thread::get_id() != caller) read_elsewhere = true;
    });
    const bool made = maker.MakeTorrent();
    // The pool is released before the result is asserted, so a failed make does not keep its
    // threads waiting.
    busy.Release();
    ASSERT_TRUE(made) << maker.LastError();
    // Had the pool come free by timeout during the make, the make could have succeeded merely by
    // waiting for it.
    EXPECT_FALSE(busy.held_too_long());
    EXPECT_FALSE(read_elsewhere);
    ASSERT_TRUE(maker.SaveAsTorrentFile(dir.File("t.torrent"), nullptr));
    Torrent torrent;
    ASSERT_TRUE(torrent.Open(dir.File("t.torrent"), 0, nullptr)) << torrent.last_error();
    ExpectMatchesData(maker, torrent, data, 1 << 20);
}

TEST(TorrentMaker, AnythingThrownWhileHashingFailsTheMake) {
    // With 8 MiB of data a helper thread hashes beside the caller's. The hook throws on the
    // chosen thread; the other thread's reads wait until it has thrown, so the fault is certain
    // to happen where the row says (a busy machine may otherwise let one thread read it all).
    struct Row {
        const char* name;
        bool on_helper;
        std::function<void()> fault;
        const char* error_part;
    };
    // The text of a standard exception must reach LastError(), as in "disk gone". An int has no
    // text, so those rows ask for the common prefix alone.
    const Row rows[] = {
        {"standard exception on a helper", true, [] { throw std::runtime_error("disk gone"); },
         "Hashing failed: disk gone"},
        {"other exception on a helper", true, [] { throw 42; }, "Hashing failed"},
        {"out of memory on the caller's thread", false, [] { throw std::bad_alloc(); },
         "Hashing failed"},
        {"other exception on the caller's thread", false, [] { throw 42; }, "Hashing failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string source = dir.File("data");
        ASSERT_EQ(TruncateFile(source, 8u << 20), 0);
        TorrentMaker maker;
        maker.SetFile(source);
        maker.SetAnnounceUrl(kTracker);
        const std::thread::id caller = std::this_thread::get_id();
        ManualResetEvent thrown;
        maker.SetReadHook([&](uint64_t) {
            const bool on_caller = std::this_thread::get_id() == caller;
            // The two flags are equal exactly on the thread that should not throw. With on_helper
            // true, the caller has on_caller true and waits, while a helper has false and goes on
            // to the fault.
            if (on_caller == row.on_helper) {
                thrown.Wait(kHangGuardMs);
                return;
            }
            // Set before the fault, because the throw leaves the hook and the waiting thread would
            // otherwise sit out the whole hang guard.
            thrown.Set();
            row.fault();
        });
        EXPECT_FALSE(maker.MakeTorrent());
        EXPECT_TRUE(thrown.IsSet());
        EXPECT_NE(maker.LastError().find(row.error_part), std::string::npos) << maker.LastError();
        EXPECT_EQ(maker.result(), nullptr);

        maker.SetReadHook(nullptr);
        // The failed make must not spoil the maker: the same settings without the hook succeed.
        EXPECT_TRUE(maker.MakeTorrent()) << maker.LastError();
    }
}

TEST(TorrentMaker, ProtectedSaveOpensToSameInfoHash) {
    TempDir dir;
    const std::string source = dir.Write("f.bin", MakeText(70000, 3));
    TorrentMaker maker;
    maker.SetFile(source);
    maker.SetAnnounceUrl(kTracker);
    ASSERT_TRUE(maker.MakeTorrent());
    ASSERT_TRUE(maker.SaveAsTorrentFile(dir.File("plain.torrent"), nullptr));
    ASSERT_TRUE(maker.SaveAsTorrentFile(dir.File("locked.torrent"), "secret"));
    EXPECT_FALSE(IsProtectedTorrentFile(dir.File("plain.torrent")));
    EXPECT_TRUE(IsProtectedTorrentFile(dir.File("locked.torrent")));
    Torrent plain;
    Torrent locked;
    Torrent wrong;
    ASSERT_TRUE(plain.Open(dir.File("plain.torrent"), 0, nullptr));
    ASSERT_TRUE(locked.Open(dir.File("locked.torrent"), 0, "secret")) << locked.last_error();
    // Protection wraps the torrent file as a whole, so the info dictionary and its hash are the
    // same in both.
    EXPECT_EQ(plain.info_hash(), locked.info_hash());
    EXPECT_FALSE(wrong.Open(dir.File("locked.torrent"), 0, "other"));
}

TEST(TorrentMaker, BadInputFailsWithoutWritingAFile) {
    struct Row {
        const char* name;
        std::function<void(TorrentMaker&, const TempDir&)> setup;
        // Also selects which call must set the error text: SaveAsTorrentFile when true,
        // MakeTorrent when false.
        bool make_ok;            // MakeTorrent succeeds, the save fails
        const char* output;      // below the temp folder
        const char* error_part;  // part of LastError()
    };
    const Row rows[] = {
        {"missing file",
         [](TorrentMaker& m, const TempDir& d) { m.SetFile(d.File("in/none.bin")); }, false,
         "out.torrent", "Cannot find the source file"},
        {"missing folder", [](TorrentMaker& m, const TempDir& d) { m.SetPath(d.File("none")); },
         false, "out.torrent", "Cannot find the source folder"},
        {"empty folder",
         [](TorrentMaker& m, const TempDir& d) {
             // The folder has an entry, but one that the scan skips, so it must still count as
             // holding no files.
             d.Write("void/.git/x", "skipped");
             ::mkdir(d.File("void/empty").c_str(), 0755);
             m.SetPath(d.File("void"));
         },
         false, "out.torrent", "holds no files"},
        {"folder given as file", [](TorrentMaker& m, const TempDir& d) { m.SetFile(d.File("in")); },
         false, "out.torrent", "is a folder"},
        {"file given as folder",
         [](TorrentMaker& m, const TempDir& d) { m.SetPath(d.File("in/f")); }, false, "out.torrent",
         "not a folder"},
        {"no data", [](TorrentMaker& m, const TempDir& d) { m.SetFile(d.Write("in/zero", "")); },
         false, "out.torrent", "no data"},
        {"no announce",
         [](TorrentMaker& m, const TempDir& d) {
             m.SetFile(d.File("in/f"));
             // Overrides the tracker that the loop sets before it runs the setup.
             m.SetAnnounceUrl("");
         },
         false, "out.torrent", "announce"},
        {"bad piece size",
         [](TorrentMaker& m, const TempDir& d) {
             m.SetFile(d.File("in/f"));
             m.SetPieceSize(0);
         },
         false, "out.torrent", "piece size"},
        {"too many pieces",
         [](TorrentMaker& m, const TempDir& d) {
             // 2 GiB in pieces of 1024 bytes would be 2,097,152 pieces, far over the limit of
             // 104857.
             ASSERT_EQ(TruncateFile(d.File("in/sparse"), 2ull << 30), 0);
             m.SetFile(d.File("in/sparse"));
             m.SetPieceSize(1024);
         },
         false, "out.torrent", "Too many pieces"},
        {"104,858 one-byte pieces",
         [](TorrentMaker& m, const TempDir& d) {
             // One piece more than the largest row that SingleFileMadeAndReopened accepts.
             m.SetFile(d.Write("in/g", std::string(104858, 'g')));
             m.SetPieceSize(1);
         },
         false, "out.torrent", "Too many pieces (104858, at most 104857)"},
        {"104,858 pieces at the default piece size",
         [](TorrentMaker& m, const TempDir& d) {
             // The default is a fixed 32768 and does not grow with the data. The automatic size
             // for this length would be 1 MiB, and the piece count would then be well within the
             // limit.
             ASSERT_EQ(TruncateFile(d.File("in/sparse"), 104858ull * 32768), 0);
             m.SetFile(d.File("in/sparse"));
         },
         false, "out.torrent", "Too many pieces (104858, at most 104857)"},
        {"piece size above 256 MiB",
         [](TorrentMaker& m, const TempDir& d) {
             m.SetFile(d.File("in/f"));
             // One byte over the limit: 256 MiB are 268435456 bytes.
             m.SetPieceSize((256 << 20) + 1);
         },
         false, "out.torrent", "Invalid piece size 268435457"},
        {"more blocks than a download keeps",
         [](TorrentMaker& m, const TempDir& d) {
             // 512 GiB and one byte in pieces of 8 MiB are 65537 pieces, below the limit of
             // 104857, so a different limit has to refuse this source.
             ASSERT_EQ(TruncateFile(d.File("in/sparse"), (512ull << 30) + 1), 0);
             m.SetFile(d.File("in/sparse"));
             m.SetPieceSize(8 << 20);
         },
         false, "out.torrent", "too large for a torrent"},
        {"file name holding a backslash",
         [](TorrentMaker& m, const TempDir& d) { m.SetFile(d.Write("in/a\\b.bin", "x")); }, false,
         "out.torrent", "holding '\\'"},
        {"folder name holding a backslash",
         [](TorrentMaker& m, const TempDir& d) {
             // Here the backslash is in the chosen folder's own name, which becomes the torrent's
             // name; the next row has it in a file further down.
             d.Write("in/x\\y/f", "x");
             m.SetPath(d.File("in/x\\y"));
         },
         false, "out.torrent", "holding '\\'"},
        {"name in the folder holding a backslash",
         [](TorrentMaker& m, const TempDir& d) {
             d.Write("in/t/sub/a\\b", "x");
             m.SetPath(d.File("in/t"));
         },
         false, "out.torrent", "holding '\\'"},
        {"path element the code page turns into a backslash byte",
         [](TorrentMaker& m, const TempDir& d) {
             // The UTF-8 name holds no backslash. The byte 5C appears only after conversion, so a
             // check of the source names cannot find it, and the expected error speaks of the
             // torrent not opening.
             d.Write("in/t/\xE8\xA1\xA8/f", "x");  // U+8868 is 95 5C in code page 932
             m.SetPath(d.File("in/t"));
             m.SetLangCodePage(932);
         },
         false, "out.torrent", "would not open: bad metainfo - bad files, bad path dir!"},
        {"output folder missing",
         [](TorrentMaker& m, const TempDir& d) { m.SetFile(d.File("in/f")); }, true,
         "nowhere/out.torrent", "output folder does not exist"},
        {"output is a folder", [](TorrentMaker& m, const TempDir& d) { m.SetFile(d.File("in/f")); },
         true, "in", "is a folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        dir.Write("in/f", "some data");
        TorrentMaker maker;
        maker.SetAnnounceUrl(kTracker);
        // Runs before the listing is taken, so the files a row creates for itself are part of the
        // state that must stay unchanged.
        row.setup(maker, dir);
        const std::vector<std::string> before = ListFolder(dir.path());
        EXPECT_EQ(maker.MakeTorrent(), row.make_ok) << maker.LastError();
        EXPECT_EQ(maker.result() != nullptr, row.make_ok);
        if (!row.make_ok) {
            // Read before the save below, which fails as well and may set an error of its own.
            EXPECT_NE(maker.LastError().find(row.error_part), std::string::npos)
                << maker.LastError();
        }
        EXPECT_FALSE(maker.SaveAsTorrentFile(dir.File(row.output), nullptr));
        if (row.make_ok) {
            EXPECT_NE(maker.LastError().find(row.error_part), std::string::npos)
                << maker.LastError();
        }
        EXPECT_EQ(ListFolder(dir.path()), before) << "nothing written, no temporary file left";
    }

    // A failed save keeps an existing file as it was.
    TempDir dir;
    const std::string existing = dir.Write("out.torrent", "old contents");
    TorrentMaker maker;
    // This maker has made nothing, so the save fails for lack of a result and must not have opened
    // or cut the existing file.
    EXPECT_FALSE(maker.SaveAsTorrentFile(existing, nullptr));
    EXPECT_EQ(ReadFile(existing), "old contents");
}

}  // namespace
}  // namespace vlk
