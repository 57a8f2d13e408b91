/*
 * Checks the lookup of translated texts, with the English text as the key and also as the answer
 * when no translation is found. Each table is given a path with SetFile and then asked through
 * Translate, which follows later changes to the file without another SetFile. The last test calls
 * the exported function in the loaded kernel library instead of the class.
 */
#include "kernel/config/language_table.h"

#include <gtest/gtest.h>

#include "tests/support/kernel_library.h"
#include "tests/support/temp_dir.h"

namespace vlk {
namespace {

using test::TempDir;

TEST(LanguageTable, TranslatesThroughTheFile) {
    TempDir dir;
    const std::string path = dir.Write("de.lng",
                                       "[Other]\n"
                                       "Accept: %s:%ld=wrong section\n"
                                       "[Velkor strings]\n"
                                       "; Released...=commented out\n"
                                       "Accept: %s:%ld=Angenommen: %s:%ld\n"
                                       "accept: %S:%LD=second of equal keys\n"
                                       "Released...=\n"
                                       "Reason: %s =\"Grund: %s \"\n");
    LanguageTable table;
    struct Row {
        const char* english;
        const char* expected;
    };
    const Row unset[] = {{"Accept: %s:%ld", "Accept: %s:%ld"}, {"Released...", "Released..."}};
    for (const Row& row : unset) EXPECT_EQ(table.Translate(row.english), row.expected);

    ASSERT_TRUE(table.SetFile(path.c_str()));
    // The entry in [Other] and the commented one are passed over. Both spellings of Accept give
    // the first entry's text, so the second of two equal keys has no effect.
    const Row rows[] = {
        {"Accept: %s:%ld", "Angenommen: %s:%ld"},
        {"ACCEPT: %S:%LD", "Angenommen: %s:%ld"},              // keys compare ignoring case
        {"Released...", ""},                                   // an empty translation is used as is
        {"Reason: %s ", "Grund: %s "},                         // quotes keep the trailing blank
        {"Try connecting: %s:%ld", "Try connecting: %s:%ld"},  // absent key
    };
    for (const Row& row : rows) EXPECT_EQ(table.Translate(row.english), row.expected);

    // Editing the file is seen by the next lookup.
    dir.Write("de.lng", "[Velkor strings]\nAccept: %s:%ld=Akzeptiert %s:%ld (neu)\n");
    EXPECT_EQ(table.Translate("Accept: %s:%ld"), "Akzeptiert %s:%ld (neu)");

    table.Clear();
    EXPECT_EQ(table.Translate("Accept: %s:%ld"), "Accept: %s:%ld");
}

TEST(LanguageTable, MissingFileAndBadPaths) {
    TempDir dir;
    LanguageTable table;
    EXPECT_FALSE(table.SetFile(nullptr));
    // One byte over the limit, the shortest path that is too long.
    EXPECT_FALSE(table.SetFile(std::string(LanguageTable::kMaxPathBytes + 1, 'x').c_str()));
    // True means the path was taken, not that the file exists; until it does, lookups give back
    // the English text.
    ASSERT_TRUE(table.SetFile(dir.File("not-there.lng").c_str()));
    EXPECT_EQ(table.Translate("Released..."), "Released...");
    // The file may appear after SetFile.
    dir.Write("not-there.lng", "[Velkor strings]\nReleased...=Fertig\n");
    EXPECT_EQ(table.Translate("Released..."), "Fertig");
}

TEST(LanguageTable, LongValuesAreCut) {
    TempDir dir;
    // The 5000 characters must not be fewer than kMaxValueBytes; if the limit grows past them,
    // nothing is cut and the comparison below fails.
    const std::string path =
        dir.Write("long.lng", "[Velkor strings]\nReleased...=" + std::string(5000, 'y') + "\n");
    LanguageTable table;
    ASSERT_TRUE(table.SetFile(path.c_str()));
    EXPECT_EQ(table.Translate("Released..."), std::string(LanguageTable::kMaxValueBytes, 'y'));
}

TEST(LanguageTable, ExportReturnsTheFlag) {
    // The export lives in the shared kernel, which carries its own process table.
    test::KernelLibrary kernel;
    ASSERT_TRUE(kernel.IsLoaded()) << kernel.Error();
    ASSERT_NE(kernel.VLK_Language_SetFile, nullptr);
    TempDir dir;
    EXPECT_EQ(kernel.VLK_Language_SetFile(nullptr), 0);
    // later.lng is never written, so 1 reports an accepted path rather than a file that was read.
    EXPECT_EQ(kernel.VLK_Language_SetFile(dir.File("later.lng").c_str()), 1);
}

}  // namespace
}  // namespace vlk
