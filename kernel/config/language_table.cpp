/*
 * Translates text by looking it up as a key in one section of an INI file, returning it unchanged
 * when no entry matches. SetFile only records the path; Translate compares the file's stamp on
 * each call while a file is set and reparses when it differs. One mutex guards the path, flags,
 * stamp and strings.
 */
#include "kernel/config/language_table.h"

#include <sys/stat.h>

#include "kernel/config/ini_file.h"

namespace vlk {

namespace {

// Unsigned, so bytes above 0x7F sort after ASCII whether or not char is signed.
unsigned char Fold(char c) {
    return static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
}

// Keys in the file lose their surrounding blanks when read; the lookup text does the same.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Orders by folded bytes, then by length: "Open" and "OPEN" are the same key, and "Open" sorts
// before "Open file".
bool LanguageTable::KeyLess::operator()(const std::string& a, const std::string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = Fold(a[i]);
        const unsigned char y = Fold(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

LanguageTable& LanguageTable::Instance() {
    static LanguageTable table;
    return table;
}

// A refused path leaves the current table as it was. True does not mean the file exists, as
// nothing is opened here.
bool LanguageTable::SetFile(const char* path) {
    if (path == nullptr) return false;
    const std::string_view text(path);
    if (text.size() > kMaxPathBytes) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    path_ = text;
    active_ = true;
    // Forces the next Translate to read the file even if its stamp equals the old one.
    parsed_ = false;
    strings_.clear();
    return true;
}

void LanguageTable::Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    active_ = false;
    path_.clear();
    parsed_ = false;
    strings_.clear();
}

// The caller must hold mutex_.
void LanguageTable::RefreshLocked() {
    FileStamp now;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        now.exists = true;
        now.device = static_cast<uint64_t>(st.st_dev);
        now.inode = static_cast<uint64_t>(st.st_ino);
        now.size = static_cast<uint64_t>(st.st_size);
        now.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    if (parsed_ && now == stamp_) return;
    parsed_ = true;
    // Recorded before loading, so a file that fails to load is not retried until its stamp
    // changes.
    stamp_ = now;
    strings_.clear();
    IniFile file;
    if (!now.exists || !file.Load(path_)) return;
    const IniFile::Section* section = file.FindSection(kSection);
    if (section == nullptr) return;
    for (const IniFile::Entry& entry : section->entries) {
        std::string_view value = entry.second;
        // The size check keeps a lone quote from counting as both ends. Quotes let a value keep
        // outer blanks, which the INI reader would trim.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (value.size() > kMaxValueBytes) value = value.substr(0, kMaxValueBytes);
        strings_.emplace(entry.first, std::string(value));  // the first of equal keys wins
    }
}

std::string LanguageTable::Translate(std::string_view text) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!active_) return std::string(text);
    RefreshLocked();
    // Blanks are trimmed for the lookup only; a miss returns the text with them intact.
    const auto found = strings_.find(std::string(TrimBlanks(text)));
    return found == strings_.end() ? std::string(text) : found->second;
}

}  // namespace vlk
