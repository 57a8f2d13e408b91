#pragma once
// A private-profile (INI) file: the kernel configuration file, the language file and the host INI.
//
//   ; comment for people           <- lines starting with ';' are skipped
//   [Section]                      <- section names compare exactly (case-sensitive)
//   key=value                      <- the first '=' splits; blanks around key and value dropped
//   line without an equals sign    <- ignored
//
// Reading: IniFile::Load parses a whole file (at most kMaxFileBytes) into sections in file order.
// Lines before the first section header belong to no section and are ignored. When a section
// name occurs twice, the first occurrence is the one that is read, as is the first of two equal
// keys. Keys are looked up case-insensitively (ASCII letters; other bytes compare exactly).
// CR, LF and CR LF line ends are all accepted; a UTF-8 byte-order mark at the start is skipped.
//
// Writing: WriteIniValue changes exactly one key: the line of that key in the first section of
// that name is replaced, or the key is added after the last entry of its section, or the section
// is appended at the end of the file. Every other byte of the file (comments, blank lines, other
// keys, line ends) stays as it was. The file is replaced in one step (WriteFileAtomically), so a
// crash or a failed write leaves either the old or the new file, never half of one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlk {

// ASCII case-insensitive equality, the key comparison of every INI lookup.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

class IniFile {
public:
    // Files above this size are refused rather than read into memory.
    static constexpr uint64_t kMaxFileBytes = 16u * 1024 * 1024;

    using Entry = std::pair<std::string, std::string>;  // key, value
    struct Section {
        std::string name;
        std::vector<Entry> entries;  // in file order
    };

    // Parses the file. Returns false (and holds no sections) when it cannot be read, is a
    // folder or is larger than kMaxFileBytes. An empty file loads as true with no sections.
    bool Load(const std::string& path);
    // Parses text that is already in memory.
    void Parse(std::string_view text);

    // Distinct section names in file order.
    std::vector<std::string> SectionNames() const;
    // The entries of the first section named exactly name; null when there is none.
    const Section* FindSection(std::string_view name) const;
    // The value of key (case-insensitive) in section; nullopt when either is absent.
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    // Find with a default, as a private-profile string lookup.
    std::string GetValue(std::string_view section, std::string_view key,
                         std::string_view fallback) const;

private:
    std::vector<Section> sections_;
};

// Sets section/key to value in the file at path (created when missing), keeping every other
// line. Refuses (returns false) keys or values that would break the line structure: an empty
// key, a key with '=', or a key or value with a line end, and section names with ']' or a line
// end. Also false when the file cannot be read or replaced.
bool WriteIniValue(const std::string& path, std::string_view section, std::string_view key,
                   std::string_view value);

}  // namespace vlk
