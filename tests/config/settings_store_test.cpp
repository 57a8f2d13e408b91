#include "kernel/config/settings_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>

#include "kernel/config/ini_file.h"
#include "kernel/config/setting_defaults.h"
#include "kernel/net/encoding.h"
#include "kernel/peer/peer_id.h"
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

// The settings config/config.ini moves away from the defaults of setting_defaults.h, each on
// purpose; every other key it sets must carry the default. A change to a shipped value or to a
// default changes this table with it.
struct ShippedOverride {
    const char* key;
    double value;
    const char* reason;
};
constexpr ShippedOverride kShippedOverrides[] = {
    {"timeout_check_interval", 60, "idle connections are looked at every minute, not every two"},
    {"rerequest_interval", 300, "ask the trackers again every five minutes"},
    {"socket_timeout", 30, "a peer behind a slow link gets 30 s to accept, not 2"},
    {"max_uploads", 7, "fewer upload slots, each of them faster, for home uplinks"},
    {"port", 26500, "the fixed listen port (fix_port=1) of the desktop installation"},
    {"minport", 6881, "the usual BitTorrent port range when the fixed port is taken"},
    {"maxport", 6999, "the usual BitTorrent port range when the fixed port is taken"},
    {"max_allow_in", 100, "room for more incoming peers in large swarms"},
    {"rarest_first_cutoff", 5, "one more random piece before rarest first"},
    {"no_peer_id", 1, "ask trackers for compact lists without peer ids"},
    {"socket_try_connection", 3, "give up on an unreachable peer after three tries"},
};

TEST(SettingsStore, ShippedConfigurationFile) {
    const std::string path = std::string(VLK_SOURCE_DIR) + "/config/config.ini";
    // Every setting the kernel reads, by type.
    const IntSetting ints[] = {
        kMaxUploads,
        kDownloadSliceSize,
        kRequestBacklog,
        kMaxMessageLength,
        kListenPort,
        kFixPort,
        kPort,
        kMinPort,
        kMaxPort,
        kMaxInitiate,
        kMaxAllowIn,
        kRarestFirstCutoff,
        kMinUploads,
        kFixClientId,
        kNoPeerId,
        kPreallocDiskSpace,
        kUpnpSupport,
        kRandomUpnpPort,
        kAddQlnExtFile,
        kMaxTrackerFailure,
        kSocketTryConnection,
        kAllowPrivilegedPorts,
        kBitstormMode,
    };
    const FloatSetting floats[] = {
        kKeepaliveInterval, kTimeout,         kTimeoutCheckInterval, kMaxRatePeriod,
        kUploadRateFudge,   kSnubTime,        kRerequestInterval,    kSocketTimeout,
        kMaxUploadRate,     kMaxDownloadRate, kKillLazypeerTime,     kRequestPipelineSeconds,
        kPeerReplaceGrace,
    };
    const StringSetting strings[] = {kReportIp, kBindIp};
    const auto known = [&](std::string_view section, std::string_view key) {
        const auto named = [&](const auto& setting) { return EqualsIgnoreCase(setting.key, key); };
        if (section == kIntSection) return std::any_of(std::begin(ints), std::end(ints), named);
        if (section == kFloatSection) {
            return std::any_of(std::begin(floats), std::end(floats), named);
        }
        if (section == kStringSection) {
            return std::any_of(std::begin(strings), std::end(strings), named);
        }
        return section == kBinarySection && EqualsIgnoreCase(key, kMyIdKey);
    };
    const auto whole_number = [](const std::string& text) {
        char* end = nullptr;
        std::strtoll(text.c_str(), &end, 10);
        return !text.empty() && *end == '\0';
    };
    const auto real_number = [](const std::string& text) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        return !text.empty() && *end == '\0' && std::isfinite(value);
    };

    // It parses into the typed sections only, each key a known setting of its section's type
    // with a value of that type.
    IniFile ini;
    ASSERT_TRUE(ini.Load(path));
    ASSERT_FALSE(ini.SectionNames().empty());
    for (const std::string& name : ini.SectionNames()) {
        for (const auto& [key, value] : ini.FindSection(name)->entries) {
            SCOPED_TRACE(name + " " + key + "=" + value);
            EXPECT_TRUE(known(name, key));
            if (name == kIntSection) {
                EXPECT_TRUE(whole_number(value));
            } else if (name == kFloatSection) {
                EXPECT_TRUE(real_number(value));
            }
        }
    }

    // Loaded, it gives the code's default for every setting but the intended overrides.
    SettingsStore store;
    ASSERT_TRUE(store.Load(path.c_str()));
    const auto expected = [](const char* key, double fallback) {
        for (const ShippedOverride& row : kShippedOverrides) {
            if (EqualsIgnoreCase(row.key, key)) {
                EXPECT_NE(row.value, fallback) << key << " is the default now: " << row.reason;
                return row.value;
            }
        }
        return fallback;
    };
    size_t overridden = 0;
    for (const IntSetting& setting : ints) {
        const double want = expected(setting.key, static_cast<double>(setting.fallback));
        EXPECT_EQ(static_cast<double>(store.Get(setting)), want) << setting.key;
        overridden += want != static_cast<double>(setting.fallback);
    }
    for (const FloatSetting& setting : floats) {
        const double want = expected(setting.key, setting.fallback);
        EXPECT_DOUBLE_EQ(store.Get(setting), want) << setting.key;
        overridden += want != setting.fallback;
    }
    EXPECT_EQ(overridden, std::size(kShippedOverrides));  // no row names an unknown key
    for (const StringSetting& setting : strings) {
        EXPECT_EQ(store.Get(setting), setting.fallback) << setting.key;
    }

    // The stored client id, used when a host sets fix_client_id, is a whole peer id of ours.
    std::vector<uint8_t> id;
    ASSERT_TRUE(store.GetBinary(kMyIdKey, id));
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(std::string(id.begin(), id.begin() + 8), kOwnPeerIdPrefix);
}

}  // namespace
}  // namespace vlk
