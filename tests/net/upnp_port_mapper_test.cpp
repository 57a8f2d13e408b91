/*
 * Drives UpnpPortMapper against fake gateways on loopback, from the search datagrams through the
 * description fetch to the SOAP calls that add and delete mappings. The mapper lives on the event
 * loop's thread, so the tests reach it through RunSync and get results back through callbacks. Its
 * time comes from a ManualClock, so deadlines pass only when a test advances the clock and calls
 * CheckTimeouts. FakeUpnpGateway answers from a script, while HandPlayedHttp lets the test thread
 * release an answer piece by piece. Expected requests are built here as whole strings and compared
 * byte for byte.
 */
#include "kernel/net/upnp_port_mapper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kernel/net/event_loop.h"
#include "kernel/platform/clock_source.h"
#include "kernel/platform/random.h"
#include "tests/support/fake_upnp_gateway.h"
#include "tests/support/loop_owned.h"

namespace vlk {
namespace {

using test::DescriptionReply;
using test::FakeHttpServer;
using test::FakeUpnpGateway;
using test::SearchReply;
using test::SoapFault;
using test::SoapOk;

const std::string kPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const std::string kIp = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The exact datagram for one target, including header order, quotes and the closing blank line,
// since the tests compare it as a whole.
std::string Search(const std::string& target) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
           "MX: 6\r\nST: " +
           target + "\r\n\r\n";
}

// One SOAP argument with its type attribute and no line break after it, so arguments are simply
// joined. It also serves to look for a single argument inside a recorded request.
std::string Argument(const std::string& name, const std::string& type, const std::string& value) {
    return "<" + name + " xmlns:dt=\"uschemas-microsoft-com:datatypes\" dt:dt=\"" + type + "\">" +
           value + "</" + name + ">";
}

// The whole POST the gateway must receive, written out independently of the code under test.
std::string SoapPost(int http_port, const std::string& target, const std::string& action,
                     const std::string& arguments) {
    // Built before the header because Content-Length needs its size, which includes the line
    // breaks after the envelope.
    const std::string body =
        "<?xml version=\"1.0\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
        "<s:Body>\r\n<u:" +
        action + " xmlns:u=\"" + target + "\">\r\n" + arguments + "</u:" + action +
        ">\r\n</s:Body>\r\n</s:Envelope>\r\n\r\n";
    return "POST /ctl/IPConn HTTP/1.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
           "SOAPAction: \"" +
           target + "#" + action +
           "\"\r\nUser-Agent: Mozilla/4.0 (compatible; UPnP/1.0; Windows 9x)\r\nHOST: "
           "127.0.0.1:" +
           std::to_string(http_port) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: Keep-Alive\r\nPragma: no-cache\r\n\r\n" + body;
}

// The order is part of the expected text. The external port appears twice, as NewExternalPort and
// at the end of the description, so a mapping of 7002 ends it with "[TCP: 7002]". After a random
// port is chosen, both must show the new number while the internal port stays.
std::string AddArguments(int external, int internal, const std::string& client) {
    return Argument("NewRemoteHost", "string", "") +
           Argument("NewExternalPort", "ui2", std::to_string(external)) +
           Argument("NewProtocol", "string", "TCP") +
           Argument("NewInternalPort", "ui2", std::to_string(internal)) +
           Argument("NewInternalClient", "string", client) +
           Argument("NewEnabled", "boolean", "1") +
           Argument("NewPortMappingDescription", "string",
                    "Quillon (TCP Port) [TCP: " + std::to_string(external) + "]") +
           Argument("NewLeaseDuration", "ui4", "0");
}

// A delete names the mapping by remote host, external port and protocol alone; the internal side
// is not sent.
std::string DeleteArguments(int external) {
    return Argument("NewRemoteHost", "string", "") +
           Argument("NewExternalPort", "ui2", std::to_string(external)) +
           Argument("NewProtocol", "string", "TCP");
}

// Holds a copy of what an AddMapping callback received, so that the test thread can read it after
// the callback has returned.
struct Added {
    int result = -1;
    PortMapping mapping;
};

// The HTTP side of a gateway played by the test thread itself, one connection at a time, so a
// test decides when each byte of an answer goes out and moves the mapper's clock in between.
class HandPlayedHttp {
public:
    int port() { return listener_.port(); }
    // The next connection and its request (up to its blank line and Content-Length body).
    bool Accept() {
        // Drops the connection of the previous exchange before the next one is taken.
        connection_ = Socket();
        if (!listener_.AcceptInto(connection_)) return false;
        std::string request;
        char buffer[4096];
        // Reads until the header and the announced body are complete, because a request may arrive
        // in several pieces. With the blank line found at 300 and a Content-Length of 500, it
        // stops once 804 bytes are there: 300, the 4 bytes of the blank line and the body.
        for (;;) {
            const size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos) {
                // A GET has no Content-Length; find then returns npos, which is not below end, and
                // the body counts as 0. The 16 skips the header name, its colon and the space.
                const size_t length_at = request.find("Content-Length: ");
                const size_t body =
                    length_at < end ? std::strtoul(request.c_str() + length_at + 16, nullptr, 10)
                                    : 0;
                if (request.size() >= end + 4 + body) break;
            }
            if (!test::WaitFor(connection_.handle(), POLLIN)) return false;
            const int n = connection_.Receive(buffer, sizeof(buffer), 0);
            // The mapper closed the connection, or the read failed, before the request was whole.
            if (n <= 0) return false;
            request.append(buffer, static_cast<size_t>(n));
        }
        requests_.push_back(request);
        return true;
    }
    // Sends bytes of the answer; once send returns they wait in the mapper's socket.
    void Send(std::string_view bytes) {
        // The mapper may already have given up and closed its side; MSG_NOSIGNAL makes such a send
        // fail instead of killing the test process with SIGPIPE.
        connection_.Send(bytes.data(), static_cast<int>(bytes.size()), MSG_NOSIGNAL);
    }
    void Close() { connection_.Close(); }
    const std::vector<std::string>& Requests() const { return requests_; }

private:
    test::Listener listener_;
    Socket connection_;
    // Collected over all connections, so back() is the request of the latest one.
    std::vector<std::string> requests_;
};

class UpnpPortMapperTest : public ::testing::Test {
protected:
    // The list holds the local addresses the mapper is told it has. The default is a single
    // private address; a derived fixture passes others to change what the mapper concludes about
    // its network.
    explicit UpnpPortMapperTest(std::vector<std::string> local = {"192.168.1.2"})
        : mapper_(loop_, gateway_.Environment(clock_.Source(), std::move(local))) {}

    // Starts the call on the loop thread and blocks the test thread until the callback has run. It
    // therefore suits a gateway that answers by itself; with HandPlayedHttp the test thread has to
    // play the server, so those tests use StartAdd.
    Added Add(uint16_t port, bool allow_random = false) {
        test::Completion<Added> done;
        loop_.RunSync([&] {
            mapper_->AddMapping({port, port, kUpnpTcp, "TCP Port"}, allow_random,
                                [callback = done.Callback()](int result, const PortMapping& made) {
                                    callback(Added{result, made});
                                });
        });
        return done.Wait();
    }
    // With forget false, a successful delete leaves the mapping in the mapper's list.
    int Delete(uint16_t port, bool forget = true) {
        test::Completion<int> done;
        loop_.RunSync([&] {
            mapper_->DeleteMapping({port, port, kUpnpTcp, "TCP Port"}, forget, done.Callback());
        });
        return done.Wait();
    }
    // Starts an AddMapping; its result lands in added_ (read with Result()).
    void StartAdd(uint16_t port, bool allow_random) {
        loop_.RunSync([&] {
            mapper_->AddMapping({port, port, kUpnpTcp, "TCP Port"}, allow_random,
                                [this](int result, const PortMapping& made) {
                                    added_ = Added{result, made};
                                });
        });
    }
    // Copies the result on the loop thread, where the callback writes it, so the two threads do
    // not race. It is empty while the mapping is still in progress.
    std::optional<Added> Result() {
        std::optional<Added> added;
        loop_.RunSync([&] { added = added_; });
        return added;
    }
    // A search answer whose LOCATION is on the hand-played server.
    void SearchAnswersWith(HandPlayedHttp& http) {
        // The search is still answered by the fake gateway, but LOCATION leads to the other
        // server's port, so the HTTP requests that follow arrive at the test thread.
        gateway_.ssdp.SetReply("HTTP/1.1 200 OK\r\nST: {ST}\r\nLOCATION: http://127.0.0.1:" +
                                   std::to_string(http.port()) + "/rootDesc.xml\r\n\r\n",
                               kIp);
    }
    std::string Message() {
        std::string message;
        loop_.RunSync([&] { message = mapper_->LastMessage(); });
        return message;
    }
    // Moves the mapper's clock on and lets it look at once.
    void Advance(double seconds) {
        // Both steps run in one task on the loop, so the mapper does not run between the new time
        // and the check.
        loop_.RunSync([&] {
            clock_.Advance(seconds);
            mapper_->CheckTimeouts();
        });
    }
    // A gateway that answers the search, describes the service and takes every mapping.
    void Working(const std::string& target = kIp) {
        gateway_.ssdp.SetReply(SearchReply(), target);
        // The first reply answers the description request and the second the first SOAP call. The
        // last reply of a script repeats for later requests, which is why further deletes also
        // succeed.
        gateway_.http.Script({DescriptionReply({target}), SoapOk()});
    }

    // The order of these members matters: the mapper is built from the loop, the clock and the
    // gateway, so it comes after them and is destroyed before them.
    EventLoop loop_;
    ManualClock clock_;
    FakeUpnpGateway gateway_;
    test::LoopOwned<UpnpPortMapper> mapper_;
    std::optional<Added> added_;  // loop thread
};

TEST_F(UpnpPortMapperTest, FindsTheGatewayThroughEitherSearchTargetAndMapsWithItsService) {
    struct Row {
        std::string answers_to;  // the only target the gateway answers
    };
    for (const Row& row : {Row{kPpp}, Row{kIp}}) {
        SCOPED_TRACE(row.answers_to);
        // Each row needs a new mapper because a mapper runs its discovery only once; the fixture's
        // own could not search again for the second target.
        FakeUpnpGateway gateway;
        test::LoopOwned<UpnpPortMapper> mapper(loop_, gateway.Environment(clock_.Source()));
        gateway.ssdp.SetReply(SearchReply(), row.answers_to);
        // The description offers both services, so the service used in the mapping must follow
        // from the target that answered.
        gateway.http.Script({DescriptionReply({kPpp, kIp}), SoapOk()});

        test::Completion<Added> done;
        loop_.RunSync([&] {
            mapper->AddMapping({7001, 0, kUpnpTcp, "TCP Port"}, false,
                               [callback = done.Callback()](int result, const PortMapping& made) {
                                   callback(Added{result, made});
                               });
        });
        const Added added = done.Wait();
        ASSERT_EQ(added.result, UpnpPortMapper::kMapped);
        EXPECT_EQ(added.mapping.external_port, 7001);  // 0 takes the internal port

        // Both searches of the first round, byte for byte, in their order.
        const std::vector<std::string> datagrams = gateway.ssdp.Datagrams();
        ASSERT_GE(datagrams.size(), 2u);
        EXPECT_EQ(datagrams[0], Search(kPpp));
        EXPECT_EQ(datagrams[1], Search(kIp));

        const std::vector<std::string> requests = gateway.http.Requests();
        // One GET for the description and one POST for the mapping, nothing else.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0], "GET /rootDesc.xml HTTP/1.1\r\nHOST: 127.0.0.1:" +
                                   std::to_string(gateway.http.port()) +
                                   "\r\nACCEPT-LANGUAGE: en\r\n\r\n");
        EXPECT_EQ(requests[1], SoapPost(gateway.http.port(), row.answers_to, "AddPortMapping",
                                        AddArguments(7001, 7001, "192.168.1.2")));
        // The mapper's findings are read on its own thread, like everything else about it.
        loop_.RunSync([&] {
            EXPECT_EQ(mapper->SearchTarget(), row.answers_to);
            EXPECT_EQ(mapper->FriendlyName(), "Fake Gateway");
            EXPECT_EQ(mapper->ModelName(), "Loopback 1");
            EXPECT_EQ(mapper->ControlUrl(),
                      "http://127.0.0.1:" + std::to_string(gateway.http.port()) + "/ctl/IPConn");
        });
    }
}

TEST_F(UpnpPortMapperTest, DeletesWhatItMappedAndOnlyThat) {
    Working();
    // Replaces the address from the environment; it must show up as NewInternalClient in the
    // request below.
    loop_.RunSync([&] { mapper_->SetLocalAddress("192.168.1.77"); });
    ASSERT_EQ(Add(7002).result, UpnpPortMapper::kMapped);

    // Not one of ours: refused without a word to the gateway.
    EXPECT_EQ(Delete(7003), UpnpPortMapper::kNotOwned);
    EXPECT_EQ(Message(), "Port mapping not owned by this class");
    // Still the one request from the add, so the refusal came from the mapper's own list.
    EXPECT_EQ(gateway_.SoapRequests().size(), 1u);

    EXPECT_EQ(Delete(7002, false), UpnpPortMapper::kMapped);
    std::vector<std::string> soap = gateway_.SoapRequests();
    ASSERT_EQ(soap.size(), 2u);
    EXPECT_EQ(soap[0], SoapPost(gateway_.http.port(), kIp, "AddPortMapping",
                                AddArguments(7002, 7002, "192.168.1.77")));
    EXPECT_EQ(soap[1],
              SoapPost(gateway_.http.port(), kIp, "DeletePortMapping", DeleteArguments(7002)));

    // Kept (forget was 0), so deleting them all deletes it once more and empties the list.
    test::Completion<bool> all;
    loop_.RunSync(
        [&] { mapper_->DeleteAllMappings([callback = all.Callback()] { callback(true); }); });
    ASSERT_TRUE(all.Wait());
    soap = gateway_.SoapRequests();
    ASSERT_EQ(soap.size(), 3u);
    EXPECT_EQ(soap[2], soap[1]);
    loop_.RunSync([&] { EXPECT_TRUE(mapper_->Mappings().empty()); });

    // A failed delete call keeps the record and says why.
    gateway_.http.Script({SoapOk(), SoapFault()});
    ASSERT_EQ(Add(7004).result, UpnpPortMapper::kMapped);
    EXPECT_EQ(Delete(7004), UpnpPortMapper::kNoGateway);
    EXPECT_EQ(Message(), "Error getting StaticPortMappingCollection");
    // The gateway may still hold the mapping, so its record stays and a later delete can try
    // again.
    loop_.RunSync([&] { EXPECT_EQ(mapper_->Mappings().size(), 1u); });
}

TEST_F(UpnpPortMapperTest, SilenceFailsAfterFiveSearchRoundsAndDiscoveryIsNeverRepeated) {
    test::Completion<Added> done;
    loop_.RunSync([&] {
        mapper_->AddMapping({7005, 7005, kUpnpTcp, "TCP Port"}, false,
                            [callback = done.Callback()](int result, const PortMapping& made) {
                                callback(Added{result, made});
                            });
    });
    // One round (both targets) each second of the mapper's clock.
    for (size_t round = 1; round <= 5; ++round) {
        // Waiting for the round's two datagrams before moving the clock keeps the steps in line;
        // otherwise the time could pass before the round was sent. The fifth advance ends the
        // search, after 5 rounds of 2 datagrams.
        ASSERT_TRUE(gateway_.ssdp.WaitForDatagrams(2 * round));
        EXPECT_EQ(gateway_.ssdp.Datagrams().size(), 2 * round);
        Advance(1.0);
    }
    const Added added = done.Wait();
    EXPECT_EQ(added.result, UpnpPortMapper::kNoGateway);
    EXPECT_EQ(Message(), "Can not found a UPnP Router");
    EXPECT_EQ(gateway_.ssdp.Datagrams().size(), 10u);

    // Later calls answer at once from what the one discovery found.
    gateway_.ssdp.SetReply(SearchReply(), kIp);
    EXPECT_EQ(Add(7005).result, UpnpPortMapper::kNoGateway);
    EXPECT_EQ(Delete(7005), UpnpPortMapper::kNoGateway);
    EXPECT_EQ(gateway_.ssdp.Datagrams().size(), 10u);
    EXPECT_EQ(gateway_.http.ConnectionCount(), 0u);
}

TEST_F(UpnpPortMapperTest, DiscoveryFailuresLeaveNoGateway) {
    struct Row {
        const char* name;
        std::string search_reply;
        FakeHttpServer::Reply description;
        // Tells at which step discovery stopped: 0 when the search reply itself was rejected, 1
        // when the description was fetched and then turned down.
        size_t http_requests;
    };
    const std::string no_location = "HTTP/1.1 200 OK\r\nST: {ST}\r\nSERVER: fake\r\n\r\n";
    const std::string refused =
        "HTTP/1.1 404 Not Found\r\nST: {ST}\r\nLOCATION: "
        "http://127.0.0.1:{HTTP}/rootDesc.xml\r\n\r\n";
    const std::string other_device =
        "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
        "LOCATION: http://127.0.0.1:{HTTP}/rootDesc.xml\r\n\r\n";
    const std::string named_host =
        "HTTP/1.1 200 OK\r\nST: {ST}\r\nLOCATION: http://localhost:{HTTP}/rootDesc.xml\r\n\r\n";
    const Row rows[] = {
        {"reply without LOCATION", no_location, DescriptionReply({kIp}), 0},
        {"status that is not 2xx", refused, DescriptionReply({kIp}), 0},
        {"reply naming neither target", other_device, DescriptionReply({kIp}), 0},
        {"host that is a name", named_host, DescriptionReply({kIp}), 0},
        {"description without the service", SearchReply(), DescriptionReply({}), 1},
        {"description refused", SearchReply(), FakeHttpServer::Status(404, "Not Found"), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeUpnpGateway gateway;
        test::LoopOwned<UpnpPortMapper> mapper(loop_, gateway.Environment(clock_.Source()));
        gateway.ssdp.SetReply(row.search_reply);
        // The script would let a mapping succeed, so a reply that is wrongly accepted, such as the
        // one with a host name, ends in kMapped and fails the row.
        gateway.http.Script({row.description, SoapOk()});
        test::Completion<int> done;
        loop_.RunSync([&] {
            mapper->AddMapping(
                {7006, 7006, kUpnpTcp, "TCP Port"}, false,
                [callback = done.Callback()](int result, const PortMapping&) { callback(result); });
        });
        EXPECT_EQ(done.Wait(), UpnpPortMapper::kNoGateway);
        EXPECT_EQ(gateway.http.ConnectionCount(), row.http_requests);
    }
}

TEST_F(UpnpPortMapperTest, RefusedPortIsFinalUnlessRandomPortsAreAllowed) {
    gateway_.ssdp.SetReply(SearchReply(), kIp);
    // Without random ports the first refusal is the end, so just one SOAP request goes out
    // although the fault would repeat.
    gateway_.http.Script({DescriptionReply({kIp}), SoapFault()});
    const Added refused = Add(7007);
    EXPECT_EQ(refused.result, UpnpPortMapper::kPortRefused);
    EXPECT_EQ(Message(), "External NAT port in use");
    EXPECT_EQ(gateway_.SoapRequests().size(), 1u);

    // A random port follows each refusal: 2049 + r * 63486 / 32768.
    ScopedRandomSource random([] { return 16384; });
    // The second add tries its own port 7007 first, which is refused, and only then the random
    // one. Together with the refused request of the first add, that puts the random port at
    // soap[2].
    gateway_.http.Script({SoapFault(), SoapOk()});
    const Added added = Add(7007, true);
    ASSERT_EQ(added.result, UpnpPortMapper::kMapped);
    EXPECT_EQ(added.mapping.external_port, 2049 + 16384 * 63486 / 32768);
    EXPECT_EQ(added.mapping.internal_port, 7007);
    const std::vector<std::string> soap = gateway_.SoapRequests();
    ASSERT_EQ(soap.size(), 3u);
    EXPECT_EQ(soap[2], SoapPost(gateway_.http.port(), kIp, "AddPortMapping",
                                AddArguments(added.mapping.external_port, 7007, "192.168.1.2")));
    // The record holds the port the gateway accepted, not the one first asked for, because a later
    // delete must name the accepted one.
    loop_.RunSync([&] {
        ASSERT_EQ(mapper_->Mappings().size(), 1u);
        EXPECT_EQ(mapper_->Mappings()[0].external_port, added.mapping.external_port);
    });
}

TEST_F(UpnpPortMapperTest, GivesUpAfterTwoHundredFiftyFiveRefusals) {
    // 32767 * 63486 / 32768 is 63484 after rounding down, and 2049 more gives 65533, so the
    // largest random value still gives a valid port.
    ScopedRandomSource random([] { return 32767; });  // the highest port: 65533
    gateway_.ssdp.SetReply(SearchReply(), kIp);
    gateway_.http.Script({DescriptionReply({kIp}), SoapFault()});
    EXPECT_EQ(Add(7008, true).result, UpnpPortMapper::kPortRefused);
    EXPECT_EQ(Message(), "External NAT port in use: Too many retries");
    const std::vector<std::string> soap = gateway_.SoapRequests();
    // The count includes the first attempt with port 7008, so 254 random ports follow it, the
    // first of them at soap[1].
    ASSERT_EQ(soap.size(), 255u);
    EXPECT_NE(soap[1].find(Argument("NewExternalPort", "ui2", "65533")), std::string::npos);
}

TEST_F(UpnpPortMapperTest, AnswerInTwoLateSegmentsIsStillRead) {
    gateway_.ssdp.SetReply(SearchReply(), kIp);
    const FakeHttpServer::Reply description = DescriptionReply({kIp});
    const FakeHttpServer::Reply soap = SoapOk();
    // Each answer stops in the middle of its header, then the rest comes 400 ms later.
    gateway_.http.Script(
        {FakeHttpServer::Split(description, 20, 400), FakeHttpServer::Split(soap, 20, 400)});
    // The 400 ms pass in real time while the mapper's clock stands still, so this covers reading
    // on after a partial header and not the deadlines.
    EXPECT_EQ(Add(7009).result, UpnpPortMapper::kMapped);
}

// One byte of the answer per second of the mapper's clock: each byte comes well within the wait
// for bytes, so only a deadline that bytes do not move ends the exchange.
constexpr double kTrickleStep = 1.0;

TEST_F(UpnpPortMapperTest, TricklingDescriptionIsGivenUpAtTheExchangeDeadline) {
    HandPlayedHttp http;
    SearchAnswersWith(http);
    StartAdd(7011, false);
    ASSERT_TRUE(http.Accept());
    EXPECT_TRUE(http.Requests()[0].starts_with("GET /rootDesc.xml HTTP/1.1\r\n"));

    const std::string answer = DescriptionReply({kIp}).raw;
    size_t sent = 0;
    // Each turn sends one byte and lets one second pass, until the mapper reports or the answer
    // runs out. The loop has to stop through the report; if the answer ran out first, Result()
    // could still be empty and the check below would say how many bytes went out.
    for (; sent < answer.size() && !Result(); ++sent) {
        http.Send(answer.substr(sent, 1));
        Advance(kTrickleStep);
    }
    const std::optional<Added> added = Result();
    ASSERT_TRUE(added) << "still waiting after " << sent << " bytes";
    EXPECT_EQ(added->result, UpnpPortMapper::kNoGateway);
    EXPECT_EQ(Message(), "Can not found a UPnP Router");
    // The clock does not move before the first byte, so the number of bytes equals the seconds
    // since the request, and the mapper must give up exactly when they reach the limit.
    EXPECT_EQ(sent, static_cast<size_t>(UpnpPortMapper::kExchangeLimit / kTrickleStep));
    loop_.RunSync([&] { EXPECT_TRUE(mapper_->ControlUrl().empty()); });
}

// Same trickle as for the description, but aimed at a delete call. Both ways of deleting must end
// at kDeleteLimit, and they differ in what happens to the record afterwards.
TEST_F(UpnpPortMapperTest, TricklingDeleteIsGivenUpAtTheDeleteDeadline) {
    struct Row {
        const char* name;
        bool all;  // DeleteAllMappings, else DeleteMapping
    };
    for (const Row& row : {Row{"DeleteMapping", false}, Row{"DeleteAllMappings", true}}) {
        SCOPED_TRACE(row.name);
        HandPlayedHttp http;
        FakeUpnpGateway gateway;
        test::LoopOwned<UpnpPortMapper> mapper(loop_, gateway.Environment(clock_.Source()));
        gateway.ssdp.SetReply("HTTP/1.1 200 OK\r\nST: {ST}\r\nLOCATION: http://127.0.0.1:" +
                                  std::to_string(http.port()) + "/rootDesc.xml\r\n\r\n",
                              kIp);
        test::Completion<int> added;
        loop_.RunSync([&] {
            mapper->AddMapping({7012, 7012, kUpnpTcp, "TCP Port"}, false,
                               [callback = added.Callback()](int result, const PortMapping&) {
                                   callback(result);
                               });
        });
        // The test plays the successful add first: one connection for the description, one for the
        // SOAP answer, each closed so that the mapper opens another for its next request.
        ASSERT_TRUE(http.Accept());
        http.Send(DescriptionReply({kIp}).raw);
        http.Close();
        ASSERT_TRUE(http.Accept());
        http.Send(SoapOk().raw);
        http.Close();
        ASSERT_EQ(added.Wait(), UpnpPortMapper::kMapped);

        std::optional<int> deleted;  // loop thread
        loop_.RunSync([&] {
            if (row.all) {
                // There is no result to store, so 0 merely marks that the call has ended.
                mapper->DeleteAllMappings([&deleted] { deleted = 0; });
            } else {
                mapper->DeleteMapping({7012, 7012, kUpnpTcp, "TCP Port"}, true,
                                      [&deleted](int result) { deleted = result; });
            }
        });
        ASSERT_TRUE(http.Accept());
        EXPECT_NE(http.Requests().back().find("#DeletePortMapping\""), std::string::npos);
        const std::string answer = SoapOk().raw;
        // Reads the flag on the loop thread, where the callback sets it.
        const auto done = [&] {
            bool ended = false;
            loop_.RunSync([&] { ended = deleted.has_value(); });
            return ended;
        };
        size_t sent = 0;
        for (; sent < answer.size() && !done(); ++sent) {
            http.Send(answer.substr(sent, 1));
            // The fixture's Advance would check mapper_; this test has its own mapper, so it moves
            // the shared clock and checks that one.
            loop_.RunSync([&] {
                clock_.Advance(kTrickleStep);
                mapper->CheckTimeouts();
            });
        }
        ASSERT_TRUE(done()) << "still waiting after " << sent << " bytes";
        EXPECT_EQ(sent, static_cast<size_t>(UpnpPortMapper::kDeleteLimit / kTrickleStep));
        loop_.RunSync([&] {
            // DeleteAllMappings empties the list even though the gateway never confirmed, while a
            // single delete that failed keeps its record in spite of forget being true.
            if (row.all) {
                EXPECT_TRUE(mapper->Mappings().empty());
            } else {
                EXPECT_EQ(*deleted, UpnpPortMapper::kNoGateway);
                EXPECT_EQ(mapper->LastMessage(), "Error getting StaticPortMappingCollection");
                EXPECT_EQ(mapper->Mappings().size(), 1u);  // not deleted, so still recorded
            }
        });
    }
}

TEST_F(UpnpPortMapperTest, SlowRefusalsOfRandomPortsEndAtTheMappingDeadline) {
    // Each refusal comes a little before the exchange deadline, so only the deadline of the
    // whole mapping bounds the attempts.
    const double refusal_after = UpnpPortMapper::kExchangeLimit - 0.1;
    HandPlayedHttp http;
    SearchAnswersWith(http);
    StartAdd(7013, true);
    ASSERT_TRUE(http.Accept());
    http.Send(DescriptionReply({kIp}).raw);
    http.Close();

    int attempts = 0;
    // The attempt limit only keeps a mapper without a mapping deadline from looping here for ever;
    // the test expects to leave through Result().
    while (attempts < UpnpPortMapper::kMaxAddAttempts && !Result()) {
        ASSERT_TRUE(http.Accept());
        ++attempts;
        Advance(refusal_after);
        // The deadline can pass while an attempt is still unanswered; the mapper has then reported
        // already, and no refusal needs to be sent.
        if (Result()) break;
        http.Send(SoapFault().raw);
        http.Close();
    }
    const std::optional<Added> added = Result();
    ASSERT_TRUE(added) << "still trying after " << attempts << " attempts";
    EXPECT_EQ(added->result, UpnpPortMapper::kPortRefused);
    EXPECT_EQ(Message(), "External NAT port in use: Out of time");
    // The clock moves only inside the loop, so n attempts take n * refusal_after seconds, and the
    // last one is the first to reach the limit. If the limit were 60 and each refusal took 9.9,
    // six attempts would reach 59.4 and the seventh would pass it, which is what rounding up
    // gives.
    EXPECT_EQ(attempts, static_cast<int>(std::ceil(UpnpPortMapper::kMappingLimit / refusal_after)));
    loop_.RunSync([&] { EXPECT_TRUE(mapper_->Mappings().empty()); });
}

// One address is private and the other public. The single public one is enough for the mapper to
// decide that it is not behind a gateway.
class UpnpPortMapperOnPublicAddress : public UpnpPortMapperTest {
protected:
    UpnpPortMapperOnPublicAddress() : UpnpPortMapperTest({"10.0.0.5", "198.51.100.7"}) {}
};

TEST_F(UpnpPortMapperOnPublicAddress, RefusesWithoutAnyTraffic) {
    // The gateway is ready to accept, so the refusals can come only from the local addresses. The
    // empty datagram list and the connection count of 0 show that the decision is made before any
    // search.
    Working();
    EXPECT_EQ(Add(7010).result, UpnpPortMapper::kNotBehindGateway);
    EXPECT_EQ(Message(), "You aren't behind a Hardware Firewall or Router");
    EXPECT_EQ(Delete(7010), UpnpPortMapper::kNotBehindGateway);
    EXPECT_TRUE(gateway_.ssdp.Datagrams().empty());
    EXPECT_EQ(gateway_.http.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace vlk
