/*
 * Checks the conversion of text between numbered code pages and the test of whether a number names
 * a usable one. A failed conversion gives an empty optional, which differs from the empty string
 * that empty input converts to.
 */
#include "kernel/platform/code_page.h"

#include <gtest/gtest.h>

namespace vlk {
namespace {

TEST(ConvertCodePage, ConvertsBetweenCodePages) {
    struct Row {
        const char* label;
        std::string text;
        int from;
        int to;
        std::optional<std::string> expected;
    };
    // The two GBK characters take 2 bytes each and 3 each in UTF-8, so 4 bytes become 6. Invalid
    // input fails as a whole, with no partial text returned.
    const Row rows[] = {
        {"GBK to UTF-8", "\xC4\xE3\xBA\xC3", 936, kUtf8CodePage, "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"Latin-1 to UTF-8", "caf\xE9", 1252, kUtf8CodePage, "caf\xC3\xA9"},
        {"UTF-8 to Latin-1", "caf\xC3\xA9", kUtf8CodePage, 1252, "caf\xE9"},
        {"ASCII stays", "plain", 1252, kUtf8CodePage, "plain"},
        {"empty text", "", 936, kUtf8CodePage, ""},
        {"bytes invalid in UTF-8", "\xFF\xFE", kUtf8CodePage, 1252, std::nullopt},
        {"unknown code page", "x", 99999, kUtf8CodePage, std::nullopt},
        {"code page 0", "x", 0, kUtf8CodePage, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ConvertCodePage(row.text, row.from, row.to), row.expected) << row.label;
    }
}

TEST(IsValidCodePage, KnowsWhatIconvCanOpen) {
    EXPECT_TRUE(IsValidCodePage(kUtf8CodePage));
    EXPECT_TRUE(IsValidCodePage(936));
    EXPECT_TRUE(IsValidCodePage(1252));
    EXPECT_FALSE(IsValidCodePage(0));
    EXPECT_FALSE(IsValidCodePage(-5));
    EXPECT_FALSE(IsValidCodePage(99999));
}

}  // namespace
}  // namespace vlk
