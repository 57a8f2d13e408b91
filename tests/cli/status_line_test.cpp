// The status line of pellago download fitted to the terminal's width.

#include "cli/status_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace pellago {
namespace {

// A download line as pellago builds it: 115 characters in full.
const std::vector<StatusField> kDownload = {
    {"downloading  45.1%", " 45.1%", 0},
    {"512.0 MiB of 1023.9 MiB", "", 4},
    {"down 1023.9 KiB/s", "", 1},
    {"up 1023.9 KiB/s", "", 6},
    {"peers 12", "", 3},
    {"left 1:00:00", "1:00:00", 2},
    {"trackers 0/1", "", 5},
};

TEST(StatusLineTest, FitsTheWidthDroppingTheLeastImportantFirst) {
    struct Case {
        size_t width;
        const char* line;
    } cases[] = {
        {200,
         "downloading  45.1%  512.0 MiB of 1023.9 MiB  down 1023.9 KiB/s  up 1023.9 KiB/s  "
         "peers 12  left 1:00:00  trackers 0/1"},
        {118,
         "downloading  45.1%  512.0 MiB of 1023.9 MiB  down 1023.9 KiB/s  up 1023.9 KiB/s  "
         "peers 12  left 1:00:00  trackers 0/1"},
        // One column short (the last one stays free): the upload rate goes first.
        {117,
         "downloading  45.1%  512.0 MiB of 1023.9 MiB  down 1023.9 KiB/s  peers 12  "
         "left 1:00:00  trackers 0/1"},
        {100,
         "downloading  45.1%  512.0 MiB of 1023.9 MiB  down 1023.9 KiB/s  peers 12  "
         "left 1:00:00"},
        {80, "downloading  45.1%  down 1023.9 KiB/s  peers 12  left 1:00:00"},
        {61, "downloading  45.1%  down 1023.9 KiB/s  left 1:00:00"},
        {51, "downloading  45.1%  down 1023.9 KiB/s  1:00:00"},
        {46, "downloading  45.1%  down 1023.9 KiB/s"},
        {37, "downloading  45.1%"},
        // The field that always stays takes its short form, then is cut.
        {18, " 45.1%"},
        {5, " 45."},
        {1, " "},
        {0, " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const std::string line = FitStatus(kDownload, c.width);
        EXPECT_EQ(line, c.line);
        EXPECT_LT(line.size(), std::max<size_t>(c.width, 2));
    }
    EXPECT_EQ(JoinStatus(kDownload), FitStatus(kDownload, 1000));
    // An empty field (no trackers) leaves no gap.
    EXPECT_EQ(JoinStatus({{"seeding", "", 0}, {"", "", 5}, {"peers 1", "", 3}}),
              "seeding  peers 1");
}

TEST(StatusLineTest, WidthComesFromTheTerminalElseColumnsElse80) {
    // Not a terminal (a pipe's end would be too; /dev/null is none): $COLUMNS, else 80.
    const int fd = 0;
    struct Case {
        const char* columns;
        size_t width;
    } cases[] = {{"132", 132}, {"0", 80}, {"wide", 80}, {"-5", 80}, {nullptr, 80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns ? c.columns : "unset");
        if (c.columns) {
            ::setenv("COLUMNS", c.columns, 1);
        } else {
            ::unsetenv("COLUMNS");
        }
        if (::isatty(fd)) GTEST_SKIP() << "standard input is a terminal";
        EXPECT_EQ(TerminalWidth(fd), c.width);
    }
    ::unsetenv("COLUMNS");
}

}  // namespace
}  // namespace pellago
