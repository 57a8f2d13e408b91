#pragma once
// LanguageTable: the process-wide translation of log messages.
//
// The key is the English message text itself, placeholders included; the value is the text
// to log instead, read from section "Velkor strings" of an INI language file:
//
//   [Velkor strings]
//   Accept: %s:%ld=Angenommen: %s:%ld
//
// Until SetFile is called (or after Clear) every text translates to itself. Once a file is set,
// a key that is absent, or a file that does not exist, also yields the English text; a key
// whose value is empty yields an empty text. Values are limited to 1023 bytes. A value wrapped
// in double quotes loses the quotes, so a translation can keep leading or trailing blanks.
//
// The file is parsed once and parsed again only when its size, time or identity changes, so a
// lookup per log line costs one stat. All members are safe to call from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vlk {

class LanguageTable {
public:
    // Longest path accepted by SetFile.
    static constexpr size_t kMaxPathBytes = 4095;
    // Longest translation returned; longer values are cut.
    static constexpr size_t kMaxValueBytes = 1023;
    static constexpr const char kSection[] = "Velkor strings";

    // The one table of the process, used by every LogFile.
    static LanguageTable& Instance();

    LanguageTable() = default;
    LanguageTable(const LanguageTable&) = delete;
    LanguageTable& operator=(const LanguageTable&) = delete;

    // Copies path and makes the table active. A null path, or one longer than kMaxPathBytes,
    // returns false and changes nothing. The file need not exist yet.
    bool SetFile(const char* path);
    // Back to the start state: inactive, every text translates to itself.
    void Clear();
    // The translation of text (see the class comment).
    std::string Translate(std::string_view text);

private:
    // Identity of the parsed file; a change makes the next Translate parse it again.
    struct FileStamp {
        bool exists = false;
        uint64_t device = 0, inode = 0, size = 0;
        int64_t mtime_ns = 0;
        bool operator==(const FileStamp&) const = default;
    };
    // Key order folds ASCII letters, as private-profile lookups compare keys.
    struct KeyLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    void RefreshLocked();

    std::mutex mutex_;
    bool active_ = false;
    std::string path_;
    bool parsed_ = false;
    FileStamp stamp_;
    std::map<std::string, std::string, KeyLess> strings_;
};

}  // namespace vlk
