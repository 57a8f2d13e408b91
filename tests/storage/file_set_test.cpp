/*
 * Tests FileSet, which lays a list of files end to end and serves reads and writes by offset in
 * that single range, using real files in a temporary directory. Open takes parallel arrays of
 * paths, lengths and allocation flags, and optionally an event that must stay set for allocation
 * to go on. Read takes its length by reference, the wanted count going in and the obtained count
 * coming out, so it is set before each call. Results are checked through the set and by reading
 * the files directly. Cases that change process-wide limits or the user run in a forked child.
 */
#include "kernel/storage/file_set.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "kernel/platform/error_text.h"
#include "kernel/storage/file_ops.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace vlk {
namespace {

using test::MakeText;
using test::ReadFile;
using test::TempDir;

// Points into the string without copying, so the string must outlive the use. A temporary, as in
// Bytes("ab") inside a call, lives until that call has returned.
const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Three files of 5, 3 and 7 bytes: torrent range 0..15.
struct ThreeFiles {
    // Declared first because the initialiser of paths uses it; members are destroyed in reverse
    // order, so the set goes before the directory.
    TempDir dir;
    // Nothing here creates the folder sub, so the set has to make it when b is first written. In
    // the joined range a is 0..4, b is 5..7 and c is 8..14.
    std::vector<std::string> paths{dir.File("a"), dir.File("sub/b"), dir.File("c")};
    std::vector<uint64_t> lengths{5, 3, 7};
    // With the flags at 0, Open does not create missing files; they appear at the first write into
    // them.
    std::vector<uint8_t> allocate{0, 0, 0};
    FileSet set;
    bool Open() { return set.Open(paths, lengths, allocate, nullptr); }
};

TEST(FileSet, WritesSplitOverFilesAndReadBack) {
    struct Row {
        uint64_t offset;
        uint64_t length;
    };
    const Row rows[] = {
        {0, 15},  // every file
        {3, 4},   // end of a, start of b
        {4, 5},   // last byte of a, all of b, first byte of c
        {8, 7},   // exactly c
        {14, 1},  // last byte
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offset);
        ThreeFiles f;
        ASSERT_TRUE(f.Open());
        EXPECT_EQ(f.set.TotalLength(), 15u);
        // The whole range is filled first, so a write that strays outside its row's range shows up
        // as a changed dot.
        std::string whole(15, '.');
        ASSERT_TRUE(f.set.Write(0, Bytes(whole), whole.size()));
        const std::string data = MakeText(row.length, 'A');
        ASSERT_TRUE(f.set.Write(row.offset, Bytes(data), data.size()));
        // The expected content is kept as one string and cut at 5 and 8. For the row {4, 5},
        // data[0] belongs to a, data[1..3] to b and data[4] to the first byte of c.
        whole.replace(row.offset, row.length, data);
        EXPECT_EQ(ReadFile(f.paths[0]), whole.substr(0, 5));
        EXPECT_EQ(ReadFile(f.paths[1]), whole.substr(5, 3));
        EXPECT_EQ(ReadFile(f.paths[2]), whole.substr(8, 7));
        std::string back(row.length, '\0');
        uint64_t length = row.length;
        ASSERT_TRUE(f.set.Read(row.offset, reinterpret_cast<uint8_t*>(back.data()), length));
        EXPECT_EQ(length, row.length);
        EXPECT_EQ(back, data);
    }
}

TEST(FileSet, FailedWriteReportsItsErrnoAndFile) {
    // A write that the system takes only in part (here at the file size limit of the child) and
    // then refuses: the loop writes what it can and reports the refusal with the file's name.
    ThreeFiles f;
    ASSERT_TRUE(f.Open());
    // The size limit holds for the whole process, and an unprivileged process cannot raise a
    // lowered hard limit again, so it is set in a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write at the limit fails with EFBIG; the signal's default action
        // would kill the child.
        const struct rlimit limit = {4, 4};  // c (offset 8, 7 bytes) may grow to 4 bytes
        // The exit code tells the parent what went wrong: 10 for the set-up, 1 to 3 for the checks
        // below. _exit runs no destructors, so the child leaves the temporary directory to the
        // parent.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        const std::string data = MakeText(7, 'w');
        if (f.set.Write(8, Bytes(data), data.size())) ::_exit(1);
        if (f.set.LastError() != EFBIG) ::_exit(2);
        if (f.set.LastErrorText() !=
            "Cannot write \"" + f.paths[2] + "\": " + ErrorWithCode(EFBIG, ErrorText(EFBIG))) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The four bytes that fitted stay in the file although Write returned false: a failed write is
    // not rolled back.
    EXPECT_EQ(ReadFile(f.paths[2]).substr(0, 4), MakeText(7, 'w').substr(0, 4));
}

// A write that reaches past the end is refused, while a read is cut. With 15 bytes in all, 14 + 2
// is too far, 13 + 2 just fits, and a read of 8 bytes at 12 gets 15 - 12 = 3.
TEST(FileSet, RangeEndsAtTotalLength) {
    ThreeFiles f;
    ASSERT_TRUE(f.Open());
    const std::string two = "xy";
    EXPECT_FALSE(f.set.Write(14, Bytes(two), 2)) << "one byte past the end";
    // A length of zero does not excuse an offset that lies beyond the end.
    EXPECT_FALSE(f.set.Write(16, Bytes(two), 0));
    EXPECT_TRUE(f.set.Write(13, Bytes(two), 2));
    uint8_t buffer[8] = {};
    uint64_t length = 8;
    ASSERT_TRUE(f.set.Read(12, buffer, length));
    EXPECT_EQ(length, 3u) << "a read past the end is shortened";
}

TEST(FileSet, JumpsCountAccessesThatDoNotContinue) {
    struct Access {
        bool write;
        uint64_t offset;
        uint64_t length;
    };
    ThreeFiles f;
    ASSERT_TRUE(f.Open());
    const Access accesses[] = {
        {true, 0, 4},   // first access: jump
        {true, 4, 6},   // continues, spans three files
        {true, 2, 2},   // jump
        {false, 4, 3},  // read continues the write before it
        {false, 0, 1},  // jump
        {false, 1, 1},  // continues
    };
    std::string buffer(15, 'z');
    for (const Access& a : accesses) {
        uint64_t length = a.length;
        auto* p = reinterpret_cast<uint8_t*>(buffer.data());
        // Read may change its length argument, so it gets the copy and not the const table entry.
        // The writes come first in the table and cover 0..9, so the later reads find their bytes.
        ASSERT_TRUE(a.write ? f.set.Write(a.offset, p, a.length) : f.set.Read(a.offset, p, length));
    }
    // Reads and writes share one expected position, and a jump is counted for the kind of access
    // that made it. After the write at 2 the position is 4, so the read there is no jump; the read
    // at 0 is, as 7 was expected.
    EXPECT_EQ(f.set.WriteJumps(), 2u);
    EXPECT_EQ(f.set.ReadJumps(), 1u);
}

TEST(FileSet, ReadingFailsOrShortensOnMissingData) {
    ThreeFiles f;
    f.dir.Write("a", "12345");
    f.dir.Write("c", "ab");  // shorter than its 7 bytes
    ASSERT_TRUE(f.Open());
    EXPECT_FALSE(f.set.IsFileOpen(1)) << "a missing file stays closed";

    uint8_t buffer[15];
    uint64_t length = 15;
    // The range starts in a, which is complete, but crosses the missing b. That fails the whole
    // call; it is not shortened to the five bytes of a.
    EXPECT_FALSE(f.set.Read(0, buffer, length));
    EXPECT_EQ(f.set.LastError(), EBADF);

    length = 7;
    ASSERT_TRUE(f.set.Read(8, buffer, length));
    EXPECT_EQ(length, 2u) << "a short file yields the bytes it has";

    // The range must be fully backed by existing bytes: 4..5 runs from a into the missing b, and
    // 8..10 needs three bytes of c, which has two.
    EXPECT_TRUE(f.set.IsRangeOnDisk(0, 5));
    EXPECT_FALSE(f.set.IsRangeOnDisk(4, 2));
    EXPECT_TRUE(f.set.IsRangeOnDisk(8, 2));
    EXPECT_FALSE(f.set.IsRangeOnDisk(8, 3));
}

TEST(FileSet, KeepsWithinDescriptorLimit) {
    ThreeFiles f;
    f.dir.Write("a", "AAAAA");
    f.dir.Write("sub/b", "BBB");
    f.dir.Write("c", "CCCCCCC");
    // Set before Open, since Open already has to keep to it.
    f.set.SetOpenFileLimit(2);
    ASSERT_TRUE(f.Open());
    EXPECT_EQ(f.set.OpenDescriptors(), 2u);
    // A file counts as open even while it holds no descriptor: three files are open here on two
    // descriptors.
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(f.set.IsFileOpen(i)) << i;
    std::string back(15, '\0');
    uint64_t length = 15;
    ASSERT_TRUE(f.set.Read(0, reinterpret_cast<uint8_t*>(back.data()), length));
    EXPECT_EQ(back, "AAAAABBBCCCCCCC");
    ASSERT_TRUE(f.set.Write(4, Bytes("xyzw"), 4));  // a -> c, reopening for writing
    length = 15;
    ASSERT_TRUE(f.set.Read(0, reinterpret_cast<uint8_t*>(back.data()), length));
    // The x replaces the last byte of a and yzw fill b; c keeps its content.
    EXPECT_EQ(back, "AAAAxyzwCCCCCCC");
    EXPECT_LE(f.set.OpenDescriptors(), 2u);
    EXPECT_TRUE(f.set.ReopenReadOnly(0));
    EXPECT_LE(f.set.OpenDescriptors(), 2u);
}

TEST(FileSet, OpenCutsLongerFileToItsLength) {
    TempDir dir;
    const std::string path = dir.Write("long", MakeText(100, 'a'));
    FileSet set;
    // Opening is destructive for a file that is too long: everything from byte 40 on is lost, even
    // though no allocation was asked for.
    ASSERT_TRUE(set.Open(std::vector<std::string>{path}, std::vector<uint64_t>{40},
                         std::vector<uint8_t>{0}, nullptr));
    EXPECT_EQ(ReadFile(path), MakeText(100, 'a').substr(0, 40));
    EXPECT_EQ(set.DiskSize(0), 40u);
    EXPECT_EQ(set.AllocatedBytes(), 40u);
}

TEST(FileSet, ReadOnlySetNeverChangesFiles) {
    TempDir dir;
    const std::string longer = dir.Write("longer", "0123456789");
    const std::string missing = dir.File("missing");
    FileSet set;
    ASSERT_TRUE(set.OpenReadOnly(std::vector<std::string>{longer, missing},
                                 std::vector<uint64_t>{4, 3}, nullptr));
    EXPECT_EQ(ReadFile(longer), "0123456789") << "a longer file is not cut";
    EXPECT_FALSE(FileExists(missing));
    uint8_t buffer[4];
    uint64_t length = 4;
    ASSERT_TRUE(set.Read(0, buffer, length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "0123");
    EXPECT_FALSE(set.Write(0, Bytes("ab"), 2));
    // The refusal carries the same error number as a write to a read-only file system.
    EXPECT_EQ(set.LastError(), EROFS);
    EXPECT_FALSE(FileExists(missing));
    // A later ordinary Open is no longer read-only.
    ASSERT_TRUE(set.Open(std::vector<std::string>{longer}, std::vector<uint64_t>{4},
                         std::vector<uint8_t>{0}, nullptr));
    EXPECT_TRUE(set.Write(0, Bytes("ab"), 2)) << set.LastErrorText();
    // The same set is used again. This Open did cut the file, to "0123", and the write then
    // replaced its first two bytes.
    EXPECT_EQ(ReadFile(longer), "ab23");
}

// Pad files (filler between files) are never created, cut, allocated, opened or renamed: their
// bytes read as zeros, count as on disk, and writes into them are dropped. A stale file at a pad
// path is ignored, never read or changed.
TEST(FileSet, PadFilesNeverTouchTheDisk) {
    struct Row {
        const char* name;
        std::vector<uint64_t> lengths;
        std::vector<uint8_t> pad;
        bool read_only;
    };
    const Row rows[] = {
        {"pad in the middle", {5, 4, 7}, {0, 1, 0}, false},
        {"pads in the middle and at the end", {5, 4, 7, 3}, {0, 1, 0, 1}, false},
        {"two pads side by side", {5, 2, 2, 7}, {0, 1, 1, 0}, false},
        {"read-only, pads in the middle and at the end", {5, 4, 7, 3}, {0, 1, 0, 1}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::vector<std::string> paths;
        uint64_t total = 0;
        for (size_t i = 0; i < row.lengths.size(); ++i) {
            // Pads get a path and a place in the arrays like ordinary files; the pad flags alone
            // set them apart.
            paths.push_back(row.pad[i] ? dir.File(".pad/" + std::to_string(i) + ".qln!")
                                       : dir.File("f" + std::to_string(i)));
            total += row.lengths[i];
        }
        // The first pad path holds a stale file that must stay as it is.
        const size_t stale = static_cast<size_t>(
            std::find(row.pad.begin(), row.pad.end(), uint8_t{1}) - row.pad.begin());
        // With this file in place, a set that opened its pad path would read text where zeros are
        // expected, or change the file.
        dir.Write(".pad/" + std::to_string(stale) + ".qln!", "stale pad bytes");
        std::string expected = MakeText(total, 'A');
        uint64_t at = 0;
        for (size_t i = 0; i < row.lengths.size(); ++i) {
            // As many zeros go in as bytes come out, so later offsets do not shift. With lengths
            // {5, 4, 7} and the middle one a pad, bytes 5..8 become zero.
            if (row.pad[i]) expected.replace(at, row.lengths[i], row.lengths[i], '\0');
            // A read-only set cannot create its files, so they are written beforehand with their
            // slice of the pattern. The comparison below then serves both kinds of row.
            if (!row.pad[i] && row.read_only)
                dir.Write("f" + std::to_string(i), expected.substr(at, row.lengths[i]));
            at += row.lengths[i];
        }

        FileSet set;
        const std::vector<uint8_t> allocate(row.lengths.size(), 1);  // allocation asked for all
        ASSERT_TRUE(row.read_only ? set.OpenReadOnly(paths, row.lengths, nullptr, row.pad)
                                  : set.Open(paths, row.lengths, allocate, nullptr, row.pad))
            << set.LastErrorText();
        // Pads count with their full length, although nothing was allocated for them.
        EXPECT_EQ(set.AllocatedBytes(), total);
        // Holds before the first write: allocation has given the ordinary files their full size,
        // or they were prepared above. The answer depends on file lengths and not on whether real
        // data has arrived.
        EXPECT_TRUE(set.IsRangeOnDisk(0, total));
        if (!row.read_only) {
            // Peers send zeros for pad ranges, but whatever arrives there is dropped.
            ASSERT_TRUE(set.Write(0, Bytes(MakeText(total, 'A')), total)) << set.LastErrorText();
        }
        EXPECT_TRUE(set.IsRangeOnDisk(0, total));
        // Filled with a letter, so the zeros of a pad must really be put into the buffer; a Read
        // that just skipped the pad would leave z behind.
        std::string back(total, 'z');
        uint64_t length = total;
        ASSERT_TRUE(set.Read(0, reinterpret_cast<uint8_t*>(back.data()), length));
        EXPECT_EQ(length, total);
        EXPECT_EQ(back, expected);
        for (size_t i = 0; i < row.lengths.size(); ++i) {
            if (!row.pad[i]) continue;
            EXPECT_TRUE(set.IsPadFile(i));
            EXPECT_EQ(set.DiskSize(i), row.lengths[i]);
            // For a pad, reopening and stripping succeed without doing anything, so callers can
            // treat all files alike. The path keeps its extension, as the next check shows.
            EXPECT_TRUE(set.ReopenReadOnly(i));
            EXPECT_TRUE(set.StripExtension(i, ".qln!"));
            EXPECT_EQ(set.FilePath(i), paths[i]);
            EXPECT_EQ(FileExists(paths[i]), i == stale) << i;
        }
        set.Close();
        EXPECT_EQ(ReadFile(dir.File(".pad/" + std::to_string(stale) + ".qln!")), "stale pad bytes");
    }
}

TEST(FileSet, PreallocationReachesFullSizeAndKeepsData) {
    struct Row {
        const char* name;
        uint64_t length;
        size_t existing;  // bytes already in the file (0: file missing)
        bool allocate;
        bool exists_after;
    };
    const Row rows[] = {
        {"three steps", 2 * FileSet::kAllocationStep + 100, 0, true, true},
        {"existing start kept", FileSet::kAllocationStep + 10, 1000, true, true},
        {"exact step", FileSet::kAllocationStep, 0, true, true},
        {"empty file created", 0, 0, true, true},
        // No block is ever written to an empty file, so it is made at once either way.
        {"empty file without allocation", 0, 0, false, true},
        {"sparse without allocation", 12345, 0, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.File("deep/dir/f");
        const std::string head = MakeText(row.existing, 'q');
        // Writing the file also creates its folders; in rows without existing bytes the set has to
        // create deep/dir itself.
        if (row.existing > 0) dir.Write("deep/dir/f", head);
        FileSet set;
        // The event is set, so allocation may run to its end.
        ManualResetEvent run(true);
        ASSERT_TRUE(set.Open(std::vector<std::string>{path}, std::vector<uint64_t>{row.length},
                             std::vector<uint8_t>{row.allocate}, &run));
        // This holds for the sparse row too: a file without allocation counts with its full length
        // even when it does not exist yet.
        EXPECT_EQ(set.AllocatedBytes(), row.length);
        EXPECT_EQ(FileExists(path), row.exists_after);
        if (row.exists_after) {
            EXPECT_EQ(FileSize(path), row.length);
            EXPECT_EQ(set.DiskSize(0), row.length);
            EXPECT_TRUE(set.IsRangeOnDisk(0, row.length));
            // Allocation must extend the file behind its existing bytes and leave those as they
            // are. With none, both sides are empty strings.
            EXPECT_EQ(ReadFile(path).substr(0, row.existing), head);
        }
    }
}

TEST(FileSet, ResetRunEventStopsPreallocationAndOpenFails) {
    TempDir dir;
    const std::string kept = dir.Write("kept", "data");
    const std::string big = dir.File("big");
    const uint64_t length = 40 * FileSet::kAllocationStep;
    // The event is not set from the start, so allocation is told to stop before it begins.
    ManualResetEvent run(false);
    FileSet set;
    EXPECT_FALSE(set.Open(std::vector<std::string>{kept, big}, std::vector<uint64_t>{10, length},
                          std::vector<uint8_t>{1, 1}, &run));
    // A stopped allocation leaves the set closed, as any failed Open does, so a caller has to open
    // it again before use.
    EXPECT_FALSE(set.IsOpen());
    EXPECT_LT(set.AllocatedBytes(), length);
    // Depending on when the stop is noticed, the file may not exist at all; that counts as size 0.
    EXPECT_LT(FileSize(big).value_or(0), length);
    EXPECT_EQ(ReadFile(kept), "data") << "a stopped allocation never cuts existing data";
}

TEST(FileSet, ReopenReadOnlyAndWriteAgain) {
    ThreeFiles f;
    ASSERT_TRUE(f.Open());
    EXPECT_FALSE(f.set.ReopenReadOnly(0)) << "file a was never created";
    const std::string data = MakeText(15, 'k');
    ASSERT_TRUE(f.set.Write(0, Bytes(data), 15));
    ASSERT_TRUE(f.set.IsFileWritable(2));
    ASSERT_TRUE(f.set.ReopenReadOnly(2));
    EXPECT_TRUE(f.set.IsFileOpen(2));
    EXPECT_FALSE(f.set.IsFileWritable(2));
    uint8_t buffer[7];
    uint64_t length = 7;
    ASSERT_TRUE(f.set.Read(8, buffer, length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7), data.substr(8));
    // A later write to a read-only file opens it for writing again.
    ASSERT_TRUE(f.set.Write(14, Bytes("!"), 1));
    EXPECT_TRUE(f.set.IsFileWritable(2));
    // Offset 14 is byte 14 - 8 = 6 of c, its last one, so the first six bytes must survive the
    // reopening.
    EXPECT_EQ(ReadFile(f.paths[2]), data.substr(8, 6) + "!");
    // The set has files 0 to 2; an index outside them is refused.
    EXPECT_FALSE(f.set.ReopenReadOnly(7));
}

TEST(FileSet, StripExtensionRenamesAndReopens) {
    struct Row {
        const char* name;
        const char* file;
        const char* extension;
        bool make_writable;
        bool blocker;  // a non-empty folder sits where the stripped name would go
        bool expected;
        const char* final_name;
    };
    // Having nothing to strip counts as success and leaves the name alone, and so does a name that
    // would become empty. False is returned when the rename itself fails.
    const Row rows[] = {
        {"writable", "x.iso.qln!", ".qln!", true, false, true, "x.iso"},
        {"read-only", "x.iso.qln!", ".qln!", false, false, true, "x.iso"},
        {"no extension", "x.iso", ".qln!", true, false, true, "x.iso"},
        {"extension is the whole name", ".qln!", ".qln!", true, false, true, ".qln!"},
        {"rename fails", "x.iso.qln!", ".qln!", true, true, false, "x.iso.qln!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.Write(row.file, "0123");
        // rename(2) cannot put a file in the place of a folder, which makes the failure certain
        // even for root.
        if (row.blocker) dir.Write("x.iso/keep", "k");
        FileSet set;
        ASSERT_TRUE(set.Open(std::vector<std::string>{path}, std::vector<uint64_t>{4},
                             std::vector<uint8_t>{0}, nullptr));
        // A file is opened for reading at first and becomes writable with its first write, so
        // skipping this write gives the read-only case.
        if (row.make_writable) {
            ASSERT_TRUE(set.Write(0, Bytes("ab"), 2));
        }
        EXPECT_EQ(set.StripExtension(0, row.extension), row.expected);
        EXPECT_EQ(set.FilePath(0), dir.File(row.final_name));
        EXPECT_TRUE(FileExists(dir.File(row.final_name)));
        // The access mode outlasts the call, whether the file was renamed, left alone or could not
        // be renamed.
        EXPECT_EQ(set.IsFileWritable(0), row.make_writable);
        // Where the name did not change, path is still the live file and must exist.
        if (row.expected && std::string(row.file) != row.final_name) {
            EXPECT_FALSE(FileExists(path));
        }
        // The set must stay usable after success and after failure. Byte 3 becomes Z, giving
        // "ab2Z" if the first two bytes were replaced above and "012Z" if not.
        ASSERT_TRUE(set.Write(3, Bytes("Z"), 1));
        uint8_t buffer[4];
        uint64_t length = 4;
        ASSERT_TRUE(set.Read(0, buffer, length));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4),
                  row.make_writable ? "ab2Z" : "012Z");
    }
}

TEST(FileSet, OffsetsBeyondFourGiB) {
    TempDir dir;
    const uint64_t big = 5'000'000'000ull;
    const std::string first = dir.File("first");
    const std::string second = dir.File("second");
    // A file already at full size (sparse) is recognised as complete.
    ASSERT_EQ(TruncateFile(first, big), 0);
    FileSet set;
    ASSERT_TRUE(set.Open(std::vector<std::string>{first, second}, std::vector<uint64_t>{big, 10},
                         std::vector<uint8_t>{0, 0}, nullptr));
    EXPECT_EQ(set.TotalLength(), big + 10);
    EXPECT_EQ(set.FileOffset(1), big);
    // The file is one large hole, yet its range counts as on disk, because the length is what is
    // compared.
    EXPECT_TRUE(set.IsRangeOnDisk(0, big));
    EXPECT_EQ(set.AllocatedBytes(), big + 10);

    const std::string data = MakeText(20, 'm');
    // An offset cut to 32 bits would end up at 12345, near the start of the file, and the checks
    // below would miss the data.
    const uint64_t where = (4ull << 30) + 12345;
    ASSERT_TRUE(set.Write(where, Bytes(data), data.size()));
    // The first four bytes end the first file and data[4..7] start the second, which this write
    // creates.
    ASSERT_TRUE(set.Write(big - 4, Bytes(data), 8));  // across the 5 GB boundary
    std::string back(20, '\0');
    uint64_t length = 20;
    ASSERT_TRUE(set.Read(where, reinterpret_cast<uint8_t*>(back.data()), length));
    EXPECT_EQ(back, data);
    // A read that starts in a hole and runs into data.
    std::string around(5000, 'x');
    length = around.size();
    ASSERT_TRUE(set.Read(where - 4096, reinterpret_cast<uint8_t*>(around.data()), length));
    // 4096 zeros from the hole before the data, the 20 bytes themselves, then 5000 - 4096 - 20 =
    // 884 zeros behind them.
    EXPECT_EQ(around, std::string(4096, '\0') + data + std::string(5000 - 4096 - 20, '\0'));
    EXPECT_EQ(ReadFile(second), data.substr(4, 4));
    EXPECT_EQ(FileSize(first), big);
}

TEST(FileSet, RefusesBadPathsAndArguments) {
    TempDir dir;
    struct Row {
        const char* name;
        std::vector<std::string> paths;
        std::vector<uint64_t> lengths;
        std::vector<uint8_t> allocate;
        int error;
    };
    const std::string long_name(NAME_MAX + 1, 'n');
    // Grown by components of 200 characters, each short enough by itself, so the total length
    // alone is at fault.
    std::string long_path = dir.path();
    while (long_path.size() < PATH_MAX) long_path += "/" + std::string(200, 'p');
    // In the overflow row each length fits a signed 64-bit file offset, but their sum, 2^63, is
    // one more than the largest such value.
    const Row rows[] = {
        {"long component", {dir.File(long_name)}, {1}, {1}, ENAMETOOLONG},
        {"long path", {long_path}, {1}, {0}, ENAMETOOLONG},
        {"no files", {}, {}, {}, EINVAL},
        {"arrays differ", {dir.File("a")}, {1, 2}, {0}, EINVAL},
        {"folder where a file belongs", {dir.path()}, {1}, {0}, EISDIR},
        {"total overflows",
         {dir.File("a"), dir.File("b")},
         {1ull << 62, 1ull << 62},
         {0, 0},
         EFBIG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileSet set;
        EXPECT_FALSE(set.Open(row.paths, row.lengths, row.allocate, nullptr));
        EXPECT_EQ(set.LastError(), row.error);
        EXPECT_FALSE(set.LastErrorText().empty());
        // A refused Open leaves no half-filled set behind: it is closed and has no files.
        EXPECT_FALSE(set.IsOpen());
        EXPECT_EQ(set.FileCount(), 0u);
    }
    FileSet closed;
    uint8_t byte = 0;
    uint64_t length = 1;
    EXPECT_FALSE(closed.Read(0, &byte, length));
    EXPECT_EQ(closed.LastError(), EBADF);
    EXPECT_FALSE(closed.Write(0, &byte, 1));
}

// Creating a file in a folder without write permission fails with EACCES. Root ignores
// permission bits, so as root the check runs in a child process that drops to "nobody".
TEST(FileSet, ReadOnlyFolderRefusesCreation) {
    TempDir dir;
    const std::string folder = dir.File("locked");
    ASSERT_EQ(::mkdir(folder.c_str(), 0555), 0);
    // The user the child switches to must be able to pass through this directory; otherwise EACCES
    // would come from here and not from the locked folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = folder + "/f";
    // Returns 0 when every step behaved, else the number of the failed step.
    auto check = [&path]() -> int {
        FileSet set;
        // Where the error appears depends on the allocation flag. With 1, Open creates the file
        // and fails itself; with 0, Open succeeds and the first write meets the error.
        if (set.Open(std::vector<std::string>{path}, std::vector<uint64_t>{10},
                     std::vector<uint8_t>{1}, nullptr)) {
            return 1;
        }
        if (set.LastError() != EACCES) return 2;
        if (!set.Open(std::vector<std::string>{path}, std::vector<uint64_t>{10},
                      std::vector<uint8_t>{0}, nullptr)) {
            return 3;
        }
        if (set.Write(0, Bytes("x"), 1) || set.LastError() != EACCES) return 4;
        return 0;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Code 10 keeps a failed switch apart from steps 1 to 4.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        ::_exit(check());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to look at.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vlk
