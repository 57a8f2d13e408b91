/*
 * Checks how INI text is parsed, looked up, loaded from disk and edited in place. The parsing test
 * works on a string in memory, while the others go through real files in a temporary folder. Edits
 * are compared with the whole file content, so a stray change elsewhere in the file shows too. One
 * written file is loaded back, which ties the writer's output to the reader's rules.
 */
#include "kernel/config/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vlk {
namespace {

using test::ReadFile;
using test::TempDir;

// The text mixes CRLF, LF and a lone CR as line ends. If the CR after x=1 did not end the line,
// the value would run on into [Broken.
TEST(IniFile, ReadsSectionsAndEntriesAsWritten) {
    const std::string text =
        "\xEF\xBB\xBF"
        "orphan=before any section\r\n"
        "[First]\r\n"
        "; a=comment\r\n"
        "  key = value with = sign  \r\n"
        "no equals sign here\r\n"
        "=empty key\r\n"
        "Empty=\r\n"
        "[second]\n"
        "x=1\r"
        "[Broken\n"
        "y=2\n"
        "[First]\n"
        "late=ignored";
    IniFile ini;
    ini.Parse(text);
    EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"First", "second"}));
    const IniFile::Section* first = ini.FindSection("First");
    ASSERT_NE(first, nullptr);
    // The split is at the first '=', so the value keeps its own one. The comment, the line without
    // '=' and the one with an empty key yield no entry, while Empty= yields one with an empty
    // value.
    const std::vector<IniFile::Entry> want = {{"key", "value with = sign"}, {"Empty", ""}};
    EXPECT_EQ(first->entries, want);
    // "[Broken" is no header, so y=2 still belongs to [second].
    const std::vector<IniFile::Entry> second = {{"x", "1"}, {"y", "2"}};
    EXPECT_EQ(ini.FindSection("second")->entries, second);

    struct Row {
        const char* section;
        const char* key;
        const char* expected;
    };
    const Row rows[] = {
        {"First", "KEY", "value with = sign"},  // keys ignore case
        {"First", "empty", ""},
        {"first", "key", "(default)"},   // section names do not
        {"First", "late", "(default)"},  // only the first section of a name is read
        {"First", "orphan", "(default)"},
        {"Nope", "key", "(default)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ini.GetValue(row.section, row.key, "(default)"), row.expected)
            << row.section << "/" << row.key;
    }
}

TEST(IniFile, LoadRefusesMissingAndOversizedFiles) {
    TempDir dir;
    IniFile ini;
    EXPECT_FALSE(ini.Load(dir.File("missing.ini")));
    EXPECT_FALSE(ini.Load(dir.path()));
    EXPECT_TRUE(ini.Load(dir.Write("empty.ini", "")));
    EXPECT_TRUE(ini.SectionNames().empty());
    std::string big = "[S]\nk=v\n";
    // Pads with ';' to one byte over the limit. The section at the front would show up in
    // SectionNames if a refused file were still parsed.
    big.resize(IniFile::kMaxFileBytes + 1, ';');
    EXPECT_FALSE(ini.Load(dir.Write("big.ini", big)));
    EXPECT_TRUE(ini.SectionNames().empty());
}

TEST(WriteIniValue, ChangesOnlyTheOneLine) {
    const std::string original =
        "; header comment\r\n"
        "[A]\r\n"
        "\r\n"
        ";comment of k\r\n"
        "k=old\r\n"
        "other = keep  me\r\n"
        "\r\n"
        "[B]\r\n"
        "k=b's own\r\n";
    struct Row {
        const char* name;
        const char* section;
        const char* key;
        const char* value;
        std::string expected;
    };
    // K finds k because keys compare ignoring case, and the line takes the caller's spelling. The
    // added key lands before the blank line that separates [A] from [B], and new lines end in CRLF
    // like the rest.
    const Row rows[] = {
        {"replace keeps key line position", "A", "K", "new",
         "; header comment\r\n[A]\r\n\r\n;comment of k\r\nK=new\r\nother = keep  me\r\n\r\n"
         "[B]\r\nk=b's own\r\n"},
        {"new key goes after the section's last entry", "A", "added", "1",
         "; header comment\r\n[A]\r\n\r\n;comment of k\r\nk=old\r\nother = keep  me\r\n"
         "added=1\r\n\r\n[B]\r\nk=b's own\r\n"},
        {"new section is appended", "C", "z", "%2A", original + "[C]\r\nz=%2A\r\n"},
        {"section match is exact", "b", "k", "x", original + "[b]\r\nk=x\r\n"},
    };
    for (const Row& row : rows) {
        TempDir dir;
        const std::string path = dir.Write("c.ini", original);
        ASSERT_TRUE(WriteIniValue(path, row.section, row.key, row.value)) << row.name;
        EXPECT_EQ(ReadFile(path), row.expected) << row.name;
    }
}

TEST(WriteIniValue, CreatesFilesAndTerminatesLastLine) {
    TempDir dir;
    const std::string fresh = dir.File("new.ini");
    ASSERT_TRUE(WriteIniValue(fresh, "S", "k", "v"));
    EXPECT_EQ(ReadFile(fresh), "[S]\nk=v\n");

    const std::string open_end = dir.Write("open.ini", "[S]\nk=v");
    // The missing line end after k=v has to be written first, or the file would read k=vn=2.
    ASSERT_TRUE(WriteIniValue(open_end, "S", "n", "2"));
    EXPECT_EQ(ReadFile(open_end), "[S]\nk=v\nn=2\n");
    ASSERT_TRUE(WriteIniValue(open_end, "T", "m", ""));
    EXPECT_EQ(ReadFile(open_end), "[S]\nk=v\nn=2\n[T]\nm=\n");

    // A byte-order mark stays in front and does not hide the first section header.
    const std::string marked = dir.Write("bom.ini", "\xEF\xBB\xBF[S]\nk=1\n");
    ASSERT_TRUE(WriteIniValue(marked, "S", "k", "2"));
    EXPECT_EQ(ReadFile(marked), "\xEF\xBB\xBF[S]\nk=2\n");

    // The result reads back through the reader.
    IniFile ini;
    ASSERT_TRUE(ini.Load(open_end));
    EXPECT_EQ(ini.GetValue("S", "N", "-"), "2");
}

TEST(WriteIniValue, RefusesTextsThatWouldBreakLines) {
    struct Row {
        const char* section;
        const char* key;
        const char* value;
    };
    // A line break would start a line of its own, '=' in a key would move the split, ']' would end
    // the header early, and a leading ';' or '[' would make the entry look like a comment or a
    // header.
    const Row rows[] = {
        {"S", "", "v"},   {"S", "a=b", "v"}, {"S", "a\nb", "v"}, {"S", "k", "v\r\nx=1"},
        {"S]", "k", "v"}, {"S\n", "k", "v"}, {"S", ";k", "v"},   {"S", "[k", "v"},
    };
    TempDir dir;
    const std::string path = dir.Write("c.ini", "[S]\nk=1\n");
    for (const Row& row : rows) {
        EXPECT_FALSE(WriteIniValue(path, row.section, row.key, row.value)) << row.key;
    }
    EXPECT_EQ(ReadFile(path), "[S]\nk=1\n");
    EXPECT_FALSE(WriteIniValue(dir.File("no/such/folder/c.ini"), "S", "k", "v"));
    // Neither refusals nor successful writes leave temporary files behind.
    ASSERT_TRUE(WriteIniValue(path, "S", "k", "2"));
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
    }
    // Only c.ini may remain: a leftover temporary file, or a folder made for the refused path,
    // would raise the count.
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace vlk
