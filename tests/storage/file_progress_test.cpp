#include "kernel/storage/file_progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vlk {
namespace {

// Files of 100, 250, 0, 50 and 300 bytes with 128-byte pieces: 700 bytes, pieces 0..5 (the
// last one 60 bytes).
//   file 0: 0..99   file 1: 100..349   file 2: empty at 350   file 3: 350..399   file 4: 400..699
void Build(FileProgress& progress, std::vector<int> priorities = {0, 0, 0, 0, 0}) {
    ASSERT_TRUE(progress.Init(128));
    const uint64_t lengths[] = {100, 250, 0, 50, 300};
    for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(progress.AddFile(lengths[i], priorities[i]));
}

TEST(FileProgress, FilesLieEndToEnd) {
    FileProgress progress;
    Build(progress);
    const uint64_t offsets[] = {0, 100, 350, 350, 400};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(progress.FileOffset(FileIndex(i)), offsets[i]);
    EXPECT_EQ(progress.TotalLength(), 700u);
    EXPECT_EQ(progress.SelectedLength(), 700u);
    EXPECT_EQ(progress.FileCount(), 5u);
}

TEST(FileProgress, PieceBytesAreSplitOverTheFilesTheyCross) {
    struct Row {
        uint32_t piece;
        uint32_t length;
        bool accepted;
        std::vector<uint64_t> have;  // per file afterwards
    };
    const Row rows[] = {
        {0, 128, true, {100, 28, 0, 0, 0}},  // starts in file 0, ends in file 1
        {2, 128, true, {0, 94, 0, 34, 0}},   // 256..383: file 1 tail, file 3 head
        {3, 128, true, {0, 0, 0, 16, 112}},  // 384..511
        {5, 60, true, {0, 0, 0, 0, 60}},     // short last piece
        {5, 128, false, {0, 0, 0, 0, 0}},    // full length would pass the end
        {6, 1, false, {0, 0, 0, 0, 0}},      // no such piece
        {UINT32_MAX, 128, false, {0, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        FileProgress progress;
        Build(progress);
        EXPECT_EQ(progress.AddPieceBytes(PieceIndex(row.piece), row.length), row.accepted)
            << row.piece;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(progress.FileHave(FileIndex(i)), row.have[i]) << row.piece << " file " << i;
            sum += row.have[i];
        }
        EXPECT_EQ(progress.TotalHave(), sum);
        EXPECT_EQ(progress.SelectedHave(), sum);
        // Subtracting the same range takes every byte back out.
        progress.SubtractPieceBytes(PieceIndex(row.piece), row.length);
        EXPECT_EQ(progress.TotalHave(), 0u) << row.piece;
    }
}

TEST(FileProgress, AllPiecesMakeEveryFileComplete) {
    FileProgress progress;
    Build(progress);
    for (uint32_t p = 0; p < 6; ++p) progress.AddPieceBytes(PieceIndex(p), p == 5 ? 60 : 128);
    progress.AddPieceBytes(PieceIndex(0), 128);  // a repeat cannot push a file past its length
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(progress.FileComplete(FileIndex(i))) << i;
        EXPECT_DOUBLE_EQ(progress.FilePercent(FileIndex(i)), 100.0) << i;
    }
    EXPECT_EQ(progress.TotalHave(), 700u);
    EXPECT_TRUE(progress.SelectedComplete());
    progress.SubtractPieceBytes(PieceIndex(1), 128);
    EXPECT_DOUBLE_EQ(progress.FilePercent(FileIndex(1)), 100.0 * 122 / 250);
    EXPECT_FALSE(progress.SelectedComplete());
}

TEST(FileProgress, DeselectingAFileMovesItOutOfTheSelectedTotals) {
    FileProgress progress;
    Build(progress);
    progress.AddPieceBytes(PieceIndex(0), 128);  // file 0: 100, file 1: 28

    struct Step {
        uint32_t file;
        int priority;
        bool accepted;
        uint64_t selected_length;
        uint64_t selected_have;
    };
    const Step steps[] = {
        {1, -2, true, 450, 100},  // out
        {1, -2, true, 450, 100},  // already out: no double subtraction
        {1, -1, true, 700, 128},  // low priority is still selected
        {0, -2, true, 600, 28},   {0, 1, true, 700, 128},
        {0, -3, false, 700, 128},  // not a priority
        {9, 0, false, 700, 128},   // no such file
    };
    for (const Step& step : steps) {
        EXPECT_EQ(progress.SetPriority(FileIndex(step.file), step.priority), step.accepted);
        EXPECT_EQ(progress.SelectedLength(), step.selected_length)
            << step.file << " -> " << step.priority;
        EXPECT_EQ(progress.SelectedHave(), step.selected_have)
            << step.file << " -> " << step.priority;
    }
    EXPECT_EQ(progress.TotalHave(), 128u);

    // Bytes that arrive for a deselected file count in the totals only.
    progress.SetPriority(FileIndex(4), -2);
    progress.AddPieceBytes(PieceIndex(4), 128);
    EXPECT_EQ(progress.TotalHave(), 256u);
    EXPECT_EQ(progress.SelectedHave(), 128u);
    EXPECT_FALSE(progress.AddFile(10, -3));
}

TEST(FileProgress, PiecePriorityIsTheHighestOfTheFilesItTouches) {
    struct Row {
        std::vector<int> priorities;
        uint32_t piece;
        uint32_t length;
        int expected;
    };
    const Row rows[] = {
        {{-2, 1, 0, 0, 0}, 0, 128, 1},    // touches an unwanted and a high file
        {{-2, -2, 0, 0, 0}, 0, 128, -2},  // only unwanted files
        {{0, -2, 0, -1, 0}, 2, 128, -1},
        {{0, -2, 1, -2, -2}, 2, 128, -2},  // the empty file at 350 is touched by nothing
        {{0, 0, 0, 0, -1}, 5, 60, -1},
        {{0, 0, 0, 0, 0}, 5, 61, -3},  // passes the end
        {{0, 0, 0, 0, 0}, 7, 1, -3},
        {{-1, 0, 0, 0, 0}, 0, 100, -1},  // ends exactly where file 1 starts
    };
    for (const Row& row : rows) {
        FileProgress progress;
        Build(progress, row.priorities);
        EXPECT_EQ(progress.PriorityOfPiece(PieceIndex(row.piece), row.length), row.expected)
            << "piece " << row.piece << " length " << row.length;
    }
}

TEST(FileProgress, SectionRoundTripsAndRefusesValuesThatCannotBe) {
    FileProgress saved;
    Build(saved, {0, -2, 0, 0, 0});
    saved.AddPieceBytes(PieceIndex(0), 128);
    saved.AddPieceBytes(PieceIndex(5), 60);
    std::vector<uint8_t> section;
    saved.SaveSection(section);
    ASSERT_EQ(section.size(), 5u * 8);
    EXPECT_EQ(section[0], 100);  // little-endian
    EXPECT_EQ(section[8], 28);

    FileProgress restored;
    Build(restored, {0, -2, 0, 0, 0});
    ASSERT_TRUE(restored.RestoreSection(section.data(), section.size()));
    EXPECT_EQ(restored.TotalHave(), 188u);
    EXPECT_EQ(restored.SelectedHave(), 160u);
    EXPECT_EQ(restored.FileHave(FileIndex(4)), 60u);

    FileProgress target;
    Build(target);
    EXPECT_FALSE(target.RestoreSection(section.data(), section.size() - 1));
    std::vector<uint8_t> too_much = section;
    too_much[0] = 101;  // file 0 has only 100 bytes
    EXPECT_FALSE(target.RestoreSection(too_much.data(), too_much.size()));
    EXPECT_EQ(target.TotalHave(), 0u);
}

// Pad files are complete from the start and stay so through pieces added, subtracted or
// restored; they never make a piece wanted.
// Layout with 128-byte pieces: file 0: 0..99, pad: 100..127, file 2: 128..227, pad at the end:
// 228..255 (pieces 0 and 1 each end in padding).
TEST(FileProgress, PadFilesAreAlwaysComplete) {
    struct Row {
        const char* name;
        int file_priority;  // of both ordinary files
        int pad_priority;
    };
    const Row rows[] = {
        {"everything wanted", 0, 0},
        {"pads deselected", 0, -2},
        {"files deselected", -2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileProgress progress;
        ASSERT_TRUE(progress.Init(128));
        ASSERT_TRUE(progress.AddFile(100, row.file_priority));
        ASSERT_TRUE(progress.AddFile(28, row.pad_priority, true));
        ASSERT_TRUE(progress.AddFile(100, row.file_priority));
        ASSERT_TRUE(progress.AddFile(28, row.pad_priority, true));
        const uint64_t selected_pad = row.pad_priority >= -1 ? 56 : 0;
        const uint64_t selected_files = row.file_priority >= -1 ? 200 : 0;
        EXPECT_TRUE(progress.IsPadFile(FileIndex(1)));
        EXPECT_FALSE(progress.IsPadFile(FileIndex(2)));
        EXPECT_EQ(progress.TotalHave(), 56u);
        EXPECT_EQ(progress.SelectedLength(), selected_pad + selected_files);
        EXPECT_EQ(progress.SelectedHave(), selected_pad);
        for (uint32_t pad : {1u, 3u}) {
            EXPECT_EQ(progress.FileHave(FileIndex(pad)), 28u);
            EXPECT_EQ(progress.FilePercent(FileIndex(pad)), 100.0);
            EXPECT_TRUE(progress.FileComplete(FileIndex(pad)));
        }
        // A pad file is no reason to fetch a piece.
        EXPECT_EQ(progress.PriorityOfPiece(PieceIndex(0), 128), row.file_priority);
        ASSERT_TRUE(progress.AddPieceBytes(PieceIndex(0), 128));
        ASSERT_TRUE(progress.AddPieceBytes(PieceIndex(1), 128));
        EXPECT_EQ(progress.TotalHave(), 256u);
        EXPECT_EQ(progress.SelectedHave(), selected_pad + selected_files);
        ASSERT_TRUE(progress.SubtractPieceBytes(PieceIndex(1), 128));
        EXPECT_EQ(progress.TotalHave(), 156u);
        EXPECT_EQ(progress.FileHave(FileIndex(3)), 28u);
        // A section from before the pads were known (no bytes for them) keeps them complete.
        const std::vector<uint8_t> zeros(4 * 8, 0);
        ASSERT_TRUE(progress.RestoreSection(zeros.data(), zeros.size()));
        EXPECT_EQ(progress.TotalHave(), 56u);
        EXPECT_EQ(progress.SelectedHave(), selected_pad);
        // Deselecting a pad moves its bytes out of the selected totals like any file's.
        ASSERT_TRUE(progress.SetPriority(FileIndex(1), -2));
        ASSERT_TRUE(progress.SetPriority(FileIndex(3), -2));
        EXPECT_EQ(progress.SelectedLength(), selected_files);
        EXPECT_EQ(progress.SelectedHave(), 0u);
    }
    // A piece lying only in a pad file touches no wanted file.
    FileProgress progress;
    ASSERT_TRUE(progress.Init(16));
    ASSERT_TRUE(progress.AddFile(16, 1));
    ASSERT_TRUE(progress.AddFile(32, 1, true));
    ASSERT_TRUE(progress.AddFile(16, 1));
    EXPECT_EQ(progress.PriorityOfPiece(PieceIndex(1), 16), kPriorityNotWanted);
    EXPECT_EQ(progress.PriorityOfPiece(PieceIndex(2), 16), kPriorityNotWanted);
    EXPECT_EQ(progress.PriorityOfPiece(PieceIndex(3), 16), 1);
}

}  // namespace
}  // namespace vlk
