/*
 * Checks path titles, size-limited file reading and folder creation, the last two against a
 * temporary folder.
 */
#include "kernel/platform/file_util.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace vlk {
namespace {

TEST(FileTitle, DropsFolderAndLastExtension) {
    struct Row {
        const char* path;
        const char* title;
    };
    // Only the last dot after the last slash counts: "c.tar.gz" loses ".gz", and the dot in
    // "dir.d" is ignored. A leading dot starts no extension.
    const Row rows[] = {{"a/b/c.log", "c"},     {"c.tar.gz", "c.tar"},  {"/x/y", "y"},
                        {".hidden", ".hidden"}, {"dir.d/file", "file"}, {"", ""}};
    for (const Row& row : rows) EXPECT_EQ(FileTitle(row.path), row.title) << row.path;
}

TEST(ReadWholeFile, ReadsUpToTheLimitAndReportsErrors) {
    test::TempDir dir;
    const std::string path = dir.Write("f", std::string(100, 'x'));
    // The limit is inclusive: 100 bytes pass at 100 and fail at 99.
    EXPECT_EQ(ReadWholeFile(path, 100).bytes.size(), 100u);
    EXPECT_TRUE(ReadWholeFile(path, 99).too_large);
    EXPECT_EQ(ReadWholeFile(dir.File("missing"), 100).error, ENOENT);
    EXPECT_EQ(ReadWholeFile(dir.path(), 100).error, EISDIR);
}

TEST(MakeDirectories, CreatesParentsAndAcceptsExisting) {
    test::TempDir dir;
    const std::string deep = dir.File("a/b/c");
    EXPECT_EQ(MakeDirectories(deep), 0);
    // Folders that already exist count as success.
    EXPECT_EQ(MakeDirectories(deep), 0);
    const std::string file = dir.Write("plain", "x");
    EXPECT_EQ(MakeDirectories(file + "/sub"), ENOTDIR);
}

}  // namespace
}  // namespace vlk
