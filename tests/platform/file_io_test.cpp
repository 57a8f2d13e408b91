#include "kernel/platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/platform/file_handle.h"
#include "support/temp_dir.h"

namespace vlk {
namespace {

using test::ListFolder;
using test::ReadFile;
using test::TempDir;

mode_t Permissions(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs body in a child process whose files may grow to at most limit bytes (writes beyond fail
// with EFBIG, even for root), and returns the child's exit status.
int RunWithFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // report EFBIG instead of killing the process
        const struct rlimit rl { limit, limit };
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(250);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(FileIo, WholeTransfersAtPositions) {
    TempDir dir;
    const std::string path = dir.File("data");
    FileHandle file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.IsOpen());
    constexpr uint64_t kTail = 1 << 20;
    ASSERT_EQ(WriteAll(file.Get(), "head", 4), 0);
    // Far past the end: leaves a hole between the two writes.
    ASSERT_EQ(WriteAllAt(file.Get(), "tail", 4, kTail), 0);
    ASSERT_EQ(WriteAll(file.Get(), "+", 1), 0);  // pwrite did not move the file offset
    std::string image(kTail + 4, '\0');
    image.replace(0, 5, "head+");
    image.replace(kTail, 4, "tail");
    ASSERT_EQ(ReadFile(path), image);

    struct Row {
        const char* name;
        uint64_t position;
        uint64_t length;
        uint64_t hole_probe_bytes;  // 0: always probe for a hole
    };
    const Row rows[] = {
        {"inside the data", 1, 3, 0},
        {"across the hole, probed", 3, kTail, 0},
        {"across the hole, not probed", 3, kTail, uint64_t{1} << 40},
        {"starting in the hole", 100, kTail, 0},
        {"running past the end", kTail + 2, 100, 0},
        {"at the end", kTail + 4, 10, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string buffer(row.length, '\xAA');
        const int64_t got = ReadAtPosition(file.Get(), reinterpret_cast<uint8_t*>(buffer.data()),
                                           row.length, row.position, row.hole_probe_bytes);
        const std::string want = image.substr(row.position, row.length);
        ASSERT_EQ(got, static_cast<int64_t>(want.size()));
        EXPECT_TRUE(buffer.substr(0, want.size()) == want);
    }

    // Errors come back as errno values.
    uint8_t byte = 0;
    EXPECT_EQ(WriteAll(-1, "x", 1), EBADF);
    EXPECT_EQ(WriteAllAt(-1, "x", 1, 0), EBADF);
    EXPECT_EQ(ReadAtPosition(-1, &byte, 1, 0, 0), -1);
    FileHandle full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.IsOpen());
    EXPECT_EQ(WriteAll(full.Get(), "x", 1), ENOSPC);
}

// A write cut short by the file size limit is continued, and the failure of its continuation
// is reported: the file holds exactly the bytes below the limit.
TEST(FileIo, WriteAllContinuesAfterAShortWrite) {
    TempDir dir;
    const std::string path = dir.File("limited");
    const int status = RunWithFileSizeLimit(1000, [&] {
        FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        const std::string bytes(5000, 'w');
        return WriteAll(file.Get(), bytes.data(), bytes.size());
    });
    EXPECT_EQ(status, EFBIG);
    EXPECT_EQ(ReadFile(path), std::string(1000, 'w'));
}

TEST(WriteFileAtomically, ReplacesTheFileAndKeepsItsPermissions) {
    TempDir dir;
    const std::string path = dir.File("settings.ini");
    ASSERT_TRUE(WriteFileAtomically(path, "first").ok());
    EXPECT_EQ(ReadFile(path), "first");
    EXPECT_EQ(Permissions(path), 0644u);

    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const std::string big(300000, 'b');
    const FileWriteResult result = WriteFileAtomically(path, big);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.error, 0);
    EXPECT_STREQ(result.operation, "");
    EXPECT_EQ(ReadFile(path), big);
    EXPECT_EQ(Permissions(path), 0600u);
    ASSERT_TRUE(WriteFileAtomically(path, "").ok());  // an empty file is a file too
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"settings.ini"});
}

// Every failure names its step and errno, leaves the old file as it was and removes the
// temporary file.
TEST(WriteFileAtomically, FailuresLeaveTheOldFileIntact) {
    TempDir dir;
    const std::string old_path = dir.Write("resume.dat", "old contents, 31 bytes long....");
    dir.Write("folder/inside", "x");  // a folder in the way of the rename
    struct Row {
        const char* name;
        std::string path;
        int error;
        const char* operation;
    };
    const Row rows[] = {
        {"missing folder", dir.File("missing/file"), ENOENT, "create"},
        {"a folder at the path", dir.File("folder"), EISDIR, "rename"},
        {"empty path", "", ENOENT, "create"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FileWriteResult result = WriteFileAtomically(row.path, "new");
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.error, row.error) << std::strerror(result.error);
        EXPECT_STREQ(result.operation, row.operation);
    }

    // A write that fails half-way (the file size limit stops it after 10 bytes).
    const int status = RunWithFileSizeLimit(10, [&] {
        const FileWriteResult result = WriteFileAtomically(old_path, std::string(4096, 'n'));
        return std::strcmp(result.operation, "write") == 0 ? result.error : 200;
    });
    EXPECT_EQ(status, EFBIG);

    EXPECT_EQ(ReadFile(old_path), "old contents, 31 bytes long....");
    EXPECT_EQ(ReadFile(dir.File("folder/inside")), "x");
    EXPECT_EQ(ListFolder(dir.path()), (std::vector<std::string>{"folder", "resume.dat"}));
}

}  // namespace
}  // namespace vlk
