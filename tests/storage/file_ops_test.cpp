/*
 * Checks the path and file helpers, first on plain strings and then on real files in a temporary
 * directory. The helpers report failure in different ways: CheckPathLength, TruncateFile and
 * CreateParentDirectories return 0 or an error number, RenameOver returns a bool, and FileSize and
 * GetFileTimes return an empty optional.
 */
#include "kernel/storage/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "support/temp_dir.h"

namespace vlk {
namespace {

using test::ReadFile;
using test::TempDir;

TEST(FileOps, SplitPath) {
    struct Row {
        const char* path;
        const char* directory;
        const char* stem;
        const char* extension;
    };
    // Directory, stem and extension joined again give the path. A dot splits the name if it is the
    // last one and does not start it; dots in folder names do not count.
    const Row rows[] = {
        {"/a/b/c.tar.gz", "/a/b/", "c.tar", ".gz"},
        {"name", "", "name", ""},
        {"/dir.d/file", "/dir.d/", "file", ""},
        {"/x/.hidden", "/x/", ".hidden", ""},
        {"/x/y/", "/x/y/", "", ""},
    };
    for (const Row& row : rows) {
        const PathParts parts = SplitPath(row.path);
        EXPECT_EQ(parts.directory, row.directory) << row.path;
        EXPECT_EQ(parts.stem, row.stem) << row.path;
        EXPECT_EQ(parts.extension, row.extension) << row.path;
    }
}

TEST(FileOps, CheckPathLength) {
    struct Row {
        std::string path;
        int error;
    };
    // PATH_MAX includes the terminating null, so PATH_MAX - 1 characters is the longest path
    // accepted. NAME_MAX applies to each component, here also to one that is not the last.
    const Row rows[] = {
        {"/tmp/x", 0},
        {"", ENOENT},
        {"/tmp/" + std::string(NAME_MAX, 'a'), 0},
        {"/tmp/" + std::string(NAME_MAX + 1, 'a') + "/x", ENAMETOOLONG},
        {std::string(PATH_MAX - 1, '/'), 0},
        {std::string(PATH_MAX, '/'), ENAMETOOLONG},
    };
    for (const Row& row : rows) EXPECT_EQ(CheckPathLength(row.path), row.error) << row.path.size();
}

TEST(FileOps, SizeTruncateAndDirectories) {
    TempDir dir;
    const std::string path = dir.File("one/two/file.bin");
    EXPECT_FALSE(FileExists(path));
    EXPECT_FALSE(FileSize(path).has_value());
    EXPECT_NE(TruncateFile(path, 10), 0) << "parents do not exist yet";
    ASSERT_EQ(CreateParentDirectories(path), 0);
    EXPECT_TRUE(IsDirectory(dir.File("one/two")));
    EXPECT_FALSE(FileExists(path)) << "the last component is a file name";
    EXPECT_EQ(CreateParentDirectories(path), 0) << "existing folders are fine";

    // This size does not fit in 32 bits. Truncating upwards leaves a hole, so the test needs
    // little disk space.
    ASSERT_EQ(TruncateFile(path, 6'000'000'000ull), 0);
    EXPECT_EQ(FileSize(path), 6'000'000'000ull);
    ASSERT_EQ(TruncateFile(path, 3), 0);
    EXPECT_EQ(FileSize(path), 3u);
    EXPECT_FALSE(FileSize(dir.File("one")).has_value()) << "a folder has no file size";

    dir.Write("plain", "x");
    EXPECT_EQ(CreateParentDirectories(dir.File("plain/below/f")), ENOTDIR);
}

TEST(FileOps, RenameOver) {
    TempDir dir;
    const std::string from = dir.Write("from", "new");
    const std::string to = dir.Write("to", "old");
    EXPECT_FALSE(RenameOver(dir.File("missing"), to));
    EXPECT_EQ(ReadFile(to), "old");
    ASSERT_TRUE(RenameOver(from, to));
    EXPECT_EQ(ReadFile(to), "new");
    EXPECT_FALSE(FileExists(from));
}

TEST(FileOps, FileTimesAreLocal) {
    TempDir dir;
    const std::string path = dir.Write("f", "x");
    const time_t when = 1'600'000'000;
    // Access time comes first, then modification time; 100 seconds apart, a mix-up would show.
    const struct timespec times[2] = {{when - 100, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct tm local {};
    ASSERT_NE(localtime_r(&when, &local), nullptr);
    const auto result = GetFileTimes(path);
    ASSERT_TRUE(result.has_value());
    // The zone's offset is added to the UTC value: two hours east of UTC the result is 1600007200.
    EXPECT_EQ(result->last_write, when + local.tm_gmtoff);
    EXPECT_FALSE(GetFileTimes(dir.File("missing")).has_value());
}

TEST(FileOps, SystemErrorText) {
    EXPECT_EQ(SystemErrorText(0), "");
    EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace vlk
