/*
 * Checks how GlobalVar maps the text form of an info hash to a task, and the peer ids it
 * generates. Text keys go in through AddTorrent and RemoveTorrent, while Find takes the binary
 * hash, so a lookup succeeds only if both routes arrive at the same key. The registry tests share
 * one fixed hash and build their own registries, so they can run in any order.
 */
#include "kernel/core/global_var.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vlk {
namespace {

// Stands in for a task whose address alone matters: the tests compare the pointer Find returns and
// hand it no connection.
class NullTask : public IncomingConnectionSink {
public:
    void AddIncomingConnection(std::unique_ptr<ConnectionSocket>) override {}
};

// 0x01 0x23 ... 0xEF repeated: its key has every hexadecimal letter.
Sha1Hash LetterHash() {
    Sha1Hash hash;
    // Each byte packs two consecutive digits modulo 16: i = 5 gives 10 and 11, so 0xAB, and i = 8
    // wraps back to 0x01. The last byte, i = 19, is 0x67.
    for (size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<uint8_t>(((i * 2 % 16) << 4) | ((i * 2 + 1) % 16));
    return hash;
}

TEST(GlobalVarTest, KeyIsFortyUpperCaseDigits) {
    EXPECT_EQ(GlobalVar::KeyOf(LetterHash()), "0123456789ABCDEF0123456789ABCDEF01234567");
}

TEST(GlobalVarTest, BothKeyFormsAreAcceptedAndEverythingElseRefused) {
    struct Row {
        const char* key;
        bool accepted;  // AddTorrent's result, and whether the hash then finds the task
    };
    // Accepted keys have 40 plain digits or 20 groups of a percent sign and two digits, 60
    // characters. Several refused rows keep the right length and spoil one character, so a length
    // check alone would not pass.
    const Row rows[] = {
        {"0123456789ABCDEF0123456789ABCDEF01234567", true},
        {"0123456789abcdef0123456789abcdef01234567", true},
        {"0123456789ABCDEF0123456789ABCDEf01234567", true},
        // The escaped form VLK_Torrent_GetHexInfoHash returns, and in lower case.
        {"%01%23%45%67%89%AB%CD%EF%01%23%45%67%89%AB%CD%EF%01%23%45%67", true},
        {"%01%23%45%67%89%ab%cd%ef%01%23%45%67%89%ab%cd%ef%01%23%45%67", true},
        {"0123456789ABCDEF0123456789ABCDEF0123456", false},
        {"0123456789ABCDEF0123456789ABCDEF012345678", false},
        {"0123456789ABCDEF0123456789ABCDEF0123456G", false},
        {"0123456789ABCDEF0123456789ABCDEF0123456 ", false},
        {"%01%23%45%67%89%AB%CD%EF%01%23%45%67%89%AB%CD%EF%01%23%45%6", false},
        {"%01%23%45%67%89%AB%CD%EF%01%23%45%67%89%AB%CD%EF%01%23%45-67", false},
        {"%01%23%45%67%89%AB%CD%EF%01%23%45%67%89%AB%CD%EF%01%23%45%6G", false},
        {"%%1%23%45%67%89%AB%CD%EF%01%23%45%67%89%AB%CD%EF%01%23%45%67", false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        // A fresh registry for each row keeps an earlier key from satisfying a later lookup.
        GlobalVar registry;
        NullTask task;
        EXPECT_EQ(registry.AddTorrent(row.key, &task), row.accepted);
        EXPECT_EQ(registry.Find(LetterHash()), row.accepted ? &task : nullptr);
        EXPECT_EQ(GlobalVar::NormalizeKey(row.key),
                  row.accepted ? GlobalVar::KeyOf(LetterHash()) : std::string());
        // Removing by any accepted form ends the routing.
        EXPECT_EQ(registry.RemoveTorrent(row.key), row.accepted);
        EXPECT_EQ(registry.Find(LetterHash()), nullptr);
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

    // Well formed but never added, unlike the empty key after it, which is malformed; neither may
    // disturb the stored task.
    registry.RemoveTorrent("FEDCBA9876543210FEDCBA9876543210FEDCBA98");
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
    // The first eight characters match, so the difference must lie after the prefix.
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace vlk
