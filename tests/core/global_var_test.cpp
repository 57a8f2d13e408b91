#include "kernel/core/global_var.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vlk {
namespace {

class NullTask : public IncomingConnectionSink {
public:
    void AddIncomingConnection(std::unique_ptr<ConnectionSocket>) override {}
};

// 0x01 0x23 ... 0xEF repeated: its key has every hexadecimal letter.
Sha1Hash LetterHash() {
    Sha1Hash hash;
    for (size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<uint8_t>(((i * 2 % 16) << 4) | ((i * 2 + 1) % 16));
    return hash;
}

TEST(GlobalVarTest, KeyIsFortyUpperCaseDigits) {
    EXPECT_EQ(GlobalVar::KeyOf(LetterHash()), "0123456789ABCDEF0123456789ABCDEF01234567");
}

TEST(GlobalVarTest, OnlyTheExactKeyMatches) {
    struct Row {
        const char* key;
        bool found;
    };
    const Row rows[] = {
        {"0123456789ABCDEF0123456789ABCDEF01234567", true},
        {"0123456789abcdef0123456789abcdef01234567", false},
        {"0123456789ABCDEF0123456789ABCDEf01234567", false},
        {"%01%23%45%67%89%AB%CD%EF%01%23%45%67%89%AB%CD%EF%01%23%45%67", false},
        {"0123456789ABCDEF0123456789ABCDEF0123456", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        GlobalVar registry;
        NullTask task;
        registry.AddTorrent(row.key, &task);
        EXPECT_EQ(registry.Find(LetterHash()), row.found ? &task : nullptr);
    }
}

TEST(GlobalVarTest, AddReplacesAndRemoveOfAnAbsentKeyChangesNothing) {
    GlobalVar registry;
    NullTask first;
    NullTask second;
    const std::string key = GlobalVar::KeyOf(LetterHash());
    registry.AddTorrent(key, &first);
    registry.AddTorrent(key, &second);
    EXPECT_EQ(registry.Find(LetterHash()), &second);

    registry.RemoveTorrent("0123456789abcdef0123456789abcdef01234567");
    registry.RemoveTorrent("");
    EXPECT_EQ(registry.Find(LetterHash()), &second);

    registry.RemoveTorrent(key);
    EXPECT_EQ(registry.Find(LetterHash()), nullptr);
    registry.RemoveTorrent(key);
    EXPECT_EQ(registry.Find(LetterHash()), nullptr);
}

TEST(GlobalVarTest, GeneratedPeerIdsCarryThePrefixAndDiffer) {
    const PeerId first = GlobalVar::GeneratePeerId();
    const PeerId second = GlobalVar::GeneratePeerId();
    EXPECT_EQ(first.view().substr(0, 8), "*QLN065-");
    EXPECT_EQ(second.view().substr(0, 8), "*QLN065-");
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace vlk
