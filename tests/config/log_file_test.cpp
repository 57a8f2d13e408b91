/*
 * Checks the log file from its name and folder to the bytes of each line, and the fallback to
 * stderr for lines without an open log. A log is named with SetName, opened, written to and then
 * read back from disk while still open, so a line has to reach the file before Write returns. The
 * folder comes from environment variables, and translations come from a process-wide language
 * table; both outlive a single log, so the tests put them back.
 */
#include "kernel/config/log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "kernel/config/language_table.h"
#include "tests/support/temp_dir.h"

namespace vlk {
namespace {

using test::ReadFile;
using test::TempDir;

// Points the log folder into a temporary folder for the test's lifetime.
class LogFileTest : public ::testing::Test {
protected:
    // Only the variable is set. The folder does not exist yet, so a test that opens a log also
    // covers its creation.
    void SetUp() override { setenv("VELKOR_LOG_DIR", folder().c_str(), 1); }
    // The language table is shared by the whole process, so a file set by one test would go on
    // translating the log lines of later ones if it stayed in place.
    void TearDown() override {
        unsetenv("VELKOR_LOG_DIR");
        LanguageTable::Instance().Clear();
    }
    std::string folder() const { return dir_.File("Log"); }
    size_t FileCount() const {
        // Iterating over a missing folder throws, so one that was never created counts as empty.
        if (!std::filesystem::exists(folder())) return 0;
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder())) ++n;
        return n;
    }
    TempDir dir_;
};

TEST_F(LogFileTest, LineFormat) {
    LogFile log;
    log.SetName("Context", false);
    ASSERT_TRUE(log.Open());
    EXPECT_EQ(log.Path(), folder() + "/Context.log");
    EXPECT_TRUE(log.Write(3, "Accept: %s:%ld", "10.0.0.2", 6881L));
    EXPECT_TRUE(log.Write(0, "Failed to create context thread!\n"));  // trailing LF dropped
    EXPECT_TRUE(log.Write(2, "two\nlines\r\n\n"));                    // inner LF becomes a blank
    const std::string text = ReadFile(log.Path());
    // A line is the level, a tab, 17 digits, a tab, the message and '<' before the LF. regex_match
    // has to cover the whole text, so an extra or split line fails too.
    const std::regex expected(
        "3\t[0-9]{17}\tAccept: 10\\.0\\.0\\.2:6881<\n"
        "0\t[0-9]{17}\tFailed to create context thread!<\n"
        "2\t[0-9]{17}\ttwo lines<\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogFileTest, NothingHappensWithoutAnOpenLog) {
    LogFile log;
    log.SetName("Task", false);
    EXPECT_FALSE(log.Write(3, "Released..."));
    EXPECT_EQ(FileCount(), 0u);
    EXPECT_EQ(log.Path(), "");

    // A log folder that cannot be created (a file is in the way) leaves the log closed.
    dir_.Write("Log", "not a folder");
    EXPECT_FALSE(log.Open());
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(log.Write(3, "Released..."));
    EXPECT_EQ(ReadFile(folder()), "not a folder");
}

TEST_F(LogFileTest, NamesAndReplacing) {
    struct Row {
        const char* name;
        const char* file;
    };
    // The folders and the last extension go: My.Task.torrent loses .torrent but keeps the dot
    // inside My.Task.
    const Row rows[] = {
        {"/some/folder/My.Task.torrent", "My.Task"},
        {"relative/dir/ABCDEF.log", "ABCDEF"},
        {"Context", "Context"},
    };
    for (const Row& row : rows) {
        LogFile log;
        log.SetName(row.name, false);
        EXPECT_EQ(log.Name(), row.file);
        ASSERT_TRUE(log.Open()) << row.name;
        EXPECT_EQ(log.Path(), folder() + "/" + row.file + ".log");
    }

    LogFile unnamed;
    ASSERT_TRUE(unnamed.Open());
    EXPECT_TRUE(std::regex_match(unnamed.Path(), std::regex(".*/Log/[0-9]{17}\\.log")))
        << unnamed.Path();

    // An existing log of the same name is replaced, not continued.
    dir_.Write("Log/Old.log", "yesterday's lines\n");
    LogFile log;
    log.SetName("Old", true);
    ASSERT_TRUE(log.Open());
    ASSERT_TRUE(log.Write(3, "Released..."));
    EXPECT_EQ(ReadFile(log.Path()).find("yesterday"), std::string::npos);
    const std::string path = log.Path();
    log.Close();
    EXPECT_FALSE(std::filesystem::exists(path));  // delete_on_close
    EXPECT_FALSE(log.Write(3, "Released..."));
}

// Without VELKOR_LOG_DIR the logs go to Log/ in the install folder, which the wrapper computes
// by the same rule (never beside the host's program, which an installed host cannot write).
TEST(LogFolder, DefaultIsTheInstallFoldersLog) {
    TempDir dir;
    struct Row {
        const char* log_dir;
        const char* pellago_home;
        const char* xdg_data_home;
        const char* home;
        std::string expected;
    };
    // The first usable variable wins, in the order of the columns. PELLAGO_HOME gets Log/ without
    // a doubled slash, while the two after it get Pellago/Log/, for HOME below .local/share. An
    // empty VELKOR_LOG_DIR counts as unset, a relative XDG_DATA_HOME is passed over, and with
    // nothing set the result is empty.
    const Row rows[] = {
        {"/logs/here", "/p", "/x", "/h", "/logs/here/"},
        {"", "/p/", "/x", "/h", "/p/Log/"},
        {nullptr, nullptr, "/x", "/h", "/x/Pellago/Log/"},
        {nullptr, nullptr, "relative", "/h", "/h/.local/share/Pellago/Log/"},
        {nullptr, nullptr, nullptr, nullptr, ""},
    };
    // The order has to match that of values in the loop below, since one index walks both.
    const char* names[] = {"VELKOR_LOG_DIR", "PELLAGO_HOME", "XDG_DATA_HOME", "HOME"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        // The text is copied because getenv's pointer may not survive the setenv calls below.
        // nullopt keeps an unset variable apart from an empty one, so each can be restored as it
        // was.
        saved.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    const auto set = [](const char* name, const char* value) {
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        const char* values[] = {row.log_dir, row.pellago_home, row.xdg_data_home, row.home};
        for (size_t i = 0; i < std::size(names); ++i) set(names[i], values[i]);
        EXPECT_EQ(LogFile::LogDirectory(), row.expected);
    }

    // And the log is written there.
    for (size_t i = 0; i < std::size(names); ++i) unsetenv(names[i]);
    setenv("PELLAGO_HOME", dir.File("home").c_str(), 1);
    {
        LogFile log;
        log.SetName("Context", false);
        // Neither home nor home/Log exists yet, so Open has to create both levels.
        ASSERT_TRUE(log.Open());
        EXPECT_EQ(log.Path(), dir.File("home/Log/Context.log"));
    }
    for (size_t i = 0; i < std::size(names); ++i)
        set(names[i], saved[i] ? saved[i]->c_str() : nullptr);
}

// Hosts copy the log path into a buffer of kMaxPathBytes (VLK_MAX_LOG_PATH): a log whose path
// would not fit, terminator included, is not opened.
TEST_F(LogFileTest, PathsLongerThanTheBoundAreRefused) {
    // A deep log folder (each name well below the file system's limit of 255 bytes).
    std::string folder = dir_.path();
    while (folder.size() < 900) folder += "/" + std::string(100, 'f');
    folder += "/";
    setenv("VELKOR_LOG_DIR", folder.c_str(), 1);
    // A path is folder, title and ".log", so this title makes it kMaxPathBytes - 1 bytes long and
    // leaves one byte for the terminator; one more letter uses that up. The subtraction is
    // unsigned, so the folder has to stay shorter than the bound.
    const size_t fitting_title = LogFile::kMaxPathBytes - 1 - folder.size() - 4;  // ".log"
    struct Row {
        size_t title_length;
        bool opens;
    };
    const Row rows[] = {{fitting_title, true}, {fitting_title + 1, false}};
    for (const Row& row : rows) {
        LogFile log;
        log.SetName(std::string(row.title_length, 't'), false);
        EXPECT_EQ(row.opens, log.Open()) << row.title_length;
        EXPECT_EQ(row.opens, log.IsOpen());
        EXPECT_EQ(row.opens ? LogFile::kMaxPathBytes - 1 : 0, log.Path().size());
        // A refused log must not leave an empty file behind.
        EXPECT_EQ(row.opens,
                  std::filesystem::exists(folder + std::string(row.title_length, 't') + ".log"));
    }
}

// Failures without a task of their own go to the process log while one is open, else to stderr,
// in the log's line format.
TEST_F(LogFileTest, ProcessLogLinesGoToTheRegisteredLogOrStderr) {
    LogFile context;
    context.SetName("Context", false);
    struct Row {
        const char* when;
        bool registered;
        bool open;
        bool to_log;
    };
    // A closed log counts as none even while it is registered, so the third row expects stderr.
    const Row rows[] = {
        {"no process log", false, false, false},
        {"process log open", true, true, true},
        {"process log closed", true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.when);
        if (row.open) {
            ASSERT_TRUE(context.Open());
        } else {
            context.Close();
        }
        SetProcessLog(row.registered ? &context : nullptr);
        const std::string before = row.open ? ReadFile(context.Path()) : std::string();
        testing::internal::CaptureStderr();
        WriteProcessLog(0, "%s caught %s: %s", row.when, "std::bad_alloc", "no memory");
        const std::string err = testing::internal::GetCapturedStderr();
        // context is local to this test, so it is unregistered in every round and no later process
        // log line can reach it after it is gone.
        SetProcessLog(nullptr);
        const std::string logged =
            row.open ? ReadFile(context.Path()).substr(before.size()) : std::string();
        const std::string expected = std::string(row.when) + " caught std::bad_alloc: no memory";
        const std::regex line("0\t[0-9]{17}\t" + expected + "<\n");
        EXPECT_TRUE(std::regex_match(row.to_log ? logged : err, line)) << logged << err;
        EXPECT_EQ("", row.to_log ? err : logged);
    }
}

TEST_F(LogFileTest, FileIsEmptiedAt64KiB) {
    LogFile log;
    log.SetName("Big", false);
    ASSERT_TRUE(log.Open());
    const std::string filler(900, 'x');
    uint64_t size = 0;
    // A line is 2 + 18 + 900 + 2 = 922 bytes, so with a limit of 65536 the loop ends after 72
    // lines, at 66384 bytes. The write that passes the limit still appends; the next one empties
    // the file first.
    while (size < LogFile::kCutBytes) {
        ASSERT_TRUE(log.Write(3, "%s", filler.c_str()));
        size = std::filesystem::file_size(log.Path());
    }
    ASSERT_TRUE(log.Write(1, "first after the cut"));
    const std::string text = ReadFile(log.Path());
    EXPECT_TRUE(std::regex_match(text, std::regex("1\t[0-9]{17}\tfirst after the cut<\n"))) << text;

    // Messages longer than the buffer are cut, still as one line.
    ASSERT_TRUE(log.Write(3, "%s", std::string(5000, 'y').c_str()));
    const std::string after = ReadFile(log.Path());
    // The line before holds no 'y', so the first one found is where the cut message begins. Its
    // length is one less than the buffer, which also holds the terminator.
    const size_t start = after.find('y');
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(after.size() - start, LogFile::kMessageBytes - 1 + 2);  // text + "<\n"
}

TEST_F(LogFileTest, TranslationIsUsedOnlyWithTheSamePlaceholders) {
    const std::string path = dir_.Write("fr.lng",
                                        "[Velkor strings]\n"
                                        "Accept: %s:%ld=Accepte : %s port %ld\n"
                                        "Peer is closed: %s:%ld=Ferme : %ld %s\n"
                                        "Try connecting: %s:%ld=Essai %s:%ld%n\n"
                                        "Connection is closed: %s:%ld=Ferme %s\n"
                                        "Released...=Libere %s\n");
    ASSERT_TRUE(LanguageTable::Instance().SetFile(path.c_str()));
    LogFile log;
    log.SetName("Fr", false);
    ASSERT_TRUE(log.Open());
    ASSERT_TRUE(log.Write(3, "Accept: %s:%ld", "1.2.3.4", 80L));
    ASSERT_TRUE(log.Write(2, "Peer is closed: %s:%ld", "1.2.3.4", 80L));
    ASSERT_TRUE(log.Write(3, "Try connecting: %s:%ld", "1.2.3.4", 80L));
    ASSERT_TRUE(log.Write(2, "Connection is closed: %s:%ld", "1.2.3.4", 80L));
    ASSERT_TRUE(log.Write(3, "Released..."));
    const std::string text = ReadFile(log.Path());
    // Only Accept appears in translation. "%ld %s" would read the string as a number, %n would
    // write through an argument that was not passed, and "Libere %s" would read one that is not
    // there. "Ferme %s" would drop the port, so it is turned down as well.
    const std::regex expected(
        "3\t[0-9]{17}\tAccepte : 1\\.2\\.3\\.4 port 80<\n"
        "2\t[0-9]{17}\tPeer is closed: 1\\.2\\.3\\.4:80<\n"
        "3\t[0-9]{17}\tTry connecting: 1\\.2\\.3\\.4:80<\n"
        "2\t[0-9]{17}\tConnection is closed: 1\\.2\\.3\\.4:80<\n"
        "3\t[0-9]{17}\tReleased\\.\\.\\.<\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogFileTest, ConcurrentWritersKeepLinesWhole) {
    LogFile log;
    log.SetName("Threads", false);
    ASSERT_TRUE(log.Open());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&log, t] {
            // The result is not checked here, as a failed write shows up as a missing line in the
            // count. A line takes at most 38 bytes, so all 400 need no more than 15200 and stay
            // well below 64 KiB, where emptying the file would lose lines.
            for (int i = 0; i < 100; ++i) log.Write(3, "writer %d line %d", t, i);
        });
    }
    for (std::thread& writer : writers) writer.join();
    const std::string text = ReadFile(log.Path());
    const std::regex line("3\t[0-9]{17}\twriter [0-3] line [0-9]{1,2}<");
    size_t lines = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // The LF is left out of the piece that is matched, so the pattern ends at '<'. A last line
        // without an LF stops the test.
        const size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(text.substr(pos, end - pos), line));
        ++lines;
        pos = end + 1;
    }
    EXPECT_EQ(lines, 400u);
}

TEST(SameConversions, ComparesWhatTheArgumentsFeed) {
    struct Row {
        const char* english;
        const char* candidate;
        bool same;
    };
    // What has to agree is the list of arguments read, in order and with their length modifiers.
    // %i and %d both read an int, so they count as equal, and the text between the placeholders is
    // free.
    const Row rows[] = {
        {"Accept: %s:%ld", "Angenommen %s auf %ld", true},
        {"Accept: %s:%ld", "%-20s %5ld %%", true},  // flags, widths, %% are free
        {"%i -> %i", "%d => %d", true},
        {"%s:%ld", "%ld:%s", false},      // order swapped
        {"%s:%ld", "%s:%d", false},       // length modifier lost
        {"%s:%ld", "%s", false},          // one missing
        {"%s:%ld", "%s:%ld %s", false},   // one extra
        {"%s:%ld", "%2$ld %1$s", false},  // positional
        {"%s:%ld", "%s:%ld%n", false},
        {"%s", "%*s", false},  // '*' takes an argument
        {"%s", "broken %", false},
        {"no placeholders", "keine", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SameConversions(row.english, row.candidate), row.same)
            << row.english << " | " << row.candidate;
    }
}

}  // namespace
}  // namespace vlk
