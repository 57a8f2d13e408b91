/*
 * Plays a UPnP gateway in two halves: a UDP responder that answers searches on its own thread, and
 * canned description and SOAP replies for a FakeHttpServer to send. The search target and the HTTP
 * port are put into the reply template, whose Location leads the client to the description and so
 * to the control URL. Template, filter and recorded datagrams are shared with the test under
 * mutex_. The responder stays silent until SetReply gives it a text.
 */
#include "tests/support/fake_upnp_gateway.h"

#include <chrono>
#include <utility>

#include "tests/support/loopback.h"

namespace vlk::test {

namespace {

constexpr size_t kMaxDatagram = 10240;

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // Goes on after the inserted text, so a replacement that contains from is not replaced again.
    // from must not be empty.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string SearchTargetOf(const std::string& datagram) {
    const size_t st = datagram.find("\r\nST: ");
    if (st == std::string::npos) return {};
    const size_t start = st + 6;
    // In M-SEARCH * HTTP/1.1 followed by the line ST: upnp:rootdevice, the search text is found at
    // 19, so the target starts at 25 and ends at 40, 15 characters. Without a closing line break
    // find gives npos, and substr runs to the end.
    return datagram.substr(start, datagram.find("\r\n", start) - start);
}

}  // namespace

FakeSsdpResponder::FakeSsdpResponder(int http_port) : http_port_(http_port) {
    if (socket_.Create(SOCK_DGRAM) && socket_.Bind(0, kLoopback)) port_ = socket_.LocalPort();
    thread_ = std::thread([this] { ThreadMain(); });
}

FakeSsdpResponder::~FakeSsdpResponder() {
    stop_.Signal();
    thread_.join();
}

void FakeSsdpResponder::SetReply(std::string reply, std::string only_for) {
    // One lock covers both fields, so the thread never pairs a new text with an old filter.
    std::lock_guard guard(mutex_);
    reply_ = std::move(reply);
    only_for_ = std::move(only_for);
}

std::vector<std::string> FakeSsdpResponder::Datagrams() {
    std::lock_guard guard(mutex_);
    return datagrams_;
}

bool FakeSsdpResponder::WaitForDatagrams(size_t count) {
    std::unique_lock guard(mutex_);
    return arrived_.wait_for(guard, std::chrono::milliseconds(kHangGuardMs),
                             [&] { return datagrams_.size() >= count; });
}

void FakeSsdpResponder::ThreadMain() {
    std::string datagram;
    sockaddr_in from{};
    while (NextDatagram(socket_, stop_.fd(), kMaxDatagram, datagram, from)) {
        std::string reply;
        {
            std::lock_guard guard(mutex_);
            // Recorded before the filter and before sending, so WaitForDatagrams also counts
            // searches left unanswered and may return before a reply is out.
            datagrams_.push_back(datagram);
            const std::string target = SearchTargetOf(datagram);
            if (only_for_.empty() || target.find(only_for_) != std::string::npos) {
                // Filled in on a copy, so the placeholders remain in reply_ for the next search.
                reply = reply_;
                ReplaceAll(reply, "{ST}", target);
                ReplaceAll(reply, "{HTTP}", std::to_string(http_port_));
            }
        }
        arrived_.notify_all();
        if (!reply.empty()) socket_.SendTo(reply.data(), static_cast<int>(reply.size()), from, 0);
    }
}

std::string SearchReply() {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {ST}\r\n"
           "USN: uuid:fake-gateway::{ST}\r\nLocation: http://127.0.0.1:{HTTP}/rootDesc.xml\r\n\r\n";
}

std::string DescriptionXml(const std::vector<std::string>& services, const std::string& control,
                           const std::string& url_base) {
    std::string xml =
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion>";
    if (!url_base.empty()) xml += "<URLBase>" + url_base + "</URLBase>";
    xml +=
        "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
        "<friendlyName>Fake Gateway</friendlyName><modelName>Loopback 1</modelName>"
        "<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1"
        "</serviceType><controlURL>/ctl/L3F</controlURL></service>";
    // These entries share one serviceId and control URL and follow a fixed Layer3Forwarding
    // service, so a client has to choose by serviceType. The texts go in without XML escaping.
    for (const std::string& service : services) {
        xml += "<service><serviceType>" + service +
               "</serviceType><serviceId>urn:upnp-org:serviceId:" +
               "WANConn1</serviceId><controlURL>" + control +
               "</controlURL><SCPDURL>/scpd.xml</SCPDURL></service>";
    }
    xml += "</serviceList></device></root>\r\n";
    return xml;
}

FakeHttpServer::Reply DescriptionReply(const std::vector<std::string>& services,
                                       const std::string& control) {
    return FakeHttpServer::Status(200, "OK", DescriptionXml(services, control),
                                  "Content-Type: text/xml\r\n");
}

FakeHttpServer::Reply SoapOk() {
    return FakeHttpServer::Status(
        200, "OK",
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:AddPortMappingResponse/></s:Body></s:Envelope>",
        "Content-Type: text/xml\r\n");
}

// A SOAP 1.1 fault travels with HTTP status 500, so the client has to read the body of a failed
// call to find error 718.
FakeHttpServer::Reply SoapFault() {
    return FakeHttpServer::Status(
        500, "Internal Server Error",
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
        "<detail><UPnPError><errorCode>718</errorCode><errorDescription>ConflictInMappingEntry"
        "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>",
        "Content-Type: text/xml\r\n");
}

UpnpEnvironment FakeUpnpGateway::Environment(ClockSource clock,
                                             std::vector<std::string> local_addresses) {
    UpnpEnvironment environment;
    MakeIpv4Address(kLoopback, ssdp.port(), environment.ssdp_destination);
    // Captures a copy, since the function can be called after the parameter is gone.
    environment.local_addresses = [local_addresses] { return local_addresses; };
    environment.clock = std::move(clock);
    return environment;
}

std::vector<std::string> FakeUpnpGateway::SoapRequests() const {
    std::vector<std::string> soap;
    for (const std::string& request : http.Requests()) {
        // Picks by method alone and keeps arrival order; the empty entry of a client that sent
        // nothing is left out too.
        if (request.starts_with("POST ")) soap.push_back(request);
    }
    return soap;
}

}  // namespace vlk::test
