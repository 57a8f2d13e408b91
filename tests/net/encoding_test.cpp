/*
 * Checks the byte codecs against fixed tables: percent escapes must survive a round trip and
 * report bad or surplus text by result code, and Base64 output must carry its padding.
 */
#include "kernel/net/encoding.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vlk {
namespace {

TEST(EscapeBytes, EscapesEveryByteAndRoundTrips) {
    uint8_t hash[20];
    // From 'A' in steps of 13 the values reach 247 at i = 14 and wrap to 4 at i = 15, so letters,
    // high bytes and control bytes all occur.
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(i * 13 + 'A');
    const std::string text = EscapeBytes(hash, sizeof hash);
    ASSERT_EQ(text.size(), 60u);
    EXPECT_EQ(text.substr(0, 6), "%41%4E");
    uint8_t back[20] = {};
    int count = 20;
    EXPECT_EQ(UnescapeBytes(text, back, count), 20);
    EXPECT_EQ(count, 20);
    EXPECT_EQ(std::memcmp(hash, back, 20), 0);
}

TEST(UnescapeBytes, ResultsByWhatFollows) {
    struct Row {
        const char* text;
        int count;
        int result;
    };
    // Here -1 means no valid escape where one was due, and -2 means text other than a line end
    // after count bytes. An escape cut short at the end still counts.
    const Row rows[] = {
        {"%2a%51", 2, 2}, {"%2A%51\r\n", 2, 2}, {"%2A%51x", 2, -2}, {"%2A51", 2, -1},
        {"%2A%5", 2, 2},  {"%zz", 1, -1},       {"", 0, 0},         {"%2A%5", 1, -2},
    };
    for (const Row& row : rows) {
        uint8_t out[8] = {};
        int count = row.count;
        EXPECT_EQ(UnescapeBytes(row.text, out, count), row.result) << row.text;
    }
}

TEST(Base64Encode, PadsFinalGroups) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"user:pass", "dXNlcjpwYXNz"},
                        {"foobar", "Zm9vYmFy"}};
    for (const Row& row : rows) {
        EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(row.in), std::strlen(row.in)),
                  row.out);
    }
}

}  // namespace
}  // namespace vlk
