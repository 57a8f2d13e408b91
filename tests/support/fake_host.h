#pragma once
// FakeHost: a download task reduced to what its peers see of it, so that a peer connection, its
// upload and download sides, the request registry and the task picker can be run alone (by unit
// tests and by the peer connection fuzz target). It answers PeerHost and DownloadServices from
// public fields and records what the peers tell the task. Time is the field `now`, which also
// drives the timed tasks; the test moves it.
//
// Without a store it is a running task with no files: Transfer() is null, so connections only
// record what remotes announce. With a store (and once the test started the picker on it) the
// connections download into it.

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/config/log_file.h"
#include "kernel/config/setting_defaults.h"
#include "kernel/config/settings_store.h"
#include "kernel/peer/peer_host.h"
#include "kernel/platform/timed_task_queue.h"
#include "kernel/transfer/peer_download.h"
#include "kernel/transfer/request_registry.h"
#include "kernel/transfer/task_picker.h"

namespace vlk::test {

class FakeHost : public PeerHost, public DownloadServices {
public:
    explicit FakeHost(PieceStore* store = nullptr) : store_(store) {}
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // Both sides.
    double Now() const override { return now; }
    bool IsPaused() const override { return false; }
    PieceStore* OpenStore() override { return store_; }

    // PeerHost.
    bool IsActive() const override { return true; }
    bool HasAllData() const override { return false; }
    LogFile& Log() override { return log; }
    const SettingsStore& Settings() const override { return settings; }
    TimedTaskQueue& Tasks() override { return tasks; }
    void WakeUp() override {}
    Sha1Hash InfoHash() const override {
        Sha1Hash hash{};
        std::memcpy(hash.data(), "velkor-fuzz-infohash", hash.size());
        return hash;
    }
    LocalEndpoint Local() const override {
        LocalEndpoint local;
        std::memcpy(local.peer_id.bytes.data(), "*QLN065-fuzzfuzzfuzz", local.peer_id.bytes.size());
        local.listen_port = 9001;
        return local;
    }
    bool UploadLimitReached() override { return false; }
    void CountUploaded(uint64_t bytes) override { uploaded += bytes; }
    DownloadServices* Transfer() override { return store_ != nullptr ? this : nullptr; }
    Choker* PeerChoker() override { return nullptr; }

    // DownloadServices.
    PiecePicking* Picker() override { return picker.IsReady() ? &picker : nullptr; }
    RequestRegistry& Requests() override { return requests; }
    bool DownloadLimitReached() override { return false; }
    bool DownloadLimited() const override { return false; }
    void CountRequested(uint64_t bytes) override { requested += bytes; }
    bool SelectedComplete() const override { return false; }
    void CountReceived(uint64_t bytes, double) override { received += bytes; }
    void CountRedundant(uint64_t bytes) override { redundant += bytes; }
    void FatalWriteError(int error) override { fatal = error; }
    void PieceCompleted(uint32_t piece) override { completed.push_back(piece); }
    void PieceFailed(uint32_t piece) override { failed.push_back(piece); }
    double SnubTime() const override { return settings.Get(kSnubTime); }

    double now = 1000;
    LogFile log;  // never opened: nothing is written
    SettingsStore settings;
    TimedTaskQueue tasks{[this] { return now; }};
    TaskPicker picker;
    RequestRegistry requests;
    // What the peers told the task.
    uint64_t requested = 0;
    uint64_t received = 0;
    uint64_t redundant = 0;
    uint64_t uploaded = 0;
    int fatal = 0;
    std::vector<uint32_t> completed;
    std::vector<uint32_t> failed;

private:
    PieceStore* store_;
};

}  // namespace vlk::test
