#include "kernel/storage/piece_checker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include "kernel/platform/manual_reset_event.h"
#include "kernel/platform/worker_pool.h"
#include "kernel/storage/file_ops.h"
#include "kernel/storage/piece_store.h"
#include "tests/storage/piece_store_internals.h"
#include "tests/support/busy_pool.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"
#include "tests/support/test_torrent.h"

namespace vlk {
namespace {

// Longest wait of a threaded step; reached only when the code under test hangs.
constexpr int64_t kHangGuardMs = 120000;

using test::TempDir;
using test::TestFile;

constexpr uint32_t kPiece = 16384;

// Files written with the torrent's data (some possibly altered), then a store opened on them.
struct CheckFixture {
    explicit CheckFixture(std::vector<TestFile> layout, uint32_t piece = kPiece)
        : files(std::move(layout)), piece_length(piece) {
        uint64_t total = 0;
        for (const TestFile& file : files) {
            paths.push_back(dir.File(file.path));
            lengths.push_back(file.length);
            total += file.length;
        }
        data = test::MakeData(total, 7);
        hashes = test::PieceHashes(data, piece_length);
    }
    void WriteAll(const std::vector<uint8_t>& bytes) { test::WriteFiles(dir, "", files, bytes); }
    bool Open(const ManualResetEvent* run_event = nullptr, bool read_only = false) {
        const std::vector<uint8_t> flags(files.size(), 0);
        const uint32_t slice = std::min<uint32_t>(16384, piece_length);
        return read_only
                   ? store.OpenReadOnly(paths, lengths, piece_length, slice, hashes, run_event)
                   : store.Open(paths, lengths, flags, piece_length, slice, hashes, run_event);
    }
    std::vector<uint32_t> Missing() const {
        std::vector<uint32_t> missing;
        for (uint32_t p = 0; p < store.PieceCount(); ++p) {
            if (!store.IsComplete(PieceIndex(p))) missing.push_back(p);
        }
        return missing;
    }

    TempDir dir;
    std::vector<TestFile> files;
    uint32_t piece_length;
    std::vector<std::string> paths;
    std::vector<uint64_t> lengths;
    std::vector<uint8_t> data;
    std::string hashes;
    PieceStore store;
};

// Three files; the middle one is large enough for a region; the last piece is short.
const std::vector<TestFile> kLayout = {
    {"a.bin", 20000}, {"b.bin", 9 * kPiece + 123}, {"c.bin", 30000}};

TEST(PieceCheckerTest, CompleteDataChecksFully) {
    CheckFixture f(kLayout);
    f.WriteAll(f.data);
    ASSERT_TRUE(f.Open());
    EXPECT_TRUE(f.store.CheckAll());
    EXPECT_EQ(f.store.CheckedPieces(), f.store.PieceCount());
    EXPECT_EQ(f.store.CheckedBytes(), f.data.size());
    EXPECT_TRUE(f.Missing().empty());
    EXPECT_EQ(Inspect(f.store).progress().TotalHave(), f.data.size());
    for (int32_t s = 0; s < static_cast<int32_t>(f.store.PieceCount()); ++s) {
        EXPECT_EQ(Inspect(f.store).slots().Get(s), s);
    }
    // Checked pieces are served to peers.
    std::vector<uint8_t> out(100);
    ASSERT_TRUE(f.store.ReadBlock(PieceIndex(2), 500, 100, out.data()));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), f.data.begin() + 2 * kPiece + 500));
}

TEST(PieceCheckerTest, OneFlippedByteMakesExactlyThatPieceMissing) {
    struct Row {
        const char* name;
        uint64_t offset;
    };
    const Row rows[] = {
        {"first byte", 0},
        {"piece spanning two files", 20000 + 1},  // piece 1 holds the end of a and start of b
        {"inside the region", 5 * kPiece + 7},
        {"last byte of the short last piece", 20000 + 9 * kPiece + 123 + 30000 - 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CheckFixture f(kLayout);
        std::vector<uint8_t> altered = f.data;
        altered[row.offset] ^= 1;
        f.WriteAll(altered);
        ASSERT_TRUE(f.Open());
        EXPECT_TRUE(f.store.CheckAll());
        EXPECT_EQ(f.Missing(), std::vector<uint32_t>{static_cast<uint32_t>(row.offset / kPiece)});
        EXPECT_EQ(f.store.CheckedPieces(), f.store.PieceCount());
        EXPECT_EQ(f.store.BadBytes(), 0u);  // checking does not count bad data
    }
}

TEST(PieceCheckerTest, AbsentFilesCountEverySlotAndFindNothing) {
    CheckFixture f(kLayout);
    ASSERT_TRUE(f.Open());
    EXPECT_TRUE(f.store.CheckAll());
    EXPECT_EQ(f.store.CheckedPieces(), f.store.PieceCount());
    EXPECT_EQ(f.store.CheckedBytes(), f.data.size());
    EXPECT_EQ(f.Missing().size(), f.store.PieceCount());
    EXPECT_EQ(Inspect(f.store).progress().TotalHave(), 0u);
}

TEST(PieceCheckerTest, FindsPiecesStoredInOtherSlotsAndOrdersCompleteFiles) {
    // A single region of ten pieces. A first run stores pieces 7, 0 and 3 (7 ends in slot 1)
    // and closes without resume data; a second run has to find them by hashing.
    CheckFixture f({{"big.bin", 10 * kPiece}});
    ASSERT_TRUE(f.Open());
    test::FakeBlockSource peer(f.store, f.data);
    for (uint32_t p : {7u, 0u, 3u})
        ASSERT_EQ(peer.DeliverPiece(p), BlockWriteResult::kPieceVerified);
    ASSERT_EQ(Inspect(f.store).slots().FindSlotOf(7), 1);
    f.store.Close();

    ASSERT_TRUE(f.Open());
    ASSERT_TRUE(f.store.CheckAll());
    EXPECT_EQ(f.Missing(), (std::vector<uint32_t>{1, 2, 4, 5, 6, 8, 9}));
    EXPECT_EQ(Inspect(f.store).slots().FindSlotOf(7), 1);
    std::vector<uint8_t> out(kPiece);
    ASSERT_TRUE(f.store.ReadBlock(PieceIndex(7), 0, kPiece, out.data()));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), f.data.begin() + 7 * kPiece));

    // The rest arrives; then a check of the complete file leaves it in order.
    for (uint32_t p : f.Missing())
        ASSERT_EQ(peer.DeliverPiece(p), BlockWriteResult::kPieceVerified);
    f.store.Close();
    EXPECT_EQ(test::ReadFile(f.paths[0]), std::string(f.data.begin(), f.data.end()));
}

TEST(PieceCheckerTest, CheckingOrdersACompleteFileFoundOutOfOrder) {
    // Slots hold pieces in reverse order on disk, as a crash before the final reordering would
    // leave them. Checking finds all of them and puts the file in order, unless the store was
    // opened read-only: then it finds them and leaves the file as it is.
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only" : "read-write");
        CheckFixture f({{"big.bin", 8 * kPiece}});
        std::vector<uint8_t> reversed;
        for (int p = 7; p >= 0; --p) {
            reversed.insert(reversed.end(), f.data.begin() + p * kPiece,
                            f.data.begin() + (p + 1) * kPiece);
        }
        f.WriteAll(reversed);
        ASSERT_TRUE(f.Open(nullptr, read_only));
        ASSERT_TRUE(f.store.CheckAll());
        EXPECT_TRUE(f.Missing().empty());
        f.store.Close();
        const std::vector<uint8_t>& expected = read_only ? reversed : f.data;
        EXPECT_EQ(test::ReadFile(f.paths[0]), std::string(expected.begin(), expected.end()));
    }
}

TEST(PieceCheckerTest, PadFilesCountAsPresentAndAreNeverCreated) {
    // A pad file in the middle aligns c.bin to a piece boundary; one at the end fills the last
    // piece. Neither exists on disk (as other clients leave data), and checking creates neither.
    struct Row {
        const char* name;
        bool read_only;
    };
    const Row rows[] = {{"read-write", false}, {"read-only", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<TestFile> layout = {{"a.bin", 3 * kPiece + 5000},
                                              {".pad/27768", kPiece - 5000, true},
                                              {"c.bin", kPiece + 100},
                                              {".pad/32668", kPiece - 100, true}};
        CheckFixture f(layout);
        test::ZeroPadding(f.data, layout);
        f.hashes = test::PieceHashes(f.data, kPiece);
        f.WriteAll(f.data);
        const std::vector<uint8_t> pad_flags = {0, 1, 0, 1};
        const std::vector<uint8_t> no_allocation(4, 0);
        auto open = [&] {
            return row.read_only ? f.store.OpenReadOnly(f.paths, f.lengths, kPiece, kPiece,
                                                        f.hashes, nullptr, pad_flags)
                                 : f.store.Open(f.paths, f.lengths, no_allocation, kPiece, kPiece,
                                                f.hashes, nullptr, pad_flags);
        };
        ASSERT_TRUE(open());
        ASSERT_TRUE(f.store.CheckAll());
        EXPECT_TRUE(f.Missing().empty());
        EXPECT_EQ(Inspect(f.store).progress().TotalHave(), f.data.size());
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(Inspect(f.store).progress().FilePercent(FileIndex(i)), 100.0) << i;
        }
        f.store.Close();
        EXPECT_FALSE(FileExists(f.dir.File(".pad")));

        // Without c.bin its pieces are missing; the pad files alone make no piece complete.
        ASSERT_EQ(::unlink(f.paths[2].c_str()), 0);
        ASSERT_TRUE(open());
        ASSERT_TRUE(f.store.CheckAll());
        EXPECT_EQ(f.Missing(), (std::vector<uint32_t>{4, 5}));
        EXPECT_EQ(Inspect(f.store).progress().TotalHave(), f.data.size() - layout[2].length);
        f.store.Close();
        EXPECT_FALSE(FileExists(f.dir.File(".pad")));
    }
}

TEST(PieceCheckerTest, ResetRunEventStopsThePassAndKeepsWhatWasFound) {
    CheckFixture f({{"big.bin", 300 * kPiece}});
    f.WriteAll(f.data);
    ManualResetEvent run(true);
    ASSERT_TRUE(f.Open(&run));
    run.Reset();
    EXPECT_FALSE(f.store.CheckAll());
    EXPECT_EQ(f.store.CheckedPieces(), 1u);  // stops right after the slot in hand
    EXPECT_EQ(f.Missing().size(), 299u);
    EXPECT_TRUE(Inspect(f.store).states().IsComplete(PieceIndex(0)));
}

// A fault on a hashing thread (an allocation that fails) must not end the process: the pass
// stops and the exception reaches the thread that runs it, after every hashing thread ended.
void ThrowBadAlloc() {
    throw std::bad_alloc();
}
void ThrowNumber() {
    throw 7;
}

TEST(PieceCheckerTest, AFaultOnAHashingThreadIsRethrownToTheCaller) {
    // Ten pieces of 1 MiB: runs of four slots start at slots 0, 4 and 8.
    constexpr uint32_t kBig = 1 << 20;
    CheckFixture f({{"big.bin", 10 * kBig}}, kBig);
    f.WriteAll(f.data);
    ASSERT_TRUE(f.Open());
    struct Row {
        uint32_t failing_run;  // first slot of the run whose reader throws
        void (*thrower)();
    };
    const Row rows[] = {{0, &ThrowBadAlloc}, {4, &ThrowBadAlloc}, {8, &ThrowNumber}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failing_run);
        PieceChecker checker(f.store);
        checker.SetChunkHook([&row](uint32_t first_slot) {
            if (first_slot == row.failing_run) row.thrower();
        });
        if (row.thrower == &ThrowNumber) {
            EXPECT_THROW(checker.Run(), int);
        } else {
            EXPECT_THROW(checker.Run(), std::bad_alloc);
        }
        EXPECT_LT(f.store.CheckedPieces(), 10u);
    }
    // The store is intact: a pass without the fault finds every piece.
    EXPECT_TRUE(f.store.CheckAll());
    EXPECT_TRUE(f.Missing().empty());
}

TEST(PieceCheckerTest, ChecksAloneWhileTheSharedPoolIsBusy) {
    // Every thread of the hashing pool it shares with the torrent maker is held by other work:
    // the pass does not wait for one to come free, the calling thread hashes every chunk itself.
    constexpr uint32_t kBig = 1 << 20;
    CheckFixture f({{"big.bin", 10 * kBig + 5}}, kBig);
    f.WriteAll(f.data);
    ASSERT_TRUE(f.Open());
    test::BusyPool busy(kHangGuardMs);
    ASSERT_TRUE(busy.held());

    PieceChecker checker(f.store);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> hashed_elsewhere{false};
    checker.SetChunkHook([&](uint32_t) {
        if (std::this_thread::get_id() != caller) hashed_elsewhere = true;
    });
    const bool finished = checker.Run();
    busy.Release();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(busy.held_too_long());
    EXPECT_FALSE(hashed_elsewhere);
    EXPECT_TRUE(f.Missing().empty());
}

// Peak resident memory of the process in KiB (VmHWM); writing 5 to clear_refs resets it to the
// current size. Zero when either is unavailable.
uint64_t PeakResidentKib(bool reset) {
    if (reset) {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.close();
        if (!clear) return 0;
    }
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

TEST(PieceCheckerTest, FilesNotOnDiskTakeNoReadBuffer) {
    // Three pieces of 64 MiB (one slot per run) whose bytes are absent or mostly absent: no
    // slot is on disk, so the pass must not take a buffer for any run. A zero-filled buffer per
    // hashing thread would raise the peak resident size by at least one piece.
    constexpr uint32_t kHuge = 64u << 20;
    struct Row {
        const char* name;
        uint64_t on_disk;  // bytes of the file present; none: no file
        bool exists;
    };
    const Row rows[] = {{"absent", 0, false}, {"short", 1 << 20, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.File("huge.bin");
        if (row.exists) dir.Write("huge.bin", std::string(row.on_disk, 'h'));
        const std::vector<std::string> paths = {path};
        const std::vector<uint64_t> lengths = {uint64_t{3} * kHuge};
        const std::vector<uint8_t> flags = {0};
        PieceStore store;
        ASSERT_TRUE(
            store.Open(paths, lengths, flags, kHuge, 16384, std::string(3 * 20, 'x'), nullptr));
        const uint64_t before = PeakResidentKib(true);
        if (before == 0) GTEST_SKIP() << "no peak resident size to reset";
        EXPECT_TRUE(store.CheckAll());
        EXPECT_EQ(store.CheckedPieces(), 3u);
        EXPECT_EQ(Inspect(store).progress().TotalHave(), 0u);
        // The resident size is sampled, so the peak read later may even be a little lower.
        const int64_t growth =
            static_cast<int64_t>(PeakResidentKib(false)) - static_cast<int64_t>(before);
        EXPECT_LT(growth, int64_t{kHuge} / 1024 / 2);
    }
}

}  // namespace
}  // namespace vlk
