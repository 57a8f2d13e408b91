#include "wrapper/download_job.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/raw_peer.h"
#include "support/serving_peer.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_torrent.h"
#include "support/wait_until.h"
#include "wrapper_test_support.h"

namespace {

using pellago::DownloadJob;
using pellago::KernelBinding;
using vlk::test::ReadFile;
using vlk::test::TempDir;
using vlk::test::TestFile;

constexpr const char* kPleaseSelect = "Please select the Torrent file!";
constexpr const char* kStartFailed =
    "Failed to sart download, Please visit https://pellago.org/support to get technical "
    "support!";

// The kernel's settings every test uses: no UPnP, listening on 127.0.0.1 only.
constexpr const char* kKernelSettings =
    "[Settings_IntType]\nupnp_support=0\nfix_port=0\nminport=20001\nmaxport=30000\n"
    "[Settings_StrType]\nbind_ip=127.0.0.1\n";

// A job over a kernel written into a folder of the test, its clock moved by the test and its
// messages collected.
class DownloadJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VELKOR_LOG_DIR", dir_.File("logs").c_str(), 1);
        kernel_ = std::make_unique<KernelBinding>(dir_.File("home"), pellago::test::Images());
        ASSERT_EQ(kernel_->BoundCount(), pellago::kExportSlots) << kernel_->Error();
        job_ = std::make_unique<DownloadJob>(
            *kernel_, DownloadJob::Options{kernel_->Folder(), clock_.Source(),
                                           [this](const std::string& line) {
                                               std::lock_guard hold(messages_lock_);
                                               messages_.push_back(line);
                                           }});
    }
    void TearDown() override {
        if (job_) job_->OnExit();
        job_.reset();
        kernel_.reset();
        unsetenv("VELKOR_LOG_DIR");
    }

    std::vector<std::string> Messages() {
        std::lock_guard hold(messages_lock_);
        return messages_;
    }
    int ContextIsInit() const {
        return kernel_->Call<decltype(&VLK_Context_IsInit)>(pellago::kSlot_VLK_Context_IsInit);
    }
    // The host INI: the kernel's settings followed by dll_lines in section dll.
    std::string WriteIni(const std::string& dll_lines) {
        return dir_.Write("host.ini", std::string(kKernelSettings) + "[dll]\n" + dll_lines);
    }
    uint16_t ListenPort() const {
        return kernel_->Call<decltype(&VLK_Context_GetListenPort)>(
            pellago::kSlot_VLK_Context_GetListenPort);
    }
    vlk::Sha1Hash InfoHash() const {
        vlk::Sha1Hash hash{};
        const auto open =
            kernel_->Typed<decltype(&VLK_Torrent_Open)>(pellago::kSlot_VLK_Torrent_Open);
        const auto get = kernel_->Typed<decltype(&VLK_Torrent_GetInfoHash)>(
            pellago::kSlot_VLK_Torrent_GetInfoHash);
        const auto close =
            kernel_->Typed<decltype(&VLK_Torrent_Close)>(pellago::kSlot_VLK_Torrent_Close);
        const VLK_HANDLE torrent = open(dir_.File("t.torrent").c_str(), 0, nullptr);
        if (torrent == nullptr) return hash;
        std::copy_n(get(torrent), hash.size(), hash.begin());
        close(torrent);
        return hash;
    }
    // A single-file torrent of data that no peer serves (its tracker is a closed port).
    std::string WriteTorrent() {
        return vlk::test::WriteTorrent(dir_, "t.torrent", "t.bin", files_, kPiece, data_, true);
    }
    // Starts the job on WriteTorrent with dll_lines in the host INI, into dl/.
    void Start(const std::string& dll_lines) {
        job_->GetinitInfo(WriteIni(dll_lines).c_str());
        job_->SetDownInfo(WriteTorrent().c_str(), dir_.File("dl").c_str());
        ASSERT_EQ(job_->StartDownLoad(), 1) << ::testing::PrintToString(Messages());
    }
    // One second of the watchdog: the tick has ended when this returns.
    ::testing::AssertionResult Tick() {
        return pellago::test::TickAfter(clock_, job_->Timer(), 1.0);
    }

    static constexpr uint32_t kPiece = 16384;
    TempDir dir_;
    pellago::test::SharedClock clock_;
    std::unique_ptr<KernelBinding> kernel_;
    std::unique_ptr<DownloadJob> job_;
    std::mutex messages_lock_;
    std::vector<std::string> messages_;
    const std::vector<uint8_t> data_ = vlk::test::MakeData(3 * kPiece + 1000, 7);
    const std::vector<TestFile> files_ = {{"t.bin", data_.size()}};
};

TEST_F(DownloadJobTest, ReadsTheHostIni) {
    struct Row {
        const char* text;
        pellago::JobSettings expected;
    };
    const Row rows[] = {
        {"", {}},
        {"[Banner]\nMain=http://a.example/\nHomePage=http://b.example/\n"
         "[APPSetting]\nDownFolder=D:\n"
         "[dll]\nMaxUploadPeer=4\nRetryCycle=0\nPeerSource=127.0.0.1\nPeerPort=6881\n",
         {"http://a.example/", "http://b.example/", "D:", 4, 0, "127.0.0.1", 6881}},
        {"[dll]\nmaxuploadpeer= 7 slots\nRetryCycle=-3\nPeerPort=port\n",
         {pellago::kMakerAddress, pellago::kMakerAddress, "", 7, -3, "", 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        job_->GetinitInfo(dir_.Write("host.ini", row.text).c_str());
        const pellago::JobSettings got = job_->Settings();
        EXPECT_EQ(got.banner_main, row.expected.banner_main);
        EXPECT_EQ(got.home_page, row.expected.home_page);
        EXPECT_EQ(got.down_folder, row.expected.down_folder);
        EXPECT_EQ(got.max_upload_peer, row.expected.max_upload_peer);
        EXPECT_EQ(got.retry_cycle, row.expected.retry_cycle);
        EXPECT_EQ(got.peer_source, row.expected.peer_source);
        EXPECT_EQ(got.peer_port, row.expected.peer_port);
    }
}

TEST_F(DownloadJobTest, StartWithoutTorrentOnlyAsksForIt) {
    job_->GetinitInfo(WriteIni("RetryCycle=1\n").c_str());
    EXPECT_EQ(job_->StartDownLoad(), 0);
    EXPECT_EQ(Messages(), std::vector<std::string>{kPleaseSelect});
    EXPECT_EQ(ContextIsInit(), 0);
    EXPECT_FALSE(job_->IsWatchdogStarted());
    EXPECT_EQ(job_->StartCount(), 0);
}

// The designed message is followed by why the torrent could not be opened.
TEST_F(DownloadJobTest, TorrentThatCannotBeOpenedFailsTheStartWithTheReason) {
    const std::string bad = dir_.Write("bad.torrent", "d4:infoi1ee");
    const std::string missing = dir_.File("missing.torrent");
    struct Row {
        std::string torrent;
        std::string reason;  // what the message ends with, the kernel's own words left out
    };
    const Row rows[] = {
        {bad, bad + ": bad metainfo - "},
        {missing, "cannot open " + missing + ": No such file or directory"},
    };
    job_->GetinitInfo(WriteIni("").c_str());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.torrent);
        {
            std::lock_guard hold(messages_lock_);
            messages_.clear();
        }
        job_->SetDownInfo(row.torrent.c_str(), dir_.File("dl").c_str());
        EXPECT_EQ(job_->StartDownLoad(), 0);
        const std::vector<std::string> messages = Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].starts_with(std::string(kStartFailed) + " Reason: " + row.reason))
            << messages[0];
        EXPECT_FALSE(job_->IsWatchdogStarted());
        // The context was started, and OnExit releases it.
        EXPECT_EQ(ContextIsInit(), 1);
        job_->OnExit();
        EXPECT_EQ(ContextIsInit(), 0);
    }
}

TEST_F(DownloadJobTest, SetMaxPeerCntWritesOnlyThatKey) {
    const std::string before = std::string(kKernelSettings) +
                               "; slots for the host\n[dll]\nMaxUploadPeer=10\nRetryCycle=0\n"
                               "[APPSetting]\nDownFolder=/data\n";
    const std::string after = std::string(kKernelSettings) +
                              "; slots for the host\n[dll]\nMaxUploadPeer=4\nRetryCycle=0\n"
                              "[APPSetting]\nDownFolder=/data\n";
    const std::string ini = dir_.Write("host.ini", before);
    job_->GetinitInfo(ini.c_str());
    job_->SetMaxPeerCnt(4);
    EXPECT_EQ(ReadFile(ini), after);
    EXPECT_EQ(job_->Settings().max_upload_peer, 4);
}

// A running download with RetryCycle=0: no watchdog; the sizes come from the torrent, and the
// upload slots change on the live download too.
TEST_F(DownloadJobTest, RetryCycleZeroStartsNoTimer) {
    Start("RetryCycle=0\n");
    EXPECT_FALSE(job_->IsWatchdogStarted());
    EXPECT_EQ(job_->GetToTalFileSize(), static_cast<int64_t>(data_.size()));
    EXPECT_EQ(job_->GetTotalFileHaveSize(), 0);
    job_->SetMaxPeerCnt(4);
    EXPECT_NE(ReadFile(dir_.File("host.ini")).find("MaxUploadPeer=4\n"), std::string::npos);
    EXPECT_EQ(Messages(), std::vector<std::string>{});
    job_->OnExit();
    EXPECT_EQ(ContextIsInit(), 0);
    EXPECT_EQ(job_->GetTotalFileHaveSize(), 0);
}

// Nothing arrives: each RetryCycle seconds the whole start is made again. Once the bytes present
// change (a peer came and served the data), the watchdog ends and no further restart happens.
TEST_F(DownloadJobTest, StalledStartRestartsUntilDataArrives) {
    Start("RetryCycle=2\n");
    ASSERT_TRUE(job_->IsWatchdogStarted());
    for (const int starts : {1, 2, 2, 3}) {
        ASSERT_TRUE(Tick());
        EXPECT_EQ(job_->StartCount(), starts);
        EXPECT_TRUE(job_->IsWatchdogStarted());
    }
    EXPECT_EQ(ContextIsInit(), 1);

    // A seed connects to the restarted context and the download completes.
    const std::string bytes(data_.begin(), data_.end());
    vlk::test::ServingPeer seed(bytes, kPiece);
    ASSERT_TRUE(seed.peer().Connect(ListenPort()));
    ASSERT_TRUE(seed.peer().SendHandshake(InfoHash(), vlk::test::TestPeerId(1)));
    seed.Start();
    const int64_t total = static_cast<int64_t>(data_.size());
    ASSERT_TRUE(vlk::test::WaitUntil([&] { return job_->GetTotalFileHaveSize() == total; }));
    ASSERT_TRUE(Tick());
    EXPECT_FALSE(job_->IsWatchdogStarted());
    // A tick that comes late (it waited for the lock while the watchdog ended) does nothing.
    job_->Tick();
    job_->Tick();
    EXPECT_EQ(job_->StartCount(), 3);
    EXPECT_EQ(Messages(), std::vector<std::string>{});
    job_->OnExit();
    EXPECT_EQ(ReadFile(dir_.File("dl/t.bin")), bytes);
}

}  // namespace
