/*
 * Parses INI text into sections and changes single keys in a file, with one splitter and one line
 * classifier serving both, so reader and writer agree on what a section or entry is. Load reads
 * the bytes and hands them to Parse, which copies names, keys and values into sections_ for the
 * lookups. WriteIniValue does not use those parsed sections: it reads the file afresh, finds a
 * byte position and splices one line into the original text.
 */
#include "kernel/config/ini_file.h"

#include <cerrno>
#include <unordered_set>

#include "kernel/platform/file_io.h"
#include "kernel/platform/file_util.h"

namespace vlk {

namespace {

// One line of the file: its text without the line end, and the line end itself ("", "\n",
// "\r\n" or "\r") so the writer can put every untouched line back byte for byte.
struct RawLine {
    // Both views point into the text given to SplitLines, so that buffer has to outlive every
    // RawLine.
    std::string_view text;
    std::string_view end;
};

// Text that ends with a line end gives no extra empty line, and empty text gives no lines.
// "a\r\nb" becomes {"a", "\r\n"} and {"b", ""}.
std::vector<RawLine> SplitLines(std::string_view text) {
    std::vector<RawLine> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t stop = text.find_first_of("\r\n", pos);
        if (stop == std::string_view::npos) {
            lines.push_back({text.substr(pos), {}});
            break;
        }
        // A CR directly before an LF counts as one two-byte end, otherwise "a\r\nb" would gain an
        // empty line in the middle.
        const size_t end_len =
            (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n') ? 2 : 1;
        lines.push_back({text.substr(pos, stop - pos), text.substr(stop, end_len)});
        pos = stop + end_len;
    }
    return lines;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Folds ASCII only and ignores the locale, so the bytes of UTF-8 letters pass through unchanged.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Left in place, the mark would sit before the '[' of a header on the first line, and Classify
// would not see a section there.
std::string_view SkipByteOrderMark(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

// What one line means to the reader.
enum class LineKind { kOther, kSection, kEntry };
struct LineMeaning {
    LineKind kind = LineKind::kOther;
    std::string_view name;   // section name or key
    std::string_view value;  // entry value
};

// Works on one line with no context; the callers track which section an entry belongs to. The
// returned views point into the line.
LineMeaning Classify(std::string_view line) {
    LineMeaning meaning;
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';') return meaning;
    if (trimmed.front() == '[') {
        const size_t close = trimmed.find(']');
        // An opening bracket without a closing one is dropped here, so "[a=1" does not become an
        // entry.
        if (close == std::string_view::npos) return meaning;
        meaning.kind = LineKind::kSection;
        // The first ']' ends the name and whatever follows is ignored: "[ Main ] x" has close at
        // 7, takes the 6 characters " Main " and yields "Main".
        meaning.name = Trim(trimmed.substr(1, close - 1));
        return meaning;
    }
    const size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) return meaning;
    const std::string_view key = Trim(trimmed.substr(0, eq));
    if (key.empty()) return meaning;
    meaning.kind = LineKind::kEntry;
    meaning.name = key;
    // Later equals signs belong to the value: "a=b=c" gives key "a" and value "b=c". "a=" is an
    // entry with an empty value.
    meaning.value = Trim(trimmed.substr(eq + 1));
    return meaning;
}

bool HasLineEnd(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

bool IniFile::Load(const std::string& path) {
    // Cleared before reading, so a failed load does not leave the previous file's sections
    // visible.
    sections_.clear();
    const FileReadResult file = ReadWholeFile(path, kMaxFileBytes);
    if (file.error != 0 || file.too_large) return false;
    Parse(file.bytes);
    return true;
}

void IniFile::Parse(std::string_view text) {
    sections_.clear();
    Section* current = nullptr;
    std::unordered_set<std::string_view> seen;  // views into text, alive for this call
    for (const RawLine& line : SplitLines(SkipByteOrderMark(text))) {
        const LineMeaning meaning = Classify(line.text);
        if (meaning.kind == LineKind::kSection) {
            // A repeated section name is not read again: lookups see its first occurrence.
            current = nullptr;
            if (seen.insert(meaning.name).second) {
                sections_.push_back({std::string(meaning.name), {}});
                // The push_back may move the vector's elements, so the pointer is taken
                // afterwards. It stays valid until the next header, as nothing else grows
                // sections_ in this loop.
                current = &sections_.back();
            }
        } else if (meaning.kind == LineKind::kEntry && current != nullptr) {
            // Stored as copies because the views die with the caller's text. Equal keys are all
            // kept; Find settles on the first.
            current->entries.emplace_back(std::string(meaning.name), std::string(meaning.value));
        }
    }
}

std::vector<std::string> IniFile::SectionNames() const {
    std::vector<std::string> names;
    names.reserve(sections_.size());
    for (const Section& section : sections_) names.push_back(section.name);
    return names;
}

// The pointer refers into sections_ and is invalid after the next Load or Parse.
const IniFile::Section* IniFile::FindSection(std::string_view name) const {
    for (const Section& section : sections_) {
        if (section.name == name) return &section;
    }
    return nullptr;
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
    const Section* found = FindSection(section);
    if (found == nullptr) return std::nullopt;
    const std::string_view wanted = Trim(key);
    for (const Entry& entry : found->entries) {
        if (EqualsIgnoreCase(entry.first, wanted)) return entry.second;
    }
    return std::nullopt;
}

std::string IniFile::GetValue(std::string_view section, std::string_view key,
                              std::string_view fallback) const {
    std::optional<std::string> value = Find(section, key);
    // The fallback applies only to an absent section or key; a key present with an empty value
    // returns "".
    return value ? std::move(*value) : std::string(fallback);
}

bool WriteIniValue(const std::string& path, std::string_view section, std::string_view key,
                   std::string_view value) {
    key = Trim(key);
    // Checked after trimming. A key starting with ';' or '[' would be written but never read back
    // as an entry.
    if (key.empty() || key.find('=') != std::string_view::npos || key.front() == ';' ||
        key.front() == '[' || HasLineEnd(key) || HasLineEnd(value) ||
        section.find(']') != std::string_view::npos || HasLineEnd(section)) {
        return false;
    }

    const FileReadResult file = ReadWholeFile(path, IniFile::kMaxFileBytes);
    // A missing file is no failure: the write goes on and creates it.
    if (file.too_large || (file.error != 0 && file.error != ENOENT)) return false;
    const std::string_view text = file.bytes;
    // Lines are views into text (after a byte-order mark, which stays in front of line 0).
    const std::vector<RawLine> lines = SplitLines(SkipByteOrderMark(text));

    // New lines take the line end of the file's first line, "\n" for a new file.
    std::string_view eol = "\n";
    for (const RawLine& line : lines) {
        if (!line.end.empty()) {
            eol = line.end;
            break;
        }
    }
    const std::string new_line = std::string(key) + "=" + std::string(value);

    // Locate the first section of that name, its last entry line and the key's own line.
    bool in_section = false;
    bool section_seen = false;
    size_t last_entry = 0;  // line after which a new key goes
    std::optional<size_t> key_line;
    for (size_t i = 0; i < lines.size(); ++i) {
        const LineMeaning meaning = Classify(lines[i].text);
        if (meaning.kind == LineKind::kSection) {
            // The next header ends the search, even one with the same name, so last_entry cannot
            // leave the first matching section.
            if (in_section) break;
            if (!section_seen && meaning.name == section) {
                in_section = section_seen = true;
                // Starting at the header lets a section without entries receive its key directly
                // below it.
                last_entry = i;
            }
            continue;
        }
        if (!in_section) continue;
        if (meaning.kind == LineKind::kEntry) {
            // Only entries move this mark, so blank lines and comments trailing the section stay
            // below an added key.
            last_entry = i;
            if (EqualsIgnoreCase(meaning.name, key)) {
                key_line = i;
                break;
            }
        }
    }

    std::string out;
    // The 8 covers two brackets and up to three line ends of two bytes each.
    out.reserve(text.size() + new_line.size() + section.size() + 8);
    // Byte offset where line i starts, so untouched stretches are copied verbatim.
    auto line_start = [&](size_t i) {
        return static_cast<size_t>(lines[i].text.data() - text.data());
    };
    if (key_line) {
        const size_t start = line_start(*key_line);
        out.append(text.substr(0, start));
        out += new_line;
        // Resumes after the old text but before its line end, which is kept: "  k = 1\r\n" set to
        // 2 becomes "k=2\r\n".
        out.append(text.substr(start + lines[*key_line].text.size()));
    } else if (section_seen) {
        const RawLine& after = lines[last_entry];
        // In "[A]\nx=1\n" the entry starts at 4 and has 3 characters plus 1 for its end, so the
        // new line goes in at 8.
        const size_t split = line_start(last_entry) + after.text.size() + after.end.size();
        out.append(text.substr(0, split));
        if (after.end.empty()) out += eol;  // the entry was the file's unterminated last line
        out += new_line;
        out += eol;
        out.append(text.substr(split));
    } else {
        out.append(text);
        // Without this the new header would join an unterminated last line.
        if (!text.empty() && text.back() != '\n' && text.back() != '\r') out += eol;
        out += "[";
        out += section;
        out += "]";
        out += eol;
        out += new_line;
        out += eol;
    }
    return WriteFileAtomically(path, out).ok();
}

}  // namespace vlk
