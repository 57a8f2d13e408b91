/*
 * Keeps typed key/value settings in memory, fills them from an INI file and can write single
 * changes back to it. Entries live in a vector, and a hash index maps each folded key to its
 * position there, so the two must change together. Load and the setters all store through
 * SetLocked, while the getters look up through FindLocked and check the type before converting the
 * text. Values stay as text and are converted at each read. Public operations take the recursive
 * lock; the Locked helpers rely on it being held.
 */
#include "kernel/config/settings_store.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>

#include "kernel/config/ini_file.h"
#include "kernel/net/encoding.h"
#include "kernel/platform/file_util.h"

namespace vlk {

namespace {

// Pairs a section name with its type. Load searches the table by name and SectionForType by type,
// so one row serves both reading and writing.
struct TypedSection {
    const char* name;
    SettingType type;
};
constexpr TypedSection kTypedSections[] = {
    {kIntSection, SettingType::kInt},
    {kFloatSection, SettingType::kFloat},
    {kStringSection, SettingType::kString},
    {kBinarySection, SettingType::kBinary},
};

// strtod in the "C" locale: a host that changes the process locale must not turn "120.000000"
// into 120000000 or 120.
locale_t CLocale() {
    // Created once and kept for the life of the process. It is zero if creation fails, which
    // GetFloat checks for.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

// Null for a value outside the four types, which SetLocked reports as a failed write.
const char* SectionForType(SettingType type) {
    for (const TypedSection& section : kTypedSections) {
        if (section.type == type) return section.name;
    }
    return nullptr;
}

bool SettingsStore::Load(const char* path) {
    if (path == nullptr) return false;
    ScopedLock hold(lock_);
    // Cleared before reading, so a failed load leaves no old settings behind. Entries and index go
    // together because the index holds positions in the vector.
    entries_.clear();
    index_.clear();
    file_path_.clear();
    const FileReadResult read = ReadWholeFile(path, IniFile::kMaxFileBytes);
    if (read.error != 0 || read.too_large) return false;
    // Only a file that was read is written back: a missing path must not turn into a new
    // configuration file at the first write-through.
    file_path_ = path;
    if (read.bytes.empty()) return false;
    IniFile file;
    file.Parse(read.bytes);
    for (const std::string& name : file.SectionNames()) {
        for (const TypedSection& typed : kTypedSections) {
            // Section names must match exactly, case included; other sections are skipped.
            if (name != typed.name) continue;
            for (const IniFile::Entry& entry : file.FindSection(name)->entries) {
                // Write-through is off because file_path_ is already set, and each loaded entry
                // would otherwise be written straight back to the file.
                SetLocked(typed.type, entry.first, entry.second, false);
            }
        }
    }
    return true;
}

std::string SettingsStore::FoldKey(std::string_view key) {
    std::string folded(key);
    for (char& c : folded) {
        // Only ASCII letters fold, whatever the process locale, so a key always finds the same
        // index slot.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

const SettingsStore::Entry* SettingsStore::FindLocked(std::string_view key) const {
    const auto found = index_.find(FoldKey(key));
    // The pointer leads into entries_, where an append may move the elements, so it is good only
    // while the caller holds the lock and adds nothing.
    return found == index_.end() ? nullptr : &entries_[found->second];
}

int64_t SettingsStore::GetInt(std::string_view key, int64_t fallback) const {
    ScopedLock hold(lock_);
    const Entry* entry = FindLocked(key);
    if (entry == nullptr || entry->type != SettingType::kInt) return fallback;
    // The fallback covers a missing key or another type, not bad text: "abc" yields 0, and a
    // number out of range is clamped to the nearest 64-bit limit.
    return std::strtoll(entry->value.c_str(), nullptr, 10);
}

double SettingsStore::GetFloat(std::string_view key, double fallback) const {
    ScopedLock hold(lock_);
    const Entry* entry = FindLocked(key);
    if (entry == nullptr || entry->type != SettingType::kFloat) return fallback;
    const locale_t c_locale = CLocale();
    // Without a "C" locale the conversion falls back to the process locale.
    const double value = c_locale != static_cast<locale_t>(0)
                             ? ::strtod_l(entry->value.c_str(), nullptr, c_locale)
                             : std::strtod(entry->value.c_str(), nullptr);
    // "nan", "inf" and an overflowing "1e999" all end up as the fallback.
    return std::isfinite(value) ? value : fallback;
}

std::string SettingsStore::GetString(std::string_view key, std::string_view fallback) const {
    ScopedLock hold(lock_);
    const Entry* entry = FindLocked(key);
    return entry != nullptr ? entry->value : std::string(fallback);
}

bool SettingsStore::GetBinary(std::string_view key, std::vector<uint8_t>& out) const {
    out.clear();
    ScopedLock hold(lock_);
    const Entry* entry = FindLocked(key);
    if (entry == nullptr || entry->type != SettingType::kBinary) return false;
    // Each byte takes three characters, so "%41%42" has 6 and gives 2. Text shorter than 3
    // characters gives 0 and counts as no value.
    int count = static_cast<int>(entry->value.size() / 3);
    if (count == 0) return false;
    // Sized beforehand because the decoder writes through a raw pointer.
    out.resize(static_cast<size_t>(count));
    if (UnescapeBytes(entry->value, out.data(), count) <= 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(count));
    return true;
}

bool SettingsStore::SetBinary(std::string_view key, const uint8_t* bytes, size_t length,
                              bool write_through) {
    // With length 0 bytes is not touched and empty text is stored, for which GetBinary returns
    // false.
    const std::string text = length > 0 ? EscapeBytes(bytes, length) : std::string();
    return Set(SettingType::kBinary, key, text, write_through);
}

bool SettingsStore::Set(SettingType type, std::string_view key, std::string_view value,
                        bool write_through) {
    ScopedLock hold(lock_);
    return SetLocked(type, key, value, write_through);
}

bool SettingsStore::SetLocked(SettingType type, std::string_view key, std::string_view value,
                              bool write_through) {
    // The current size is the position a new entry will get: with 3 entries stored, a new key maps
    // to 3 and is appended there. A known key keeps its slot.
    const auto [slot, added] = index_.try_emplace(FoldKey(key), entries_.size());
    if (added) {
        entries_.push_back({type, std::string(key), std::string(value)});
    } else {
        Entry& existing = entries_[slot->second];
        // The latest type wins, so a key changed from integer to string makes GetInt return its
        // fallback from then on.
        existing.type = type;
        existing.key = key;
        existing.value = value;
    }
    // Having no remembered file counts as success; the setting then lives in memory only.
    if (!write_through || file_path_.empty()) return true;
    const char* section = SectionForType(type);
    // The file is written with the lock still held, so writes from several threads reach it in the
    // same order as they reach memory.
    return section != nullptr && WriteIniValue(file_path_, section, key, value);
}

std::string SettingsStore::FilePath() const {
    ScopedLock hold(lock_);
    // The copy is made before the lock is released, so a Load in another thread cannot change it
    // midway.
    return file_path_;
}

size_t SettingsStore::Count() const {
    ScopedLock hold(lock_);
    return entries_.size();
}

}  // namespace vlk
