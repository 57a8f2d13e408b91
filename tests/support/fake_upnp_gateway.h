#pragma once
// A UPnP Internet gateway on 127.0.0.1 for tests of the port mapper: an SSDP responder on a
// loopback UDP port (where the mapper's searches are sent instead of the multicast group) and
// a FakeHttpServer for the device description and the control URL, scripted in the order the
// mapper asks: the description first, then one reply per SOAP call.
//
// The responder records every datagram and answers each with its reply text, in which "{ST}"
// stands for the search target of the datagram and "{HTTP}" for the server's port; an empty
// reply text keeps it silent.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/net/socket.h"
#include "kernel/net/upnp_port_mapper.h"
#include "kernel/platform/wakeup_event.h"
#include "tests/support/fake_http_server.h"

namespace vlk::test {

class FakeSsdpResponder {
public:
    explicit FakeSsdpResponder(int http_port);
    ~FakeSsdpResponder();
    FakeSsdpResponder(const FakeSsdpResponder&) = delete;
    FakeSsdpResponder& operator=(const FakeSsdpResponder&) = delete;

    int port() const { return port_; }
    // Answers only searches whose target contains only_for (empty: all) with reply.
    void SetReply(std::string reply, std::string only_for = {});
    std::vector<std::string> Datagrams();
    // Waits until count datagrams arrived (hang guard); false when the guard ran out.
    bool WaitForDatagrams(size_t count);

private:
    void ThreadMain();

    Socket socket_;
    int port_ = 0;
    int http_port_ = 0;
    WakeupEvent stop_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string reply_;
    std::string only_for_;
    std::vector<std::string> datagrams_;
    std::thread thread_;
};

// A working gateway's texts.
std::string SearchReply();  // 200, "ST: {ST}", a LOCATION on the HTTP server
// A description with one <service> per target in services, each with controlURL control.
std::string DescriptionXml(const std::vector<std::string>& services, const std::string& control,
                           const std::string& url_base = {});
FakeHttpServer::Reply DescriptionReply(const std::vector<std::string>& services,
                                       const std::string& control = "/ctl/IPConn");
FakeHttpServer::Reply SoapOk();
FakeHttpServer::Reply SoapFault();  // 500 with a UPnP error (the port is taken)

struct FakeUpnpGateway {
    FakeHttpServer http;
    FakeSsdpResponder ssdp{http.port()};

    // An environment that sends the searches here and reports the given local addresses.
    UpnpEnvironment Environment(ClockSource clock,
                                std::vector<std::string> local_addresses = {"192.168.1.2"});
    // The SOAP requests received (every HTTP request after the description's).
    std::vector<std::string> SoapRequests() const;
};

}  // namespace vlk::test
