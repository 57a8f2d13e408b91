/*
 * Answers UDP tracker requests from one thread. For each datagram it builds a working tracker's
 * answer, spoils it as the next scripted reply says, sends it, then records the request and wakes
 * WaitForRequests. Script, peers, requests and client port are shared with the test under mutex_,
 * while sending happens outside the lock. Script and peers are read as a datagram is handled, so
 * set them before the client sends.
 */
#include "tests/support/fake_udp_tracker.h"

#include <arpa/inet.h>

#include <chrono>
#include <utility>

#include "kernel/platform/byte_order.h"
#include "tests/support/loopback.h"

namespace vlk::test {

namespace {

constexpr size_t kConnectRequestSize = 16;
constexpr size_t kPeerSize = 6;
constexpr uint32_t kErrorAction = 3;
// Largest datagram it reads: above any request.
constexpr size_t kMaxDatagram = 4096;

}  // namespace

FakeUdpTracker::FakeUdpTracker() {
    if (socket_.Create(SOCK_DGRAM) && socket_.Bind(0, "127.0.0.1")) port_ = socket_.LocalPort();
    thread_ = std::thread([this] { ThreadMain(); });
}

FakeUdpTracker::~FakeUdpTracker() {
    stop_.Signal();
    thread_.join();
}

std::string FakeUdpTracker::Url() const {
    return "udp://127.0.0.1:" + std::to_string(port_) + "/announce";
}

void FakeUdpTracker::Script(std::vector<FakeUdpReply> replies) {
    std::lock_guard<std::mutex> guard(mutex_);
    script_.assign(replies.begin(), replies.end());
}

void FakeUdpTracker::SetPeers(std::string peers) {
    std::lock_guard<std::mutex> guard(mutex_);
    peers_ = std::move(peers);
}

bool FakeUdpTracker::WaitForRequests(size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return arrived_.wait_for(guard, std::chrono::milliseconds(kHangGuardMs),
                             [&] { return requests_.size() >= count; });
}

std::vector<std::string> FakeUdpTracker::Requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

uint16_t FakeUdpTracker::ClientPort() {
    std::lock_guard<std::mutex> guard(mutex_);
    return client_port_;
}

void FakeUdpTracker::ThreadMain() {
    std::string datagram;
    sockaddr_in from{};
    while (NextDatagram(socket_, stop_.fd(), kMaxDatagram, datagram, from)) Answer(datagram, from);
}

void FakeUdpTracker::Answer(const std::string& request, const sockaddr_in& from) {
    FakeUdpReply reply;
    std::string datagram;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!script_.empty()) {
            reply = script_.front();
            script_.pop_front();
        }
        // Built under the lock because WorkingReply reads peers_. The result has at least 16
        // bytes, so the edits at offsets 0 and 4 below stay in bounds.
        datagram = WorkingReply(request);
    }
    // Kept for then_answer before the switch spoils datagram.
    const std::string answer = datagram;
    switch (reply.kind) {
        case FakeUdpReply::Kind::kAnswer:
            break;
        case FakeUdpReply::Kind::kErrorAction:
            WriteBigEndian32(datagram.data(), kErrorAction);
            datagram.resize(8);
            datagram += reply.message;
            break;
        case FakeUdpReply::Kind::kWrongTransaction:
            WriteBigEndian32(datagram.data() + 4, ReadBigEndian32(datagram.data() + 4) + 1);
            break;
        case FakeUdpReply::Kind::kWrongAction:
            WriteBigEndian32(datagram.data(), ReadBigEndian32(datagram.data()) ^ 1);  // 0 <-> 1
            break;
        case FakeUdpReply::Kind::kSilence:
            datagram.clear();
            break;
    }
    // Applies after the kind's change, so it can cut an error message too. An announce reply
    // without peers has 20 bytes and (20 + 4) % 6 = 0, so a length of 26 adds one whole peer.
    if (reply.length != 0) {
        // Filling up repeats 10.0.0.1:6881 aligned to the peer entries, which start at offset 20
        // (20 + 4 is a multiple of 6), so a longer reply holds more peers.
        const std::string peer = {'\x0a', '\x00', '\x00', '\x01', '\x1a', '\xe1'};
        while (datagram.size() < reply.length) datagram += peer[(datagram.size() + 4) % kPeerSize];
        datagram.resize(reply.length);
    }
    // Tests the kind and not the size, since a length on a kSilence reply has filled the cleared
    // datagram again.
    if (reply.kind != FakeUdpReply::Kind::kSilence) {
        socket_.SendTo(datagram.data(), static_cast<int>(datagram.size()), from, 0);
    }
    // Also goes out after kSilence, where it is the one answer the client gets.
    if (reply.then_answer) socket_.SendTo(answer.data(), static_cast<int>(answer.size()), from, 0);
    // Recorded after the reply went out: a test that sees the request knows its answer is sent.
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
        client_port_ = ntohs(from.sin_port);
    }
    arrived_.notify_all();
}

// The caller holds mutex_. The transaction id sits at offset 12 in both request types; a request
// under 16 bytes gets id 0 instead of a read past its end.
std::string FakeUdpTracker::WorkingReply(const std::string& request) {
    const uint32_t transaction_id =
        request.size() >= kConnectRequestSize ? ReadBigEndian32(request.data() + 12) : 0;
    std::string reply;
    // Size alone tells the steps apart. This reply is 4 + 4 + 8 = 16 bytes; the other has five
    // 4-byte fields, 20 bytes, and then the peers.
    if (request.size() == kConnectRequestSize) {
        AppendBigEndian32(reply, 0);
        AppendBigEndian32(reply, transaction_id);
        AppendBigEndian64(reply, kConnectionId);
        return reply;
    }
    AppendBigEndian32(reply, 1);
    AppendBigEndian32(reply, transaction_id);
    AppendBigEndian32(reply, kInterval);
    AppendBigEndian32(reply, kLeechers);
    AppendBigEndian32(reply, kSeeders);
    return reply + peers_;
}

}  // namespace vlk::test
