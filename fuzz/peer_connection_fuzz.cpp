// Arbitrary bytes from a remote peer through a whole connection's receive parser: the staged
// handshake with its peer-id checks, framing (with long messages streamed past), every message
// handler, the upload side's request checks and peer lists feeding the address queue. The
// input is fed in pieces whose sizes come from its first byte, so messages split across reads
// are exercised too. After each piece the connection holds at most an unfinished message, never
// more than its receive floor.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernel/config/log_file.h"
#include "kernel/config/settings_store.h"
#include "kernel/peer/connection_manager.h"
#include "kernel/peer/peer_connection.h"
#include "kernel/peer/peer_host.h"
#include "kernel/platform/timed_task_queue.h"

namespace {

// A running task with no files: every call answers at once, nothing is logged.
class FuzzHost : public vlk::PeerHost {
public:
    double Now() const override { return 1000.0; }
    bool IsActive() const override { return true; }
    bool IsPaused() const override { return false; }
    bool HasAllData() const override { return false; }
    vlk::LogFile& Log() override { return log_; }
    const vlk::SettingsStore& Settings() const override { return settings_; }
    vlk::TimedTaskQueue& Tasks() override { return tasks_; }
    void WakeUp() override {}
    vlk::PieceStore* OpenStore() override { return nullptr; }
    vlk::Sha1Hash InfoHash() const override {
        vlk::Sha1Hash hash{};
        std::memcpy(hash.data(), "velkor-fuzz-infohash", hash.size());
        return hash;
    }
    vlk::LocalEndpoint Local() const override {
        vlk::LocalEndpoint local;
        std::memcpy(local.peer_id.bytes.data(), "*QLN065-fuzzfuzzfuzz", 20);
        local.listen_port = 9001;
        return local;
    }
    bool UploadLimitReached() override { return false; }
    void CountUploaded(uint64_t) override {}
    vlk::DownloadServices* Transfer() override { return nullptr; }
    vlk::Choker* PeerChoker() override { return nullptr; }

private:
    vlk::LogFile log_;
    vlk::SettingsStore settings_;
    vlk::TimedTaskQueue tasks_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FuzzHost host;
    vlk::ConnectionManager manager(host);
    auto connection = std::make_unique<vlk::PeerConnection>(manager, host);
    connection->StartIncoming(std::make_unique<vlk::ConnectionSocket>());
    const size_t piece = size_t{data[0]} + 1;
    for (size_t at = 1; at < size && connection->IsRunning(); at += piece) {
        const size_t length = std::min(piece, size - at);
        connection->Receive(vlk::WireBytes(data + at, length));
        const vlk::ConnectionSocket& socket = *connection->socket();
        if (socket.receive_buffer().length() > socket.receive_floor()) std::abort();
    }
    return 0;
}
