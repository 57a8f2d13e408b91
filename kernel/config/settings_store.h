#pragma once
// SettingsStore: the typed settings of the context or of one download task, loaded from a
// configuration file with four typed sections (see setting_defaults.h for the keys).
//
// Entries are (type, key, value) in load order. A key is unique in the store whatever its type:
// lookups compare keys case-insensitively and the first match wins, so "PORT" finds "port".
// Typed getters answer only from an entry of their own type and otherwise return the caller's
// default; GetString answers from an entry of any type. An empty store (no file, missing file)
// answers every lookup with the default.
//
// Value texts: integers are read like strtoll (leading blanks and sign, stop at the first
// non-digit: "7abc" is 7); floats like strtod in the "C" locale (a non-finite result yields the
// default); binary values are "%XX" groups, one per byte.
//
// One recursive lock guards every operation, so a load seen by another thread is all or nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/config/setting_defaults.h"
#include "kernel/platform/lock.h"

namespace vlk {

enum class SettingType : int { kInt = 1, kFloat = 2, kString = 3, kBinary = 4 };

class SettingsStore {
public:
    SettingsStore() = default;
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Replaces all entries with the typed sections of the file. A null path returns false and
    // changes nothing. A file that is missing, unreadable, too large or empty leaves the store
    // empty and returns false. The path is remembered for write-through only when the file
    // was read (an existing empty file included), so writing never creates a file.
    bool Load(const char* path);

    int64_t GetInt(std::string_view key, int64_t fallback) const;
    double GetFloat(std::string_view key, double fallback) const;
    std::string GetString(std::string_view key, std::string_view fallback) const;
    // Decodes a binary entry into out. True when at least one byte was decoded; on any
    // failure out is emptied and false returned.
    bool GetBinary(std::string_view key, std::vector<uint8_t>& out) const;

    // Reads a setting with its central default.
    int64_t Get(const IntSetting& setting) const { return GetInt(setting.key, setting.fallback); }
    double Get(const FloatSetting& setting) const {
        return GetFloat(setting.key, setting.fallback);
    }
    std::string Get(const StringSetting& setting) const {
        return GetString(setting.key, setting.fallback);
    }

    // Stores bytes as "%XX" groups under type binary; see Set for write_through.
    bool SetBinary(std::string_view key, const uint8_t* bytes, size_t length, bool write_through);
    // Replaces the type, key text and value of an existing key in place, or appends a new entry.
    // With write_through and a remembered file path (see Load) the pair is also written into
    // that file's section for the type, leaving the rest of the file as it was. Returns false
    // only when that write fails (the in-memory value is set regardless).
    bool Set(SettingType type, std::string_view key, std::string_view value, bool write_through);

    std::string FilePath() const;
    size_t Count() const;

private:
    struct Entry {
        SettingType type;
        std::string key;
        std::string value;
    };
    // Keys compare with ASCII letters folded to lower case (other bytes exactly).
    static std::string FoldKey(std::string_view key);
    // The entry whose key matches case-insensitively; null when none. Caller holds the lock.
    const Entry* FindLocked(std::string_view key) const;
    bool SetLocked(SettingType type, std::string_view key, std::string_view value,
                   bool write_through);

    mutable RecursiveLock lock_;
    std::string file_path_;
    std::vector<Entry> entries_;  // in load/insertion order
    // Folded key -> position in entries_; keeps lookups and loads of large files linear.
    std::unordered_map<std::string, size_t> index_;
};

// Section name of a setting type in the configuration file.
const char* SectionForType(SettingType type);

}  // namespace vlk
