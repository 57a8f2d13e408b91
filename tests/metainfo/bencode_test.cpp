#include "kernel/metainfo/bencode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlk {
namespace {

using namespace std::string_literals;

// depth lists, each holding the next, innermost empty.
std::string NestedLists(int depth) {
    return std::string(static_cast<size_t>(depth), 'l') +
           std::string(static_cast<size_t>(depth), 'e');
}

// "d1:ad1:a...ee": depth dictionaries each holding the next under key "a", innermost empty.
std::string NestedDicts(int depth) {
    std::string s;
    for (int i = 0; i < depth - 1; ++i) s += "d1:a";
    s += "de";
    s += std::string(static_cast<size_t>(depth - 1), 'e');
    return s;
}

TEST(Bencode, DecodesOnlyCanonicalInputAndReencodesItExactly) {
    struct Row {
        std::string input;
        bool ok;
    };
    const Row rows[] = {
        {"i0e", true},
        {"i-12e", true},
        {"i9223372036854775807e", true},
        {"i-9223372036854775808e", true},
        {"i9223372036854775808e", false},   // above signed 64-bit
        {"i-9223372036854775809e", false},  // below signed 64-bit
        {"i99999999999999999999999999999e", false},
        {"i-0e", false},
        {"i03e", false},
        {"i-03e", false},
        {"i-e", false},
        {"ie", false},
        {"i1-2e", false},
        {"i--1e", false},
        {"i1", false},
        {"i" + std::string(31, '1') + "e", false},  // 31 digits fit the token, not 64-bit
        {"i" + std::string(32, '1') + "e", false},  // no 'e' within 32 bytes
        {"0:", true},
        {"01:a", false},
        {"00:", false},
        {"3:abc", true},
        {"3:ab", false},  // short
        {"3:a\0c"s, true},
        {"1:", false},
        {":a", false},
        {"-1:a", false},
        {"2147483648:a", false},
        {"le", true},
        {"li1e3:abce", true},
        {"l", false},
        {"li1e", false},
        {"de", true},
        {"d1:ai1e1:bi2ee", true},
        {"d1:bi2e1:ai1ee", false},  // keys out of order
        {"d1:ai1e1:ai2ee", false},  // duplicate key
        {"d1:ae", false},           // key without value
        {"di1ei2ee", false},        // integer key
        // Keys are whole byte strings: the empty key is the smallest, zero bytes count, a
        // prefix sorts first and bytes compare unsigned.
        {"d0:i1ee", true},
        {"d0:i1e1:ai2ee", true},
        {"d1:ai1e0:i2ee", false},  // empty key after another
        {"d0:i1e0:i2ee", false},   // duplicate empty key
        {"d3:a\0bi1e3:a\0ci2ee"s, true},
        {"d3:a\0ci1e3:a\0bi2ee"s, false},  // out of order after the zero byte
        {"d3:a\0bi1e3:a\0bi2ee"s, false},  // duplicate binary key
        {"d1:\0i1e2:\0\0i2ee"s, true},
        {"d1:ai1e2:a\0i2ee"s, true},
        {"d2:a\0i1e1:ai2ee"s, false},  // prefix must come first
        {"d1:zi1e1:\x80i2ee", true},
        {"d1:\x80i1e1:zi2ee", false},
        // The shape of a v2 `file tree`: a file's entry sits under the empty key.
        {"d9:file treed5:a.bind0:d6:lengthi5eeeee", true},
        {"d1:a1:b", false},
        {"x", false},
        {"", false},
        {"i1ei2e", false},  // trailing bytes
        {"d4:infod6:lengthi5e4:name1:xee", true},
    };
    for (const Row& r : rows) {
        BencodePtr value = DecodeBytes(r.input);
        EXPECT_EQ(value != nullptr, r.ok) << r.input;
        if (value) {
            EXPECT_EQ(EncodeToString(*value), r.input);
        }
    }
}

TEST(Bencode, IntegerAndStringValues) {
    struct Row {
        std::string input;
        int64_t value;
    };
    const Row rows[] = {{"i0e", 0},
                        {"i-12e", -12},
                        {"i5000000000e", 5000000000},
                        {"i-9223372036854775808e", INT64_MIN}};
    for (const Row& r : rows) {
        BencodePtr v = DecodeBytes(r.input);
        ASSERT_TRUE(v) << r.input;
        ASSERT_EQ(v->type(), BencodeType::kInteger);
        EXPECT_EQ(static_cast<BencodeInteger&>(*v).value(), r.value);
    }
    BencodePtr s = DecodeBytes("3:a\0c"s);
    ASSERT_TRUE(s);
    auto& str = static_cast<BencodeString&>(*s);
    EXPECT_EQ(str.length(), 3);
    EXPECT_EQ(str.bytes(), std::string_view("a\0c", 3));
}

TEST(Bencode, StringLengthLimit) {
    const std::string just_below(kMaxBencodeStringLength - 1, 'x');
    const std::string at_limit(kMaxBencodeStringLength, 'x');
    EXPECT_TRUE(DecodeBytes(std::to_string(just_below.size()) + ":" + just_below));
    EXPECT_FALSE(DecodeBytes(std::to_string(at_limit.size()) + ":" + at_limit));
}

TEST(Bencode, NestingDepthIsBounded) {
    struct Row {
        std::string input;
        bool ok;
    };
    const Row rows[] = {
        {NestedLists(kMaxBencodeDepth), true}, {NestedLists(kMaxBencodeDepth + 1), false},
        {NestedDicts(kMaxBencodeDepth), true}, {NestedDicts(kMaxBencodeDepth + 1), false},
        {std::string(100000, 'l'), false},  // would overflow the stack without the bound
    };
    for (const Row& r : rows) {
        BencodePtr v = DecodeBytes(r.input);
        EXPECT_EQ(v != nullptr, r.ok) << r.input.size();
        if (v) {
            EXPECT_EQ(EncodeToString(*v), r.input);
        }
    }
}

TEST(Bencode, TrailingBytesFailTheBufferButNotTheDictionaryDecoder) {
    const std::string input = "d1:ai1ee<html>";
    EXPECT_FALSE(DecodeBytes(input));

    ByteStream stream;
    stream.Write(input);
    stream.Seek(0, 0);
    BencodeDictionary dict;
    ASSERT_TRUE(dict.Decode(stream));
    EXPECT_EQ(stream.position(), 8);
    ASSERT_TRUE(dict.HasInteger("a"));
    EXPECT_EQ(dict.GetInteger("a")->value(), 1);
}

TEST(Bencode, DictionaryKeepsKeysSortedAndReplacesInPlace) {
    BencodeDictionary dict;
    dict.Set("b", std::make_unique<BencodeInteger>(2));
    dict.Set("a", std::make_unique<BencodeString>("x"));
    ASSERT_TRUE(dict.HasInteger("b"));
    EXPECT_EQ(dict.GetInteger("b")->value(), 2);
    EXPECT_EQ(EncodeToString(dict), "d1:a1:x1:bi2ee");

    dict.Set("a", std::make_unique<BencodeInteger>(7));
    EXPECT_EQ(dict.count(), 2);
    EXPECT_FALSE(dict.HasString("a"));
    EXPECT_TRUE(dict.HasInteger("a"));
    EXPECT_FALSE(dict.HasDictionary("a"));
    EXPECT_EQ(dict.Get("zz"), nullptr);
    EXPECT_EQ(EncodeToString(dict), "d1:ai7e1:bi2ee");

    // Enough entries for the hash index; it must follow later changes.
    for (char c = 'c'; c <= 'z'; ++c) {
        dict.Set(std::string(1, c), std::make_unique<BencodeInteger>(c));
    }
    EXPECT_EQ(dict.GetInteger("q")->value(), 'q');
    dict.Set("q", std::make_unique<BencodeString>("new"));
    dict.Set("aa", std::make_unique<BencodeInteger>(11));
    EXPECT_TRUE(dict.HasString("q"));
    EXPECT_EQ(dict.GetInteger("aa")->value(), 11);
    EXPECT_EQ(dict.GetInteger("b")->value(), 2);
    BencodePtr again = DecodeBytes(EncodeToString(dict));
    ASSERT_TRUE(again);
    EXPECT_EQ(EncodeToString(*again), EncodeToString(dict));
}

TEST(Bencode, EmptyAndBinaryKeysAreFoundAsWholeKeys) {
    // Keys that agree up to a zero byte, the empty key, and a key that is a prefix of others;
    // few entries use the sorted search, many the hash index.
    for (const int extra : {0, 20}) {
        SCOPED_TRACE(extra);
        const std::vector<std::string> keys = {std::string(), "\0"s,   std::string("k"),
                                               "k\0"s,        "k\0a"s, "k\0b"s};
        BencodeDictionary dict;
        for (int i = 0; i < extra; ++i) {
            dict.Set("z" + std::to_string(i), std::make_unique<BencodeInteger>(-1));
        }
        for (size_t i = keys.size(); i-- > 0;) {
            dict.Set(keys[i], std::make_unique<BencodeInteger>(static_cast<int64_t>(i)));
        }
        ASSERT_EQ(dict.count(), static_cast<int32_t>(keys.size()) + extra);
        for (size_t i = 0; i < keys.size(); ++i) {
            ASSERT_TRUE(dict.HasInteger(keys[i])) << i;
            EXPECT_EQ(dict.GetInteger(keys[i])->value(), static_cast<int64_t>(i));
            EXPECT_EQ(dict.entries()[i].key, keys[i]);
        }
        EXPECT_EQ(dict.Get("k\0c"s), nullptr);
        EXPECT_EQ(dict.Get("\0\0"s), nullptr);
        const std::string encoded = EncodeToString(dict);
        BencodePtr again = DecodeBytes(encoded);
        ASSERT_TRUE(again);
        EXPECT_EQ(EncodeToString(*again), encoded);
        const auto& decoded = static_cast<const BencodeDictionary&>(*again);
        EXPECT_EQ(decoded.GetInteger("k\0b"s)->value(), 5);
        EXPECT_EQ(decoded.GetInteger("")->value(), 0);
    }
}

TEST(Bencode, ListAccess) {
    BencodeList list;
    list.Append(std::make_unique<BencodeInteger>(1));
    list.Append(std::make_unique<BencodeString>("ab"));
    EXPECT_EQ(list.count(), 2);
    EXPECT_EQ(list.GetAt(-1), nullptr);
    EXPECT_EQ(list.GetAt(2), nullptr);
    EXPECT_TRUE(list.SetAt(0, std::make_unique<BencodeInteger>(9)));
    EXPECT_FALSE(list.SetAt(2, std::make_unique<BencodeInteger>(9)));
    EXPECT_EQ(EncodeToString(list), "li9e2:abe");
}

TEST(Bencode, SetTextConvertsIntoTheGivenCodePage) {
    struct Row {
        int code_page;
        std::string expected;
    };
    const Row rows[] = {
        {0, "caf\xC3\xA9"},       // no conversion
        {1252, "caf\xE9"},        // UTF-8 -> Windows-1252
        {999999, "caf\xC3\xA9"},  // invalid code page leaves the text
    };
    for (const Row& r : rows) {
        BencodeString s;
        s.SetText("caf\xC3\xA9", r.code_page);
        EXPECT_EQ(s.bytes(), r.expected) << r.code_page;
    }
}

}  // namespace
}  // namespace vlk
