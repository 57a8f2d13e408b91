#include "kernel/config/settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "kernel/config/ini_file.h"
#include "kernel/net/encoding.h"
#include "tests/support/temp_dir.h"

namespace vlk {
namespace {

using test::ReadFile;
using test::TempDir;

constexpr char kSample[] =
    "[Settings_IntType]\n"
    "port=26500\n"
    "slice=7abc\n"
    "neg=  -42\n"
    "junk=abc\n"
    "dup=1\n"
    "[Settings_inttype]\n"
    "only_in_wrong_case=5\n"
    "[Settings_FloatType]\n"
    "keepalive_interval=120.000000\n"
    "dup=2.5\n"
    "bad_float=nan\n"
    "[Settings_StrType]\n"
    "report_ip=\n"
    "bind_ip=10.0.0.1\n"
    "[Settings_BinType]\n"
    "two=%2A%51\n"
    "lower=%2a%5F\n"
    "short=%2A%5\n"
    "empty=\n"
    "noise=%2A%51xy\n"
    "nohex=%zz%51\n"
    "[Other]\n"
    "stray=1\n";

class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store_.Load(dir_.Write("c.ini", kSample).c_str())); }
    TempDir dir_;
    SettingsStore store_;
};

TEST_F(SettingsStoreTest, IntLookups) {
    struct Row {
        const char* key;
        int64_t fallback;
        int64_t expected;
    };
    const Row rows[] = {
        {"PORT", 9001, 26500},           // keys ignore case
        {"slice", 0, 7},                 // reading stops at the first non-digit
        {"neg", 0, -42},                 // leading blanks and sign
        {"junk", 9, 0},                  // no digits reads as 0, not the default
        {"keepalive_interval", 11, 11},  // float entry: the caller's default
        {"only_in_wrong_case", 3, 3},    // section name differs in case: ignored
        {"stray", 4, 4},                 // unknown section ignored
        {"absent", -1, -1},
        {"dup", 8, 8},  // a later section's entry of the same key replaced it (now a float)
    };
    for (const Row& row : rows) {
        EXPECT_EQ(store_.GetInt(row.key, row.fallback), row.expected) << row.key;
    }
}

TEST_F(SettingsStoreTest, FloatAndStringLookups) {
    EXPECT_DOUBLE_EQ(store_.GetFloat("keepalive_interval", 1.0), 120.0);
    EXPECT_DOUBLE_EQ(store_.GetFloat("dup", 1.0), 2.5);
    EXPECT_DOUBLE_EQ(store_.GetFloat("port", 1.0), 1.0);
    EXPECT_DOUBLE_EQ(store_.GetFloat("bad_float", 1.0), 1.0);  // non-finite: the default

    struct Row {
        const char* key;
        const char* expected;
    };
    const Row rows[] = {
        {"keepalive_interval", "120.000000"},  // any type answers GetString
        {"report_ip", ""},                     // present but empty beats the default
        {"BIND_IP", "10.0.0.1"},
        {"absent", "(default)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(store_.GetString(row.key, "(default)"), row.expected) << row.key;
    }
    EXPECT_EQ(store_.Get(kBindIp), "10.0.0.1");
    EXPECT_EQ(store_.Get(kPort), 26500);
    EXPECT_EQ(store_.Get(kMaxUploads), 10);  // absent: the central default
}

TEST_F(SettingsStoreTest, BinaryDecoding) {
    struct Row {
        const char* key;
        bool ok;
        std::vector<uint8_t> bytes;
    };
    const Row rows[] = {
        {"two", true, {0x2A, 0x51}}, {"lower", true, {0x2A, 0x5F}},
        {"short", false, {}},  // one byte decoded, then characters remain
        {"empty", false, {}},        {"noise", false, {}},
        {"nohex", false, {}},        {"port", false, {}},  // not a binary entry
        {"absent", false, {}},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> out = {9, 9, 9};
        EXPECT_EQ(store_.GetBinary(row.key, out), row.ok) << row.key;
        EXPECT_EQ(out, row.bytes) << row.key;
    }
}

TEST(SettingsStore, LoadFailuresLeaveTheStoreEmpty) {
    TempDir dir;
    SettingsStore store;
    EXPECT_FALSE(store.Load(nullptr));
    EXPECT_EQ(store.FilePath(), "");

    ASSERT_TRUE(store.Load(dir.Write("a.ini", "[Settings_IntType]\nport=1\n").c_str()));
    EXPECT_EQ(store.Count(), 1u);
    EXPECT_FALSE(store.Load(nullptr));  // null changes nothing
    EXPECT_EQ(store.GetInt("port", 0), 1);

    const std::string missing = dir.File("missing.ini");
    EXPECT_FALSE(store.Load(missing.c_str()));
    EXPECT_EQ(store.Count(), 0u);
    EXPECT_EQ(store.GetInt("port", 9001), 9001);
    EXPECT_EQ(store.FilePath(), "");  // nothing to write back to

    EXPECT_FALSE(store.Load(dir.Write("empty.ini", "").c_str()));
    EXPECT_EQ(store.Count(), 0u);
}

TEST(SettingsStore, WriteThroughGoesOnlyToAFileThatWasRead) {
    // The peer identity is written through at start-up: a configuration path that names no
    // file must not make one appear. Each row loads `content` (none: the file is missing),
    // after a store that had loaded another file, then writes one value through.
    TempDir dir;
    struct Row {
        const char* name;
        std::optional<std::string> content;
        bool loads;
        std::optional<std::string> after;  // the file after the write; none: no file
    };
    const Row rows[] = {
        {"missing", std::nullopt, false, std::nullopt},
        {"empty", "", false, "[Settings_BinType]\nMyID=%2A\n"},
        {"loaded", "[Settings_IntType]\nport=1\n", true,
         "[Settings_IntType]\nport=1\n[Settings_BinType]\nMyID=%2A\n"},
    };
    const uint8_t id[] = {0x2A};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string earlier = dir.Write("earlier.ini", "[Settings_IntType]\nport=2\n");
        const std::string path = dir.File(std::string(row.name) + ".ini");
        if (row.content) dir.Write(std::string(row.name) + ".ini", *row.content);
        SettingsStore store;
        ASSERT_TRUE(store.Load(earlier.c_str()));
        EXPECT_EQ(store.Load(path.c_str()), row.loads);
        EXPECT_EQ(store.FilePath(), row.after ? path : "");
        EXPECT_TRUE(store.SetBinary("MyID", id, sizeof id, true));
        EXPECT_EQ(std::filesystem::exists(path), row.after.has_value());
        if (row.after) {
            EXPECT_EQ(ReadFile(path), *row.after);
        }
        EXPECT_EQ(ReadFile(earlier), "[Settings_IntType]\nport=2\n");
    }
}

TEST(SettingsStore, SetReplacesInPlaceAndWritesThrough) {
    TempDir dir;
    const std::string original =
        "[Settings_IntType]\n;port comment\nPort=1\n\n[Settings_BinType]\n\n;id\nMyID=\n";
    const std::string path = dir.Write("c.ini", original);
    SettingsStore store;
    ASSERT_TRUE(store.Load(path.c_str()));

    // In memory only: the file is untouched and the entry changes type.
    EXPECT_TRUE(store.Set(SettingType::kFloat, "PORT", "2.5", false));
    EXPECT_EQ(store.Count(), 2u);
    EXPECT_EQ(store.GetInt("port", 7), 7);
    EXPECT_DOUBLE_EQ(store.GetFloat("port", 0), 2.5);
    EXPECT_EQ(ReadFile(path), original);

    const uint8_t id[] = {0x2A, 0x51, 0x00, 0xFF};
    ASSERT_TRUE(store.SetBinary("MyID", id, sizeof id, true));
    EXPECT_EQ(ReadFile(path),
              "[Settings_IntType]\n;port comment\nPort=1\n\n[Settings_BinType]\n\n;id\n"
              "MyID=%2A%51%00%FF\n");
    std::vector<uint8_t> back;
    ASSERT_TRUE(store.GetBinary("myid", back));
    EXPECT_EQ(back, std::vector<uint8_t>(id, id + sizeof id));

    // A store reloaded from the file sees the written value.
    SettingsStore reloaded;
    ASSERT_TRUE(reloaded.Load(path.c_str()));
    ASSERT_TRUE(reloaded.GetBinary("MyID", back));
    EXPECT_EQ(back.size(), 4u);

    // Without a file path nothing is written, and that is not a failure.
    SettingsStore unbound;
    EXPECT_TRUE(unbound.Set(SettingType::kInt, "k", "1", true));
    EXPECT_EQ(unbound.GetInt("k", 0), 1);
}

TEST(SettingsStore, ShippedConfigurationFile) {
    const std::string path = std::string(VLK_SOURCE_DIR) + "/config/config.ini";
    IniFile ini;
    ASSERT_TRUE(ini.Load(path));
    EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{kFloatSection, kIntSection,
                                                            kStringSection, kBinarySection}));
    struct Row {
        const char* section;
        const char* key;
        const char* value;
    };
    const Row rows[] = {
        {kFloatSection, "keepalive_interval", "120.000000"},
        {kFloatSection, "timeout", "300.000000"},
        {kFloatSection, "timeout_check_interval", "60.000000"},
        {kFloatSection, "max_rate_period", "20.000000"},
        {kFloatSection, "upload_rate_fudge", "5.000000"},
        {kFloatSection, "snub_time", "30.000000"},
        {kFloatSection, "rerequest_interval", "300.000000"},
        {kFloatSection, "socket_timeout", "30.000000"},
        {kFloatSection, "max_upload_rate", "0.0"},
        {kFloatSection, "max_download_rate", "0.0"},
        {kFloatSection, "kill_lazypeer_time", "1200.000000"},
        {kIntSection, "max_uploads", "7"},
        {kIntSection, "download_slice_size", "16384"},
        {kIntSection, "request_backlog", "5"},
        {kIntSection, "max_message_length", "8388608"},
        {kIntSection, "listen_port", "0"},
        {kIntSection, "fix_port", "1"},
        {kIntSection, "port", "26500"},
        {kIntSection, "minport", "6881"},
        {kIntSection, "maxport", "6999"},
        {kIntSection, "max_initiate", "55"},
        {kIntSection, "max_allow_in", "100"},
        {kIntSection, "rarest_first_cutoff", "5"},
        {kIntSection, "min_uploads", "4"},
        {kIntSection, "fix_client_id", "0"},
        {kIntSection, "no_peer_id", "1"},
        {kIntSection, "prealloc_disk_space", "0"},
        {kIntSection, "upnp_support", "1"},
        {kIntSection, "random_upnp_port", "0"},
        {kIntSection, "add_qln_ext_file", "0"},
        {kIntSection, "max_tracker_failure", "20"},
        {kIntSection, "socket_try_connection", "3"},
        {kStringSection, "report_ip", ""},
        {kStringSection, "bind_ip", ""},
    };
    size_t settings = 0;
    for (const std::string& name : ini.SectionNames())
        settings += ini.FindSection(name)->entries.size();
    EXPECT_EQ(settings, std::size(rows) + 1);  // + MyID; nothing else, display_interval commented
    for (const Row& row : rows) {
        EXPECT_EQ(ini.Find(row.section, row.key), std::optional<std::string>(row.value)) << row.key;
    }
    EXPECT_FALSE(ini.Find(kIntSection, "bitstorm_mode"));
    EXPECT_FALSE(ini.Find(kIntSection, "display_interval"));

    // Every key has a comment line before it, and the commented-out lines are in place.
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("\n;number of seconds to pause between sending keepalives\n"
                        "keepalive_interval=120.000000\n"),
              std::string::npos);
    EXPECT_NE(text.find("\ndownload_slice_size=16384\n;32768\n;16384\n"), std::string::npos);
    EXPECT_NE(text.find("\n;time between updates of displayed information, millisecond\n"
                        ";display_interval=50\n"),
              std::string::npos);

    SettingsStore store;
    ASSERT_TRUE(store.Load(path.c_str()));
    EXPECT_EQ(store.GetInt("PORT", 9001), 26500);
    EXPECT_DOUBLE_EQ(store.Get(kTimeoutCheckInterval), 60.0);
    EXPECT_EQ(store.Get(kBitstormMode), 1);
    std::vector<uint8_t> id;
    ASSERT_TRUE(store.GetBinary(kMyIdKey, id));
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(std::string(id.begin(), id.begin() + 8), "*QLN065-");
    EXPECT_EQ(store.GetString(kMyIdKey, ""), EscapeBytes(id.data(), id.size()));  // upper case
}

}  // namespace
}  // namespace vlk
