#pragma once
// A UDP tracker on 127.0.0.1 for tests of the UDP tracker client, written with a plain socket
// on a thread of its own. It records every datagram it receives and answers each with the next
// scripted reply; with the script used up it answers as a working tracker does:
//
//   connect request (16 bytes)  -> action 0, the request's transaction id, kConnectionId
//   announce request (any other) -> action 1, the transaction id, interval, leechers, seeders
//                                   and the peers set with SetPeers
//
// A scripted reply takes that answer and breaks it: a given length (cut short, or filled up
// with peer entries past the end), an error reply (action 3 and a message), a wrong transaction
// id, the other step's action, or no answer at all; then_answer sends the working answer right
// after the broken one.

#include <poll.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/net/socket.h"
#include "kernel/platform/wakeup_event.h"

namespace vlk::test {

struct FakeUdpReply {
    enum class Kind { kAnswer, kErrorAction, kWrongTransaction, kWrongAction, kSilence };
    Kind kind = Kind::kAnswer;
    size_t length = 0;  // the datagram's size; 0 keeps the natural size
    bool then_answer = false;
    std::string message{};  // kErrorAction: the text after action and transaction id
};

class FakeUdpTracker {
public:
    static constexpr uint64_t kConnectionId = 0x0123456789ABCDEFull;
    static constexpr uint32_t kInterval = 1800;
    static constexpr uint32_t kLeechers = 5;
    static constexpr uint32_t kSeeders = 7;

    FakeUdpTracker();
    // Stops and joins the thread.
    ~FakeUdpTracker();
    FakeUdpTracker(const FakeUdpTracker&) = delete;
    FakeUdpTracker& operator=(const FakeUdpTracker&) = delete;

    int port() const { return port_; }
    // "udp://127.0.0.1:<port>/announce"
    std::string Url() const;

    // Replies for the next datagrams, in order.
    void Script(std::vector<FakeUdpReply> replies);
    // Peers of a working announce reply: 6 bytes each (address, port), in network order.
    void SetPeers(std::string peers);
    // Waits until count datagrams arrived (hang guard); false when the guard ran out.
    bool WaitForRequests(size_t count);
    std::vector<std::string> Requests();
    // The port the last request came from (0 before the first).
    uint16_t ClientPort();

private:
    void ThreadMain();
    void Answer(const std::string& request, const sockaddr_in& from);
    std::string WorkingReply(const std::string& request);

    Socket socket_;
    int port_ = 0;
    WakeupEvent stop_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable arrived_;
    std::deque<FakeUdpReply> script_;
    std::string peers_;
    std::vector<std::string> requests_;
    uint16_t client_port_ = 0;

    std::thread thread_;
};

}  // namespace vlk::test
