#pragma once
// LogFile: the plain-text diagnostic log of one owner (the context, or one download task).
//
// The file is <folder><name>.log, where folder is $VELKOR_LOG_DIR when set, else "Log/" in the
// install folder (platform/install_folder.h, the folder the wrapper writes the kernel into),
// created when missing; a folder that cannot be created leaves the log
// closed and every message dropped. So does a path longer than kMaxPathBytes - 1 bytes: hosts
// copy the path into a buffer of that size (VLK_MAX_LOG_PATH). Each message is one line:
//
//   <level> TAB <17-digit local timestamp> TAB <message> '<' LF
//
// Levels: 0 failure ending an operation, 1 listening and port mapping, 2 refused or closed
// connections, 3 routine events. Nothing filters by level.
//
// Write translates the English format through the LanguageTable and formats the arguments into
// at most 1023 bytes. A translation comes from a file, so it is used as the format only when
// it has the same sequence of conversions as the English text; otherwise the English text is
// used. Line ends inside a message become blanks and trailing ones are dropped, so one message
// is always one line. The first write after opening empties a non-empty file, and a file that
// has reached 64 KiB is emptied before the next line. Every line is written with one call
// (no buffering in the process), so it is on disk when Write returns.

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vlk {

class LogFile {
public:
    static constexpr uint64_t kCutBytes = 65536;
    static constexpr size_t kMessageBytes = 1024;  // format buffer, including the terminator
    // The longest full path of an open log, including the terminator.
    static constexpr size_t kMaxPathBytes = 1024;

    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Keeps the file title of name (folder and extension removed) and the delete flag.
    void SetName(std::string_view name, bool delete_on_close);
    // Creates the folder and the file, replacing a file of that name. True at once when
    // already open; false (log stays closed) when the folder or file cannot be created or the
    // path would not fit kMaxPathBytes.
    bool Open();
    // Translates, formats and writes one line. False when the log is not open.
    bool Write(int level, const char* english_format, ...) __attribute__((format(printf, 3, 4)));
    bool WriteV(int level, const char* english_format, va_list arguments)
        __attribute__((format(printf, 3, 0)));
    // Closes the file, deleting it when the delete flag was set.
    void Close();

    bool IsOpen() const;
    // The full path once opened (empty before).
    std::string Path() const;
    std::string Name() const;

    // The folder logs go to, ending in '/'; empty when it cannot be determined.
    static std::string LogDirectory();

    // The line Write would write for this message: translated, formatted, one line.
    static std::string FormatLine(int level, const char* english_format, va_list arguments)
        __attribute__((format(printf, 2, 0)));

private:
    mutable std::mutex mutex_;
    std::string name_;
    std::string path_;
    bool delete_on_close_ = false;
    bool first_write_ = true;
    int fd_ = -1;
};

// The process-wide log, for failures that belong to no download task (an export that caught an
// exception). The context's log takes this role while the context is open; without it, or while
// it is closed, the lines go to stderr in the same line format. SetProcessLog(nullptr) waits for
// writes in progress, so the log may go away once it returns.
void SetProcessLog(LogFile* log);
// Writes one line to the process log, or to stderr. Never throws.
void WriteProcessLog(int level, const char* english_format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// True when format and candidate consume the same arguments in the same order: the same
// sequence of conversions (length modifier and conversion letter, '*' width or precision),
// ignoring flags, widths and precisions written as digits. Positional ("%1$s"), "%n" and
// malformed conversions make it false.
bool SameConversions(const char* format, const char* candidate);

}  // namespace vlk
