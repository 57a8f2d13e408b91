/*
 * Checks the message for a failed file operation and the number-and-text form it ends in. The
 * expected strings hold Linux errno numbers and the C library's English wording, so they depend on
 * both.
 */
#include "kernel/platform/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vlk {
namespace {

// The texts storage and the torrent maker log today for a failed file operation; the formatter
// must give exactly these.
TEST(FormatStorageError, NamesTheOperationTheFileAndTheErrno) {
    struct Row {
        const char* operation;
        const char* path;
        int error;
        const char* text;
    };
    // The operation follows "Cannot" unchanged, so it must be a phrase that reads on into the
    // quoted path. Quotes inside a path are not escaped, and an empty path still gets its pair of
    // quotes.
    const Row rows[] = {
        {"open", "/data/a.bin", ENOENT, "Cannot open \"/data/a.bin\": 2:No such file or directory"},
        {"create the folders of", "/f/sub/b.bin", ENOTDIR,
         "Cannot create the folders of \"/f/sub/b.bin\": 20:Not a directory"},
        {"pre-allocate", "big.bin", ENOSPC,
         "Cannot pre-allocate \"big.bin\": 28:No space left on device"},
        {"open for writing", "/ro/c", EACCES,
         "Cannot open for writing \"/ro/c\": 13:Permission denied"},
        {"check path of", "", ENAMETOOLONG, "Cannot check path of \"\": 36:File name too long"},
        {"read", "a \"quoted\" name", EIO,
         "Cannot read \"a \"quoted\" name\": 5:Input/output error"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.text, FormatStorageError(row.operation, row.path, row.error));
    }
}

TEST(ErrorWithCode, JoinsTheNumberAndTheText) {
    EXPECT_EQ("2:No such file or directory", ErrorWithCode(ENOENT, ErrorText(ENOENT)));
    EXPECT_EQ("-1:", ErrorWithCode(-1, ""));
}

}  // namespace
}  // namespace vlk
