#include "kernel/storage/piece_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include "kernel/config/language_table.h"
#include "kernel/config/log_file.h"
#include "kernel/config/settings_store.h"
#include "kernel/platform/error_text.h"
#include "kernel/storage/download_storage.h"
#include "kernel/storage/file_ops.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vlk {
namespace {

using test::FakeBlockSource;
using test::NoRoomForWrites;
using test::TempDir;
using test::TestFile;
using test::WriteTorrent;

constexpr uint32_t kPiece = 32768;
constexpr uint32_t kSlice = 16384;

// A store opened over files in a temp folder for data made up on the spot.
struct StoreFixture {
    StoreFixture(const std::vector<uint64_t>& lengths, uint32_t piece = kPiece,
                 const std::string& extension = "") {
        uint64_t total = 0;
        for (size_t i = 0; i < lengths.size(); ++i) {
            paths.push_back(dir.File("f" + std::to_string(i) + extension));
            total += lengths[i];
        }
        file_lengths = lengths;
        data = test::MakeData(total, lengths.size());
        hashes = test::PieceHashes(data, piece);
        std::vector<uint8_t> flags(lengths.size(), 0);
        ok = store.Open(paths, lengths, flags, piece, kSlice, hashes, nullptr);
    }
    // The bytes of file i as they should be.
    std::string Expected(size_t i) const {
        uint64_t at = 0;
        for (size_t k = 0; k < i; ++k) at += file_lengths[k];
        return std::string(reinterpret_cast<const char*>(data.data()) + at, file_lengths[i]);
    }

    TempDir dir;
    std::vector<std::string> paths;
    std::vector<uint64_t> file_lengths;
    std::vector<uint8_t> data;
    std::string hashes;
    PieceStore store;
    bool ok = false;
};

TEST(PieceStoreTest, OutOfOrderPiecesEndInPlaceAndLoseTheTemporaryExtension) {
    // File 0 has a region of ten pieces whose last piece reaches 1000 bytes into file 1; file 1
    // (three pieces) has none. First one block of every piece arrives, then the rest. With the
    // default write cache every piece is verified from memory; with a cache of two blocks the
    // early blocks go to disk first and pieces are read back for verification.
    for (uint64_t capacity : {uint64_t{0}, uint64_t{2} * kSlice}) {
        SCOPED_TRACE(capacity);
        StoreFixture f({10 * kPiece - 1000, 3 * kPiece}, kPiece, ".qln!");
        ASSERT_TRUE(f.ok);
        if (capacity) Inspect(f.store).write_cache().SetCapacity(capacity);
        FakeBlockSource peer(f.store, f.data);
        const std::vector<uint32_t> order = {7, 9, 10, 11, 12, 0, 3, 1, 8, 2, 5, 4, 6};
        for (uint32_t p : order) ASSERT_EQ(peer.DeliverNextBlock(p), BlockWriteResult::kStored);
        for (uint32_t p : order) {
            ASSERT_EQ(peer.DeliverPiece(p), BlockWriteResult::kPieceVerified) << p;
            // Piece 7 is the first piece placed: it takes the first slot of the region.
            if (p == 7 && capacity == 0) {
                EXPECT_EQ(Inspect(f.store).slots().FindSlotOf(7), 0);
            }
            // File 1 is complete while file 0 is not: piece 9 sits in a lower slot, but its
            // last 1000 bytes (the start of file 1) are at their own place too.
            if (p == 12) {
                if (capacity == 0) {
                    EXPECT_EQ(Inspect(f.store).slots().FindSlotOf(9), 1);
                }
                EXPECT_EQ(test::ReadFile(f.paths[1]), f.Expected(1));
            }
        }
        EXPECT_EQ(Inspect(f.store).progress().TotalHave(), f.data.size());
        EXPECT_EQ(f.store.BadBytes(), 0u);
        // File 0 is in order, read-only and renamed; file 1 has no region and keeps its name.
        EXPECT_FALSE(FileExists(f.paths[0]));
        EXPECT_EQ(test::ReadFile(f.dir.File("f0")), f.Expected(0));
        EXPECT_EQ(Inspect(f.store).files().FilePath(0), f.dir.File("f0"));
        EXPECT_FALSE(Inspect(f.store).files().IsFileWritable(0));
        EXPECT_EQ(test::ReadFile(f.paths[1]), f.Expected(1));
        for (int32_t s = 0; s < 10; ++s) EXPECT_EQ(Inspect(f.store).slots().Get(s), s);
    }
}

TEST(PieceStoreTest, HashFailureCountsBadBytesAndMakesTheBlocksRequestableAgain) {
    StoreFixture f({8 * kPiece});
    ASSERT_TRUE(f.ok);
    FakeBlockSource peer(f.store, f.data);
    ASSERT_EQ(peer.DeliverPiece(5, /*corrupt=*/true), BlockWriteResult::kPieceFailed);
    EXPECT_EQ(f.store.BadBytes(), kPiece);
    {
        EXPECT_FALSE(Inspect(f.store).states().IsComplete(PieceIndex(5)));
        EXPECT_EQ(Inspect(f.store).states().UnrequestedOf(PieceIndex(5)), kPiece / kSlice);
        EXPECT_EQ(Inspect(f.store).states().ReceivedOf(PieceIndex(5)), 0u);
    }
    EXPECT_EQ(Inspect(f.store).progress().TotalHave(), 0u);
    const int32_t slot = Inspect(f.store).slots().FindSlotOf(5);
    EXPECT_GE(slot, 0);  // the slot stays assigned

    // The same source delivers again, correctly this time.
    ASSERT_EQ(peer.DeliverPiece(5), BlockWriteResult::kPieceVerified);
    EXPECT_EQ(f.store.BadBytes(), kPiece);
    EXPECT_EQ(Inspect(f.store).slots().FindSlotOf(5), slot);
    EXPECT_EQ(Inspect(f.store).progress().TotalHave(), kPiece);
}

TEST(PieceStoreTest, AVerificationLeftForLaterGivesItsVerdictOnAnotherThread) {
    StoreFixture f({3 * kPiece});
    ASSERT_TRUE(f.ok);
    const uint32_t blocks = kPiece / kSlice;
    std::vector<uint8_t> spoilt(f.data.begin() + kPiece, f.data.begin() + 2 * kPiece);
    spoilt[5] ^= 0xff;
    // Writes every block of piece p from bytes; only the last write hands out the verification.
    auto write_piece = [&](uint32_t p, const uint8_t* bytes) {
        for (uint32_t b = 0; b < blocks; ++b) {
            const BlockWriteOutcome outcome =
                f.store.WriteBlock(PieceIndex(p), b * kSlice, bytes + b * kSlice, kSlice);
            EXPECT_EQ(BlockWriteResult::kStored, outcome.result);
            EXPECT_EQ(b + 1 == blocks, outcome.verify);
        }
    };
    auto verify_elsewhere = [&](uint32_t p) {
        BlockWriteResult result = BlockWriteResult::kRejected;
        std::thread worker([&] {
            result = f.store.VerifyStoredPiece(PieceIndex(p), (blocks - 1) * kSlice).result;
        });
        worker.join();
        return result;
    };
    write_piece(0, f.data.data());
    // Until its verdict the piece takes no block again and is not complete.
    EXPECT_EQ(BlockWriteResult::kIgnored,
              f.store.WriteBlock(PieceIndex(0), 0, f.data.data(), kSlice).result);
    EXPECT_FALSE(f.store.IsComplete(PieceIndex(0)));
    EXPECT_EQ(BlockWriteResult::kPieceVerified, verify_elsewhere(0));
    EXPECT_TRUE(f.store.IsComplete(PieceIndex(0)));
    EXPECT_EQ(BlockWriteResult::kIgnored, verify_elsewhere(0));  // nothing handed out

    write_piece(1, spoilt.data());
    EXPECT_EQ(BlockWriteResult::kPieceFailed, verify_elsewhere(1));
    EXPECT_TRUE(f.store.HasUnrequested(PieceIndex(1)));
    EXPECT_EQ(f.store.BadBytes(), kPiece);

    // A reset between hand-out and verification leaves no verdict, and Close does not wait
    // for a verification that ended that way.
    write_piece(2, f.data.data() + 2 * kPiece);
    f.store.ResetPieceKnowledge();
    EXPECT_EQ(BlockWriteResult::kIgnored, verify_elsewhere(2));
    EXPECT_FALSE(f.store.IsComplete(PieceIndex(2)));
    f.store.Close();
}

// A handed-out verification that cannot run (the disk workers took no job) is dropped: no
// verdict, no bad data, the piece's blocks are requested again, and Close does not wait for it.
TEST(PieceStoreTest, ADroppedVerificationMakesThePieceFetchableAgain) {
    StoreFixture f({2 * kPiece});
    ASSERT_TRUE(f.ok);
    const uint32_t blocks = kPiece / kSlice;
    for (uint32_t b = 0; b < blocks; ++b) {
        const BlockWriteOutcome outcome = f.store.WriteBlock(
            PieceIndex(1), b * kSlice, f.data.data() + kPiece + b * kSlice, kSlice);
        EXPECT_EQ(b + 1 == blocks, outcome.verify);
    }
    const BlockWriteOutcome dropped = f.store.DropVerification(PieceIndex(1), ECANCELED);
    EXPECT_EQ(BlockWriteResult::kDiskError, dropped.result);
    EXPECT_EQ(ECANCELED, dropped.error);
    EXPECT_FALSE(dropped.fatal);
    EXPECT_FALSE(f.store.IsComplete(PieceIndex(1)));
    EXPECT_EQ(f.store.BadBytes(), 0u);
    EXPECT_EQ(Inspect(f.store).states().UnrequestedOf(PieceIndex(1)), blocks);
    EXPECT_FALSE(Inspect(f.store).write_cache().Contains(PieceIndex(1)));
    // Nothing is handed out any more: neither a verification nor a second drop gives a verdict.
    EXPECT_EQ(BlockWriteResult::kIgnored,
              f.store.VerifyStoredPiece(PieceIndex(1), (blocks - 1) * kSlice).result);
    EXPECT_EQ(BlockWriteResult::kIgnored,
              f.store.DropVerification(PieceIndex(1), ECANCELED).result);

    FakeBlockSource peer(f.store, f.data);
    EXPECT_EQ(peer.DeliverPiece(1), BlockWriteResult::kPieceVerified);
    EXPECT_EQ(Inspect(f.store).progress().TotalHave(), kPiece);

    // A verification dropped with the piece still handed out lets Close return.
    for (uint32_t b = 0; b < blocks; ++b) {
        f.store.WriteBlock(PieceIndex(0), b * kSlice, f.data.data() + b * kSlice, kSlice);
    }
    f.store.DropVerification(PieceIndex(0), ECANCELED);
    f.store.Close();
    EXPECT_FALSE(f.store.IsOpen());
}

TEST(PieceStoreTest, WriteBlockRefusesWhatIsNotABlock) {
    // Two pieces; the last one is 20000 bytes: blocks (0, 16384) and (16384, 3616).
    StoreFixture f({kPiece + 20000});
    ASSERT_TRUE(f.ok);
    const std::vector<uint8_t> bytes(kPiece, 1);
    struct Row {
        const char* name;
        uint32_t piece, offset, length;
        BlockWriteResult expected;
    };
    const Row rows[] = {
        {"piece out of range", 2, 0, kSlice, BlockWriteResult::kRejected},
        {"offset inside a block", 0, 100, kSlice, BlockWriteResult::kRejected},
        {"offset past the piece", 1, 2 * kSlice, 3616, BlockWriteResult::kRejected},
        {"short block", 0, 0, kSlice - 1, BlockWriteResult::kRejected},
        {"long last block", 1, kSlice, kSlice, BlockWriteResult::kRejected},
        {"exact last block", 1, kSlice, 3616, BlockWriteResult::kStored},
        {"same block again", 1, kSlice, 3616, BlockWriteResult::kIgnored},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(test::WriteAndVerify(f.store, PieceIndex(row.piece), row.offset, bytes.data(),
                                       row.length)
                      .result,
                  row.expected);
    }
}

TEST(PieceStoreTest, ReadBlockServesOnlyCompletePieces) {
    StoreFixture f({3 * kPiece + 100});
    ASSERT_TRUE(f.ok);
    FakeBlockSource peer(f.store, f.data);
    ASSERT_EQ(peer.DeliverPiece(3), BlockWriteResult::kPieceVerified);  // the short last piece
    std::vector<uint8_t> out(kSlice);
    EXPECT_TRUE(f.store.ReadBlock(PieceIndex(3), 0, 100, out.data()));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, f.data.begin() + 3 * kPiece));
    EXPECT_EQ(Inspect(f.store).read_counter().Real(), 1u);
    EXPECT_TRUE(f.store.ReadBlock(PieceIndex(3), 50, 50, out.data()));
    EXPECT_EQ(Inspect(f.store).read_counter().Real(), 1u);  // served from the read cache
    EXPECT_EQ(Inspect(f.store).read_counter().Requests(), 2u);

    EXPECT_FALSE(f.store.ReadBlock(PieceIndex(3), 50, 51, out.data()));     // past the piece
    EXPECT_FALSE(f.store.ReadBlock(PieceIndex(0), 0, kSlice, out.data()));  // not downloaded
    EXPECT_FALSE(f.store.ReadBlock(PieceIndex(4), 0, 1, out.data()));       // no such piece
}

TEST(PieceStoreTest, AReadThatMustNotWaitForTheDiskServesOnlyWhatAnotherThreadLoaded) {
    StoreFixture f({3 * kPiece + 100});
    ASSERT_TRUE(f.ok);
    FakeBlockSource peer(f.store, f.data);
    ASSERT_EQ(peer.DeliverPiece(3), BlockWriteResult::kPieceVerified);
    std::vector<uint8_t> out(kSlice);
    using Read = PieceStore::CachedRead;
    EXPECT_EQ(Read::kNotCached, f.store.ReadCachedBlock(PieceIndex(3), 0, 100, out.data()));
    bool loaded = false;
    std::thread worker([&] { loaded = f.store.LoadPiece(PieceIndex(3)); });
    worker.join();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(Read::kCopied, f.store.ReadCachedBlock(PieceIndex(3), 50, 50, out.data()));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 50, f.data.begin() + 3 * kPiece + 50));
    // Counted as ReadBlock counts a block read through the cache: one request, one disk read.
    EXPECT_EQ(Inspect(f.store).read_counter().Requests(), 1u);
    EXPECT_EQ(Inspect(f.store).read_counter().Real(), 1u);

    EXPECT_EQ(Read::kFailed, f.store.ReadCachedBlock(PieceIndex(3), 50, 51, out.data()));
    EXPECT_EQ(Read::kFailed, f.store.ReadCachedBlock(PieceIndex(0), 0, kSlice, out.data()));
    EXPECT_FALSE(f.store.LoadPiece(PieceIndex(0)));  // not downloaded
    EXPECT_FALSE(f.store.LoadPiece(PieceIndex(4)));  // no such piece
}

TEST(PieceStoreTest, FlushAllWritesPartialPiecesToTheirSlots) {
    StoreFixture f({10 * kPiece});
    ASSERT_TRUE(f.ok);
    const uint8_t* block = f.data.data() + 6 * kPiece + kSlice;
    ASSERT_EQ(test::WriteAndVerify(f.store, PieceIndex(6), kSlice, block, kSlice).result,
              BlockWriteResult::kStored);
    f.store.FlushAll();
    EXPECT_EQ(Inspect(f.store).write_cache().EntryCount(), 0u);
    // Piece 6 was the first piece placed, so it sits in slot 0 of the region.
    ASSERT_EQ(Inspect(f.store).slots().FindSlotOf(6), 0);
    const std::string disk = test::ReadFile(f.paths[0]);
    ASSERT_EQ(disk.size(), 2u * kSlice);
    EXPECT_EQ(disk.substr(kSlice), std::string(reinterpret_cast<const char*>(block), kSlice));
}

TEST(PieceStoreTest, APieceMovedWithOnlyItsFirstBlockOnDiskKeepsIt) {
    // The file ends inside the slot of a piece of which one block was flushed. Placing another
    // piece moves that piece to its own slot: the bytes past the end of the file were never
    // written, and the move must not fail on them (a failing move loses every block of the
    // new piece, which is then fetched again and lost again, without end).
    StoreFixture f({8 * kPiece});
    ASSERT_TRUE(f.ok);
    FakeBlockSource peer(f.store, f.data);
    ASSERT_EQ(peer.DeliverNextBlock(1), BlockWriteResult::kStored);
    f.store.FlushAll();
    ASSERT_EQ(Inspect(f.store).slots().FindSlotOf(1), 0);
    ASSERT_EQ(test::ReadFile(f.paths[0]).size(), kSlice);

    // Piece 0 takes slot 0, so piece 1 moves up to slot 1 first.
    EXPECT_EQ(peer.DeliverPiece(0), BlockWriteResult::kPieceVerified);
    EXPECT_EQ(Inspect(f.store).slots().FindSlotOf(0), 0);
    EXPECT_EQ(Inspect(f.store).slots().FindSlotOf(1), 1);
    EXPECT_EQ(peer.DeliverPiece(1), BlockWriteResult::kPieceVerified);
    EXPECT_EQ(f.store.BadBytes(), 0u);
    EXPECT_EQ(f.store.LastError(), 0);
    const std::string disk = test::ReadFile(f.paths[0]);
    ASSERT_GE(disk.size(), 2u * kPiece);
    EXPECT_EQ(disk.substr(0, 2 * kPiece), f.Expected(0).substr(0, 2 * kPiece));
}

// Generous bound for a wait on another thread of the test; only a guard against a hang.
constexpr int64_t kHangGuardMs = 60000;

TEST(PieceStoreTest, ABlockTakenByAFailedFlushOfAnotherThreadIsNotMarkedStored) {
    // Thread A writes block (0, 0) and is held right after the block entered the write cache.
    // Meanwhile this thread fills the two-block cache with piece 1 while no write can succeed:
    // the flush of piece 0 fails and returns block (0, 0) to the request pool. A must then not
    // mark it stored, or the second block would complete piece 0 without it and the hash check
    // would count the whole piece as bad data.
    StoreFixture f({4 * kPiece});
    ASSERT_TRUE(f.ok);
    Inspect(f.store).write_cache().SetCapacity(2 * kSlice);
    ManualResetEvent cached(false);
    ManualResetEvent resume(false);
    f.store.SetBlockCachedHook([&](PieceIndex piece, uint32_t offset) {
        if (piece.value != 0 || offset != 0 || resume.IsSet()) return;
        cached.Set();
        resume.Wait(kHangGuardMs);
    });
    BlockWriteOutcome a;
    std::thread writer(
        [&] { a = test::WriteAndVerify(f.store, PieceIndex(0), 0, f.data.data(), kSlice); });
    ASSERT_TRUE(cached.Wait(kHangGuardMs));
    {
        NoRoomForWrites no_room;
        const uint8_t* piece1 = f.data.data() + kPiece;
        EXPECT_EQ(test::WriteAndVerify(f.store, PieceIndex(1), 0, piece1, kSlice).result,
                  BlockWriteResult::kStored);
        const BlockWriteOutcome b =
            test::WriteAndVerify(f.store, PieceIndex(1), kSlice, piece1 + kSlice, kSlice);
        EXPECT_EQ(b.result, BlockWriteResult::kDiskError);
        EXPECT_EQ(b.error, EFBIG);
    }
    resume.Set();
    writer.join();
    EXPECT_EQ(a.result, BlockWriteResult::kDiskError);
    EXPECT_EQ(a.error, EFBIG);
    {
        EXPECT_FALSE(Inspect(f.store).states().IsBlockStored(PieceIndex(0), 0));
        EXPECT_FALSE(Inspect(f.store).states().IsBlockReceived(PieceIndex(0), 0));
    }
    // The second block of piece 0 does not complete it; the first arrives again and does.
    EXPECT_EQ(
        test::WriteAndVerify(f.store, PieceIndex(0), kSlice, f.data.data() + kSlice, kSlice).result,
        BlockWriteResult::kStored);
    FakeBlockSource peer(f.store, f.data);
    EXPECT_EQ(peer.DeliverPiece(0), BlockWriteResult::kPieceVerified);
    EXPECT_EQ(peer.DeliverPiece(1), BlockWriteResult::kPieceVerified);
    EXPECT_EQ(f.store.BadBytes(), 0u);
}

TEST(PieceStoreTest, BlocksOfOtherPiecesAreWrittenWhileAPieceIsHashed) {
    // Thread A completes piece 0 and is held by the verify hook after the piece's bytes were
    // gathered, before they are hashed, until this thread has written and verified piece 1. If
    // writing waited for the hash of piece 0 (a store lock held across the verification), the
    // hold would only end at the hang guard and `written` would be unset.
    StoreFixture f({4 * kPiece});
    ASSERT_TRUE(f.ok);
    ManualResetEvent hashing(false);
    ManualResetEvent written(false);
    bool written_before_hash = false;
    f.store.SetVerifyHook([&](PieceIndex piece) {
        if (piece.value != 0) return;
        hashing.Set();
        written_before_hash = written.Wait(kHangGuardMs);
    });
    FakeBlockSource peer(f.store, f.data);
    ASSERT_EQ(test::WriteAndVerify(f.store, PieceIndex(0), 0, f.data.data(), kSlice).result,
              BlockWriteResult::kStored);
    BlockWriteOutcome a;
    std::thread writer([&] {
        a = test::WriteAndVerify(f.store, PieceIndex(0), kSlice, f.data.data() + kSlice, kSlice);
    });
    ASSERT_TRUE(hashing.Wait(kHangGuardMs));
    EXPECT_FALSE(f.store.IsComplete(PieceIndex(0)));  // marked as being verified, no verdict
    EXPECT_EQ(peer.DeliverPiece(1), BlockWriteResult::kPieceVerified);
    written.Set();
    writer.join();
    EXPECT_TRUE(written_before_hash);
    EXPECT_EQ(a.result, BlockWriteResult::kPieceVerified);
    EXPECT_TRUE(f.store.IsComplete(PieceIndex(0)));
    EXPECT_EQ(f.store.Statistics().total_have, 2 * kPiece);
    EXPECT_EQ(f.store.BadBytes(), 0u);
}

TEST(PieceStoreTest, AVerdictOnAPieceResetWhileItWasHashedIsDropped) {
    // The piece's state is reset (as the checking pass does) while its bytes are hashed: the
    // verdict belongs to a state that is gone, so the piece stays unknown and is fetched again.
    StoreFixture f({4 * kPiece});
    ASSERT_TRUE(f.ok);
    ManualResetEvent hashing(false);
    ManualResetEvent reset(false);
    f.store.SetVerifyHook([&](PieceIndex piece) {
        if (piece.value != 0 || reset.IsSet()) return;
        hashing.Set();
        reset.Wait(kHangGuardMs);
    });
    FakeBlockSource peer(f.store, f.data);
    ASSERT_EQ(test::WriteAndVerify(f.store, PieceIndex(0), 0, f.data.data(), kSlice).result,
              BlockWriteResult::kStored);
    BlockWriteOutcome a;
    std::thread writer([&] {
        a = test::WriteAndVerify(f.store, PieceIndex(0), kSlice, f.data.data() + kSlice, kSlice);
    });
    ASSERT_TRUE(hashing.Wait(kHangGuardMs));
    f.store.ResetPieceKnowledge();
    reset.Set();
    writer.join();
    EXPECT_EQ(a.result, BlockWriteResult::kIgnored);
    EXPECT_FALSE(f.store.IsComplete(PieceIndex(0)));
    EXPECT_EQ(f.store.Statistics().total_have, 0u);
    EXPECT_EQ(peer.DeliverPiece(0), BlockWriteResult::kPieceVerified);
    EXPECT_EQ(f.store.BadBytes(), 0u);
}

TEST(PieceStoreTest, BlockRequestsHandOutEachBlockOnceUntilCancelled) {
    // The picker's view: pieces with blocks to request, blocks handed out in order, a cancelled
    // block handed out again, and the have-bitfield after a piece verified.
    StoreFixture f({2 * kPiece + kSlice});
    ASSERT_TRUE(f.ok);
    BlockRequests& requests = f.store;
    const std::vector<PieceIndex> all = {PieceIndex(0), PieceIndex(1), PieceIndex(2)};
    EXPECT_EQ(requests.PiecesWithUnrequested(), all);
    BlockOffset offset;
    uint32_t length = 0;
    ASSERT_TRUE(requests.NextRequest(PieceIndex(2), offset, length));
    EXPECT_EQ(offset, BlockOffset(0));
    EXPECT_EQ(length, kSlice);
    EXPECT_FALSE(requests.HasUnrequested(PieceIndex(2)));
    EXPECT_FALSE(requests.NextRequest(PieceIndex(2), offset, length));
    EXPECT_EQ(requests.PiecesWithUnrequested(),
              std::vector<PieceIndex>(all.begin(), all.end() - 1));
    EXPECT_TRUE(requests.CancelRequest(PieceIndex(2), BlockOffset(0)));
    EXPECT_FALSE(requests.CancelRequest(PieceIndex(2), BlockOffset(0)));
    EXPECT_TRUE(requests.HasUnrequested(PieceIndex(2)));
    EXPECT_FALSE(requests.NextRequest(PieceIndex(3), offset, length));
    FakeBlockSource peer(f.store, f.data);
    ASSERT_EQ(peer.DeliverPiece(1), BlockWriteResult::kPieceVerified);
    EXPECT_EQ(requests.HaveBitfield(), std::vector<uint8_t>{0x40});
}

TEST(PieceStoreTest, EachWriteReportsTheErrnoOfItsOwnDiskFailureAndTheLatestErrorWins) {
    // Four pieces of two blocks in one file, a write cache of two blocks. Each row writes one
    // block after an optional step and expects the outcome and the store's LastError.
    StoreFixture f({4 * kPiece});
    ASSERT_TRUE(f.ok);
    Inspect(f.store).write_cache().SetCapacity(2 * kSlice);
    auto cut_file = [&] { ASSERT_EQ(0, truncate(f.paths[0].c_str(), 0)); };
    auto roomy_cache = [&] { Inspect(f.store).write_cache().SetCapacity(kDefaultCacheCapacity); };
    auto tight_cache = [&] { Inspect(f.store).write_cache().SetCapacity(2 * kSlice); };
    struct Row {
        const char* name;
        std::function<void()> before;
        bool no_room;  // the write runs while no disk write can succeed
        uint32_t piece, offset;
        BlockWriteResult result;
        int error;
        int last_error;
    };
    const Row rows[] = {
        {"first block of piece 0", nullptr, false, 0, kSlice, BlockWriteResult::kStored, 0, 0},
        {"fills the cache", nullptr, false, 1, 0, BlockWriteResult::kStored, 0, 0},
        // Piece 0's block goes to disk at offset kSlice to make room.
        {"flushes piece 0", nullptr, false, 2, 0, BlockWriteResult::kStored, 0, 0},
        // The file is cut behind the store's back: piece 0 cannot be read back whole.
        {"piece 0 read back short",
         [&] {
             roomy_cache();
             cut_file();
         },
         false, 0, 0, BlockWriteResult::kDiskError, EIO, EIO},
        // Making room for piece 3 flushes piece 1, which fails: the block itself is kept.
        {"flush of another piece fails", tight_cache, true, 3, 0, BlockWriteResult::kStored, EFBIG,
         EFBIG},
        {"no failure keeps the latest error", nullptr, false, 3, kSlice,
         BlockWriteResult::kPieceVerified, 0, EFBIG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.before) row.before();
        const uint8_t* block = f.data.data() + uint64_t{row.piece} * kPiece + row.offset;
        BlockWriteOutcome outcome;
        {
            std::optional<NoRoomForWrites> no_room;
            if (row.no_room) no_room.emplace();
            outcome =
                test::WriteAndVerify(f.store, PieceIndex(row.piece), row.offset, block, kSlice);
        }
        EXPECT_EQ(outcome.result, row.result);
        EXPECT_EQ(outcome.error, row.error);
        EXPECT_EQ(f.store.LastError(), row.last_error);
    }
}

TEST(PieceStoreTest, AFileThatCannotBePutInOrderFailsTheStoreAndNeverCountsAsFinished) {
    // A file of eight pieces (a region) left by an earlier run: pieces 0 and 1 in each other's
    // slots, 2 to 6 in place, 7 missing. The check finds them where they are; then piece 7
    // arrives and completes the file, and while it is verified every disk write starts to fail,
    // so the swap that would put the file in order fails. The file must not count as finished
    // over bytes out of order, must keep its temporary name, and the store must say it cannot
    // go on, with the reason.
    StoreFixture f({8 * kPiece}, kPiece, ".qln!");
    ASSERT_TRUE(f.ok);
    std::string disk = f.Expected(0);
    std::swap_ranges(disk.begin(), disk.begin() + kPiece, disk.begin() + kPiece);
    disk.resize(7 * kPiece);
    f.dir.Write("f0.qln!", disk);
    ASSERT_TRUE(f.store.Open(f.paths, f.file_lengths, std::vector<uint8_t>(1, 0), kPiece, kSlice,
                             f.hashes, nullptr));
    ASSERT_TRUE(f.store.CheckAll());
    ASSERT_EQ(Inspect(f.store).slots().Get(0), 1);
    ASSERT_EQ(Inspect(f.store).slots().Get(1), 0);

    std::optional<NoRoomForWrites> no_room;
    f.store.SetVerifyHook([&](PieceIndex piece) {
        if (piece.value == 7) no_room.emplace();
    });
    const uint8_t* piece7 = f.data.data() + 7 * kPiece;
    ASSERT_EQ(test::WriteAndVerify(f.store, PieceIndex(7), 0, piece7, kSlice).result,
              BlockWriteResult::kStored);
    const BlockWriteOutcome last =
        test::WriteAndVerify(f.store, PieceIndex(7), kSlice, piece7 + kSlice, kSlice);
    no_room.reset();
    f.store.SetVerifyHook(nullptr);

    EXPECT_TRUE(last.fatal);
    EXPECT_EQ(last.error, EFBIG);
    EXPECT_TRUE(f.store.HasFailed());
    const StoreStatistics stats = f.store.Statistics();
    EXPECT_TRUE(stats.failed);
    EXPECT_EQ(f.store.LastError(), EFBIG);
    EXPECT_NE(f.store.LastErrorText().find(f.paths[0]), std::string::npos)
        << f.store.LastErrorText();
    EXPECT_NE(f.store.LastErrorText().find(ErrorText(EFBIG)), std::string::npos);
    EXPECT_TRUE(FileExists(f.paths[0]));
    EXPECT_FALSE(FileExists(f.dir.File("f0")));
    // What the store still calls complete is really there: every such piece reads back right.
    for (uint32_t p = 0; p < 8; ++p) {
        if (!f.store.IsComplete(PieceIndex(p))) continue;
        std::vector<uint8_t> block(kSlice);
        ASSERT_TRUE(f.store.ReadBlock(PieceIndex(p), 0, kSlice, block.data())) << p;
        EXPECT_TRUE(std::equal(block.begin(), block.end(), f.data.begin() + p * kPiece)) << p;
    }
    // Every later write says so too.
    EXPECT_TRUE(test::WriteAndVerify(f.store, PieceIndex(0), 0, f.data.data(), kSlice).fatal);
}

TEST(PieceStoreTest, AFileThatKeepsRefusingWritesFailsTheStoreAfterABoundedNumberOfTries) {
    // Writes that fail with an errno a retry might mend (not ENOSPC, EROFS ...) send the blocks
    // back to be fetched again. A file that refuses every write would loop without end; after
    // kMaxWriteFailures failed writes of that file the store gives up, naming the file.
    struct Row {
        const char* name;
        std::function<void(const TempDir&)> block;  // makes the file refuse writes
        int error;
    };
    const Row rows[] = {
        {"its folder is a regular file", [](const TempDir& dir) { dir.Write("sub", "a file"); },
         ENOTDIR},
        {"it is a folder",
         [](const TempDir& dir) { ASSERT_EQ(0, MakeDirectories(dir.File("sub/f"))); }, EISDIR},
    };
    for (size_t r = 0; r < std::size(rows); ++r) {
        const Row& row = rows[r];
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::vector<std::string> paths = {dir.File("sub/f")};
        const std::vector<uint64_t> lengths = {4 * kPiece};
        const std::vector<uint8_t> data = test::MakeData(lengths[0], 3);
        PieceStore store;
        ASSERT_TRUE(store.Open(paths, lengths, std::vector<uint8_t>(1, 0), kPiece, kSlice,
                               test::PieceHashes(data, kPiece), nullptr));
        row.block(dir);
        // Requests the next block of piece 0 and hands it over, as a peer connection does.
        auto deliver = [&] {
            BlockOffset offset;
            uint32_t length = 0;
            EXPECT_TRUE(store.NextRequest(PieceIndex(0), offset, length));
            return test::WriteAndVerify(store, PieceIndex(0), offset.value,
                                        data.data() + offset.value, length);
        };
        // Each round the piece completes, its write fails and it goes back to be fetched.
        for (uint32_t round = 1; round <= PieceStore::kMaxWriteFailures; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(deliver().result, BlockWriteResult::kStored);
            const BlockWriteOutcome outcome = deliver();
            EXPECT_EQ(outcome.result, BlockWriteResult::kDiskError);
            EXPECT_EQ(outcome.error, row.error);
            EXPECT_EQ(outcome.fatal, round == PieceStore::kMaxWriteFailures);
        }
        // A later failure of another kind does not hide the reason the store gave up.
        std::filesystem::remove_all(dir.File("sub"));
        rows[1 - r].block(dir);
        deliver();
        EXPECT_EQ(deliver().error, rows[1 - r].error);
        EXPECT_EQ(store.LastError(), row.error);
        EXPECT_NE(store.LastErrorText().find(paths[0]), std::string::npos) << store.LastErrorText();
        EXPECT_NE(store.LastErrorText().find(ErrorText(row.error)), std::string::npos);
    }
}

// Writes a torrent file into dir and returns its path.
TEST(DownloadStorageTest, DestinationPaths) {
    TempDir dir;
    const std::vector<uint8_t> data = test::MakeData(5000, 1);
    const std::string single =
        WriteTorrent(dir, "x.iso.torrent", "disc.iso", {{"disc.iso", 5000}}, kPiece, data, true);
    const std::string multi = WriteTorrent(dir, "m.torrent", "album",
                                           {{"a.txt", 1000}, {"sub/b.txt", 4000}}, kPiece, data);
    struct Row {
        const char* name;
        std::string torrent, destination;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"single, no destination", single, "", {dir.File("disc.iso")}},
        {"single, destination file", single, dir.File("out.bin"), {dir.File("out.bin")}},
        {"single, destination folder", single, dir.File("dl/"), {dir.File("dl/x.iso")}},
        {"multi, no destination",
         multi,
         "",
         {dir.File("album/a.txt"), dir.File("album/sub/b.txt")}},
        {"multi, destination",
         multi,
         dir.File("dl"),
         {dir.File("dl/a.txt"), dir.File("dl/sub/b.txt")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DownloadStorage storage;
        ASSERT_EQ(storage.Open(row.torrent, nullptr, nullptr, nullptr, {}, row.destination, "", "",
                               0, false),
                  StorageOpenResult::kOk);
        EXPECT_EQ(storage.file_paths(), row.expected);
    }
}

TEST(DownloadStorageTest, PathsLeavingTheDestinationAreRefused) {
    struct Row {
        const char* path;
        bool safe;
    };
    const Row rows[] = {
        {"a/b.txt", true}, {"..", false},     {"a/../../b", false}, {"/etc/passwd", false},
        {"a//b", false},   {"./a", false},    {"a/", false},        {"a\\..\\b", false},
        {"", false},       {"..a/b..", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DownloadStorage::IsSafeRelativePath(row.path), row.safe) << row.path;
    }

    // A torrent naming "../escape" must open nothing outside the destination folder.
    TempDir dir;
    const std::vector<uint8_t> data = test::MakeData(100, 2);
    const std::string torrent =
        WriteTorrent(dir, "bad.torrent", "bad", {{"../escape", 100}}, kPiece, data);
    DownloadStorage storage;
    EXPECT_NE(storage.Open(torrent, nullptr, nullptr, nullptr, {}, dir.File("dl/inner"), "", "", 0,
                           false),
              StorageOpenResult::kOk);
    EXPECT_FALSE(FileExists(dir.File("dl/escape")));
    EXPECT_FALSE(storage.IsOpen());
}

TEST(DownloadStorageTest, AdoptsTemporaryFilesAndAddsTheExtensionWhenConfigured) {
    TempDir dir;
    const std::vector<uint8_t> data = test::MakeData(3 * kPiece, 3);
    const std::vector<TestFile> files = {{"a", kPiece}, {"b", 2 * kPiece}};
    const std::string torrent = WriteTorrent(dir, "t.torrent", "t", files, kPiece, data);
    // "b" was left by another client under its temporary name; "a" has a stale copy beside it.
    test::WriteFiles(dir, "dl", {{"a.bc!", kPiece}, {"b.bc!", 2 * kPiece}}, data);
    dir.Write("dl/a", "stale");

    DownloadStorage storage;
    ASSERT_EQ(
        storage.Open(torrent, nullptr, nullptr, nullptr, {}, dir.File("dl"), "", "", 0, false),
        StorageOpenResult::kOk);
    EXPECT_FALSE(FileExists(dir.File("dl/b.bc!")));
    ASSERT_TRUE(storage.CheckAll());
    EXPECT_EQ(Inspect(storage.store()).progress().TotalHave(), data.size());
    storage.Close();

    // With add_qln_ext_file the files are renamed to their temporary names; complete files get
    // their names back once checked.
    const std::string ini =
        dir.Write("config.ini", "[Settings_IntType]\nadd_qln_ext_file=1\ndownload_slice_size=0\n");
    SettingsStore settings;
    ASSERT_TRUE(settings.Load(ini.c_str()));
    dir.Write("dl/b", "broken");
    ASSERT_EQ(
        storage.Open(torrent, nullptr, &settings, nullptr, {}, dir.File("dl"), "", "", 0, false),
        StorageOpenResult::kOk);
    EXPECT_EQ(storage.file_paths()[1], dir.File("dl/b.qln!"));
    EXPECT_TRUE(FileExists(dir.File("dl/a.qln!")));
    EXPECT_EQ(storage.store().SliceSize(), kPiece);  // 0 becomes min(piece length, 65536)
    ASSERT_TRUE(storage.CheckAll());
    storage.FinishOpening();
    EXPECT_TRUE(FileExists(dir.File("dl/a")));
    EXPECT_TRUE(FileExists(dir.File("dl/b.qln!")));  // incomplete: keeps the temporary name
}

// A torrent with pad files as hybrid torrents have them: big.bin (a region of ten pieces) ends
// 20000 bytes before a piece boundary, a pad fills them, small.bin follows and a pad at the end
// fills its last piece. Pieces 9 and 11 each end in one block that is all padding.
TEST(DownloadStorageTest, APaddedPieceVerifiesAfterBuffersHeldOtherPieces) {
    // Verification buffers are reused without clearing unless the piece has padding blocks,
    // whose bytes only the buffer's zeros provide.
    TempDir dir;
    const std::vector<TestFile> files = {
        {"big.bin", 10 * kPiece - 20000}, {".pad/20000", 20000, true}, {"small.bin", kPiece + 500}};
    std::vector<uint8_t> data = test::MakeData(11 * kPiece + 500, 8);
    test::ZeroPadding(data, files);
    const std::string torrent = WriteTorrent(dir, "p.torrent", "p", files, kPiece, data);
    DownloadStorage storage;
    ASSERT_EQ(storage.Open(torrent, nullptr, nullptr, nullptr, {}, dir.File("dl"),
                           dir.File("p.resume"), "", 0, false),
              StorageOpenResult::kOk);
    if (storage.NeedsCheck()) {
        ASSERT_TRUE(storage.CheckAll());
    }
    storage.FinishOpening();
    ASSERT_EQ(Inspect(storage.store()).states().PaddingBlocksOf(PieceIndex(9)), 1u);
    FakeBlockSource peer(storage.store(), data);
    for (uint32_t p : {1u, 2u, 3u, 4u, 9u}) {
        ASSERT_EQ(peer.DeliverPiece(p), BlockWriteResult::kPieceVerified) << p;
    }
    storage.Close();
}

TEST(DownloadStorageTest, PadFilesAreNeverRequestedWrittenOrCreated) {
    TempDir dir;
    const std::vector<TestFile> files = {{"big.bin", 10 * kPiece - 20000},
                                         {".pad/20000", 20000, true},
                                         {"small.bin", kPiece + 500},
                                         {".pad/32268", kPiece - 500, true}};
    std::vector<uint8_t> data = test::MakeData(12 * kPiece, 6);
    test::ZeroPadding(data, files);
    const std::string torrent = WriteTorrent(dir, "t.torrent", "t", files, kPiece, data);
    const std::string resume = dir.File("t.resume");
    const std::string dl = dir.File("dl");
    const std::string ini = dir.Write("qln.ini", "[Settings_IntType]\nadd_qln_ext_file=1\n");
    SettingsStore qln;
    ASSERT_TRUE(qln.Load(ini.c_str()));
    auto open = [&](DownloadStorage& storage, const SettingsStore* settings) {
        ASSERT_EQ(storage.Open(torrent, nullptr, settings, nullptr, {}, dl, resume, "", 0, false),
                  StorageOpenResult::kOk);
        if (storage.NeedsCheck()) {
            ASSERT_TRUE(storage.CheckAll());
        }
        storage.FinishOpening();
    };

    // A failed earlier attempt left big.bin full of other bytes.
    test::WriteFiles(dir, "dl", {{"big.bin", files[0].length}}, test::MakeData(files[0].length, 9));

    // First run, with temporary names: piece 9 arrives first and is parked in slot 0.
    {
        DownloadStorage storage;
        open(storage, &qln);
        PieceStore& store = storage.store();
        EXPECT_EQ(storage.file_paths()[1], dl + "/.pad/20000") << "no temporary name for a pad";
        EXPECT_EQ(Inspect(store).states().PaddingBlocksOf(PieceIndex(9)), 1u);
        EXPECT_EQ(Inspect(store).states().PaddingBlocksOf(PieceIndex(11)), 1u);
        EXPECT_EQ(Inspect(store).states().BlocksToRequest(),
                  Inspect(store).states().TotalBlocks() - 2);
        EXPECT_EQ(Inspect(store).progress().TotalHave(), 20000u + kPiece - 500);
        FakeBlockSource peer(store, data);
        for (uint32_t p : {9u, 10u, 1u, 2u}) {
            ASSERT_EQ(peer.DeliverPiece(p), BlockWriteResult::kPieceVerified) << p;
        }
        EXPECT_EQ(Inspect(store).slots().FindSlotOf(9), 0);
        storage.Close();
    }
    EXPECT_FALSE(FileExists(dl + "/.pad"));

    // Without resume data the checking pass finds piece 9 in slot 0 (its padding was written
    // there as zeros) and the others where they are; the download then completes.
    ASSERT_EQ(::unlink(resume.c_str()), 0);
    {
        DownloadStorage storage;
        open(storage, nullptr);  // adopts big.bin.qln! and small.bin.qln!
        PieceStore& store = storage.store();
        for (uint32_t p = 0; p < store.PieceCount(); ++p) {
            const bool found = p == 9 || p == 10 || p == 1 || p == 2;
            EXPECT_EQ(Inspect(store).states().IsComplete(PieceIndex(p)), found) << p;
        }
        EXPECT_EQ(Inspect(store).slots().FindSlotOf(9), 0);
        FakeBlockSource peer(store, data);
        for (uint32_t p = 0; p < store.PieceCount(); ++p) {
            if (Inspect(store).states().IsComplete(PieceIndex(p))) continue;
            ASSERT_EQ(peer.DeliverPiece(p), BlockWriteResult::kPieceVerified) << p;
        }
        EXPECT_EQ(Inspect(store).progress().TotalHave(), data.size());
        EXPECT_EQ(store.BadBytes(), 0u);
        storage.Close();
    }
    EXPECT_EQ(test::ReadFile(dl + "/big.bin"),
              std::string(reinterpret_cast<const char*>(data.data()), files[0].length));
    EXPECT_EQ(test::ReadFile(dl + "/small.bin"),
              std::string(reinterpret_cast<const char*>(data.data()) + 10 * kPiece, kPiece + 500));
    EXPECT_FALSE(FileExists(dl + "/.pad"));

    // The resume data written at close restores everything, pads included.
    {
        DownloadStorage storage;
        open(storage, nullptr);
        EXPECT_FALSE(storage.NeedsCheck());
        EXPECT_TRUE(Inspect(storage.store()).states().AllComplete());
        EXPECT_EQ(Inspect(storage.store()).progress().TotalHave(), data.size());
        std::vector<uint8_t> out(kSlice);
        ASSERT_TRUE(storage.store().ReadBlock(PieceIndex(11), kSlice, kSlice, out.data()));
        EXPECT_EQ(out, std::vector<uint8_t>(kSlice, 0));
    }
    EXPECT_FALSE(FileExists(dl + "/.pad"));
}

// Names, sizes, bytes and modification times of everything below a folder (folders included,
// so a file created and removed again shows too).
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        EXPECT_EQ(::stat(entry.path().c_str(), &st), 0);
        std::string value = std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_size) +
                            " ";
        if (entry.is_regular_file()) value += test::ReadFile(entry.path());
        entries[entry.path().string()] = value;
    }
    return entries;
}

// Read-only opening (the check command) changes nothing: a longer file is not cut, temporary
// files are neither adopted nor renamed, missing files and folders are not created, no resume
// file appears. Data only in a temporary file is not read.
TEST(DownloadStorageTest, ReadOnlyOpeningChangesNothing) {
    TempDir dir;
    const std::vector<TestFile> files = {
        {"a", kPiece}, {"sub/b", 2 * kPiece}, {"c", kPiece + 100}, {"e/empty", 0}};
    const std::vector<uint8_t> data = test::MakeData(4 * kPiece + 100, 7);
    const std::string torrent = WriteTorrent(dir, "t.torrent", "t", files, kPiece, data);
    const std::string dl = dir.File("dl");
    test::WriteFiles(dir, "dl", {{"a", kPiece}}, data);
    dir.Write("dl/a", test::ReadFile(dl + "/a") + "longer than the torrent says");
    test::WriteFiles(dir, "dl", {{"sub/b.bc!", 2 * kPiece}},
                     std::vector<uint8_t>(data.begin() + kPiece, data.end()));
    test::WriteFiles(dir, "dl", {{"c.qln!", kPiece + 100}},
                     std::vector<uint8_t>(data.begin() + 3 * kPiece, data.end()));
    const std::map<std::string, std::string> before = Snapshot(dir.path());

    DownloadStorage storage;
    ASSERT_EQ(storage.OpenReadOnly(torrent, nullptr, nullptr, dl, "", 0), StorageOpenResult::kOk);
    EXPECT_TRUE(storage.IsReadOnly());
    EXPECT_TRUE(storage.NeedsCheck());
    ASSERT_TRUE(storage.CheckAll());
    storage.FinishOpening();
    const PieceStore& store = storage.store();
    for (uint32_t p = 0; p < store.PieceCount(); ++p) {
        EXPECT_EQ(Inspect(store).states().IsComplete(PieceIndex(p)), p == 0) << p;
    }
    EXPECT_EQ(Inspect(store).progress().FileHave(FileIndex(0)), kPiece);
    storage.Close();
    EXPECT_EQ(Snapshot(dir.path()), before);

    // The same folder opened for downloading is prepared as designed.
    ASSERT_EQ(storage.Open(torrent, nullptr, nullptr, nullptr, {}, dl, dir.File("r"), "", 0, true),
              StorageOpenResult::kOk);
    ASSERT_TRUE(storage.CheckAll());
    EXPECT_TRUE(Inspect(storage.store()).states().AllComplete());
    storage.Close();
    EXPECT_NE(Snapshot(dir.path()), before);
    EXPECT_EQ(test::ReadFile(dl + "/a").size(), kPiece);
}

TEST(DownloadStorageTest, SliceSizeRule) {
    struct Row {
        int64_t setting;
        uint32_t piece, expected;
    };
    const Row rows[] = {
        {16384, 262144, 16384}, {200000, 262144, 65536}, {200000, 32768, 32768},
        {0, 262144, 65536},     {-5, 16384, 16384},      {131072, 262144, 131072},
        {131072, 32768, 32768},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DownloadStorage::ChooseSliceSize(row.setting, row.piece), row.expected)
            << row.setting << " " << row.piece;
    }
}

TEST(DownloadStorageTest, UnopenableFilesFailWithTheReasonLogged) {
    TempDir dir;
    const std::vector<uint8_t> data = test::MakeData(1000, 4);
    const std::string torrent =
        WriteTorrent(dir, "t.torrent", "t", {{"x", 1000}}, kPiece, data, true);
    dir.Write("blocker", "a file where a folder is needed");
    setenv("VELKOR_LOG_DIR", (dir.path() + "/logs/").c_str(), 1);
    LogFile log;
    log.SetName("storage", false);
    ASSERT_TRUE(log.Open());
    SettingsStore settings;
    const std::string ini = dir.Write("c.ini", "[Settings_IntType]\nprealloc_disk_space=1\n");
    settings.Load(ini.c_str());
    const uint8_t allocate[] = {1};
    DownloadStorage storage;
    EXPECT_EQ(storage.Open(torrent, &log, &settings, nullptr, allocate, dir.File("blocker/x"), "",
                           "", 0, false),
              StorageOpenResult::kStorageFailed);
    const std::string text = test::ReadFile(log.Path());
    EXPECT_NE(text.find("Failed to open destination files(directory)!<"), std::string::npos);
    // "Reason: <errno>:<its text> " at level 1.
    const size_t reason = text.find("\tReason: ");
    ASSERT_NE(reason, std::string::npos) << text;
    const size_t line = text.rfind('\n', reason);
    EXPECT_EQ(text.substr(line == std::string::npos ? 0 : line + 1, 2), "1\t");
    const size_t code = reason + 9;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[code]))) << text;
    EXPECT_NE(text.find(':', code), std::string::npos);
    unsetenv("VELKOR_LOG_DIR");
}

TEST(DownloadStorageTest, MessagesPassThroughTheLanguageFile) {
    TempDir dir;
    const std::vector<uint8_t> data = test::MakeData(1000, 5);
    const std::string torrent =
        WriteTorrent(dir, "t.torrent", "t", {{"x", 1000}}, kPiece, data, true);
    const std::string language = dir.Write(
        "lang.ini",
        "[Velkor strings]\nOpening destination files(directory)...=Ouverture des fichiers...\n");
    LanguageTable::Instance().SetFile(language.c_str());
    setenv("VELKOR_LOG_DIR", (dir.path() + "/logs/").c_str(), 1);
    LogFile log;
    log.SetName("storage", false);
    ASSERT_TRUE(log.Open());
    DownloadStorage storage;
    EXPECT_EQ(storage.Open(torrent, &log, nullptr, nullptr, {}, dir.File("out"), "", "", 0, false),
              StorageOpenResult::kOk);
    storage.Close();
    LanguageTable::Instance().Clear();
    unsetenv("VELKOR_LOG_DIR");
    const std::string text = test::ReadFile(log.Path());
    EXPECT_NE(text.find("\tOuverture des fichiers...<"), std::string::npos) << text;
    EXPECT_NE(text.find("\tOpened destination files(directory) successfully<"), std::string::npos);
}

}  // namespace
}  // namespace vlk
