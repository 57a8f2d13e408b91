/*
 * Turns diagnostic messages into single lines appended to a log file, with stderr as the fallback
 * for process-wide failures. A message goes from Write or WriteProcessLog into WriteV, which has
 * FormatLine translate and format it and then appends the result under the log's mutex. Open must
 * succeed first, otherwise WriteV refuses and returns false. The descriptor, path and first-write
 * flag are shared by all callers and change only under that mutex. The process log has its own
 * mutex, taken before the log's.
 */
#include "kernel/config/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "kernel/config/language_table.h"
#include "kernel/platform/clock.h"
#include "kernel/platform/file_io.h"
#include "kernel/platform/file_util.h"
#include "kernel/platform/install_folder.h"

namespace vlk {

namespace {

// The argument-consuming shape of every conversion in a format, e.g. "%-5s:%ld%%" -> "s;l d;".
// nullopt for formats we refuse to use.
std::optional<std::string> ConversionSignature(const char* format) {
    // Holds one group per conversion: "%s:%ld" gives "s;ld;" and "%*d" gives "*d;". The ';' keeps
    // neighbouring groups apart.
    std::string signature;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) ++p;  // flags
        if (*p == '*') {
            signature += '*';
            ++p;
        }
        while (*p >= '0' && *p <= '9') ++p;
        // The digits just skipped in "%1$s" were an argument number, not a width; such formats
        // pick arguments out of order, which this signature cannot express.
        if (*p == '$') return std::nullopt;  // positional arguments
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                signature += '*';
                ++p;
            }
            while (*p >= '0' && *p <= '9') ++p;
        }
        while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) signature += *p++;
        // strchr also matches the terminating zero, so a format that ends in the middle of a
        // conversion needs the separate end test. 'n' is absent from the list because it writes
        // through its argument.
        if (*p == '\0' || std::strchr("diouxXeEfFgGaAcsp", *p) == nullptr) return std::nullopt;
        // d and i read the same argument; so do the unsigned and the floating forms.
        char kind = *p;
        if (kind == 'i') kind = 'd';
        // Folding lets a translation show a number differently: "%x" and "%u" both become "u;".
        // The length stays in the signature, so "%lu" still differs from "%u".
        if (std::strchr("ouxX", kind) != nullptr) kind = 'u';
        if (std::strchr("eEfFgGaA", kind) != nullptr) kind = 'f';
        signature += kind;
        signature += ';';
    }
    return signature;
}

}  // namespace

bool SameConversions(const char* format, const char* candidate) {
    const std::optional<std::string> a = ConversionSignature(format);
    const std::optional<std::string> b = ConversionSignature(candidate);
    // Two refused formats must not count as equal, and comparing the optionals directly would make
    // two empty ones match.
    return a && b && *a == *b;
}

LogFile::~LogFile() {
    Close();
}

void LogFile::SetName(std::string_view name, bool delete_on_close) {
    // Renaming an open log leaves its current file alone; the name is read at the next Open, while
    // the delete flag is read by Close.
    std::lock_guard<std::mutex> hold(mutex_);
    name_ = FileTitle(name);
    delete_on_close_ = delete_on_close;
}

std::string LogFile::LogDirectory() {
    const char* overridden = std::getenv("VELKOR_LOG_DIR");
    // A variable that is set but empty counts as unset.
    if (overridden != nullptr && overridden[0] != '\0') {
        std::string folder(overridden);
        if (folder.back() != kPathSeparator) folder += kPathSeparator;
        return folder;
    }
    // Not beside the host's executable: once installed, that folder is not the user's to write.
    const std::string install_folder = InstallFolder();
    // The empty result makes Open fail instead of creating a log in the current directory.
    return install_folder.empty() ? std::string() : install_folder + "/Log/";
}

bool LogFile::Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fd_ >= 0) return true;
    const std::string folder = LogDirectory();
    if (folder.empty() || MakeDirectories(folder) != 0) return false;
    // The timestamp title is not stored in name_, so an unnamed log gets a fresh title each time
    // it is opened.
    const std::string title = name_.empty() ? LocalTimestamp17() : name_;
    const std::string path = folder + title + ".log";
    // 1023 bytes pass and 1024 are refused, which leaves room for the terminator.
    if (path.size() >= kMaxPathBytes) return false;
    // O_APPEND: two logs of the same name in one process never overwrite each other's lines.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    fd_ = fd;
    path_ = path;
    first_write_ = true;
    return true;
}

bool LogFile::Write(int level, const char* english_format, ...) {
    va_list arguments;
    va_start(arguments, english_format);
    const bool written = WriteV(level, english_format, arguments);
    va_end(arguments);
    return written;
}

std::string LogFile::FormatLine(int level, const char* english_format, va_list arguments) {
    const std::string translated = LanguageTable::Instance().Translate(english_format);
    // format may point into translated, so that string has to outlive the vsnprintf call.
    const char* format =
        SameConversions(english_format, translated.c_str()) ? translated.c_str() : english_format;
    char buffer[kMessageBytes];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    // vsnprintf returns the length it wanted, not what it stored: a 2000-byte message gives n =
    // 2000 but leaves 1023 bytes in the buffer, so the stored text is measured. A negative n gives
    // an empty message.
    std::string message(buffer, n < 0 ? 0 : std::strlen(buffer));
    // Trailing line ends go first; the loop below would otherwise turn them into trailing blanks.
    // "a\r\nb\n" ends up as "a", two blanks, "b".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    for (char& c : message) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return std::to_string(level) + '\t' + LocalTimestamp17() + '\t' + message + "<\n";
}

bool LogFile::WriteV(int level, const char* english_format, va_list arguments) {
    if (english_format == nullptr) return false;
    {
        // A closed log is refused before the arguments are read. The lock is then dropped, so
        // translating and formatting do not hold up other threads.
        std::lock_guard<std::mutex> hold(mutex_);
        if (fd_ < 0) return false;
    }
    const std::string line = FormatLine(level, english_format, arguments);

    std::lock_guard<std::mutex> hold(mutex_);
    if (fd_ < 0) return false;  // closed while formatting
    struct stat st {};
    const bool have_size = ::fstat(fd_, &st) == 0;
    // The size is checked before appending, so the file can pass the limit by one line: at 65500
    // bytes it still takes a line of 100, and the next write empties it. A non-empty file at the
    // first write means something else wrote to it after Open truncated it.
    if (have_size &&
        ((first_write_ && st.st_size > 0) || static_cast<uint64_t>(st.st_size) >= kCutBytes)) {
        if (::ftruncate(fd_, 0) != 0) return true;  // the line is discarded
    }
    // Reached only when no cut was needed or the cut worked; after a failed cut the flag stays set
    // and the next write tries again.
    first_write_ = false;
    // A failed write discards the line; the message still counts as taken.
    WriteAll(fd_, line.data(), line.size());
    return true;
}

void LogFile::Close() {
    std::lock_guard<std::mutex> hold(mutex_);
    // A repeated Close, such as the destructor's, stops here and cannot delete a file created
    // later under the same path.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    if (delete_on_close_) ::unlink(path_.c_str());
}

bool LogFile::IsOpen() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return fd_ >= 0;
}

std::string LogFile::Path() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return path_;
}

std::string LogFile::Name() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return name_;
}

namespace {

// The registered log is borrowed, never deleted here; the mutex guards the pointer and its use.
struct ProcessLog {
    std::mutex mutex;
    LogFile* log = nullptr;
};

ProcessLog& TheProcessLog() {
    static ProcessLog instance;
    return instance;
}

}  // namespace

void SetProcessLog(LogFile* log) {
    ProcessLog& process = TheProcessLog();
    // WriteProcessLog keeps this mutex for its whole write, so once it is acquired here no thread
    // is still using the previous log.
    std::lock_guard<std::mutex> hold(process.mutex);
    process.log = log;
}

void WriteProcessLog(int level, const char* english_format, ...) noexcept {
    if (english_format == nullptr) return;
    // An exception leaving a noexcept function would terminate the process.
    try {
        ProcessLog& process = TheProcessLog();
        std::lock_guard<std::mutex> hold(process.mutex);
        va_list arguments;
        va_start(arguments, english_format);
        if (process.log != nullptr && process.log->WriteV(level, english_format, arguments)) {
            va_end(arguments);
            return;
        }
        // A va_list handed to another function cannot be reused, so it is ended before being
        // started again for stderr.
        va_end(arguments);
        // WriteV consumed nothing when it refused (log closed); start the arguments again.
        va_start(arguments, english_format);
        const std::string line = LogFile::FormatLine(level, english_format, arguments);
        va_end(arguments);
        WriteAll(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
        // A line that cannot be formatted (no memory) is lost; the caller goes on.
    }
}

}  // namespace vlk
