/*
 * Checks the pure text functions behind UPnP discovery, with no sockets involved. They follow the
 * order a discovery uses them in: the search targets, the reply that yields a target and a
 * location, the split of a URL into its parts, and the description that yields the control URL of
 * the chosen service. The last test covers the address check that decides what counts as a home
 * network. Most tests are tables of rows, and malformed input is expected to give an empty
 * optional, an empty string or false.
 */
#include "kernel/net/upnp_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlk {
namespace {

const std::string kPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const std::string kIp = "urn:schemas-upnp-org:service:WANIPConnection:1";

TEST(UpnpMessagesTest, SearchTargetsComeInTheirOrder) {
    // The order carries meaning: ParseSearchReply gets this list and prefers its earlier entries.
    EXPECT_EQ(UpnpSearchTargets(), (std::vector<std::string>{kPpp, kIp}));
}

TEST(UpnpMessagesTest, SearchReplyNamesTheFirstTargetItHoldsAndItsLocation) {
    struct Row {
        const char* name;
        std::string reply;
        bool found;
        std::string target;
        std::string location;
    };
    // In the second row kIp stands earlier in the text, yet kPpp is found, so the order of the
    // target list decides and not the position in the reply. The third row also ends its LOCATION
    // line with a bare newline. In the last row LOCATION sits inside the ST line and does not
    // count, because a header name must start its line.
    const Row rows[] = {
        {"either target, location in any case and trimmed",
         "HTTP/1.1 200 OK\r\nST: " + kIp + "\r\nlocation:   http://10.0.0.1:5000/d.xml \r\n\r\n",
         true, kIp, "http://10.0.0.1:5000/d.xml"},
        {"the first target wins when both appear",
         "HTTP/1.1 200 OK\r\nX: " + kIp + "\r\nST: " + kPpp + "\r\nLOCATION: http://a/\r\n", true,
         kPpp, "http://a/"},
        {"any 2xx status", "HTTP/1.1 204 Fine\r\nST: " + kIp + "\r\nLOCATION:x\n", true, kIp, "x"},
        {"status not 2xx", "HTTP/1.1 404 Not Found\r\nST: " + kIp + "\r\nLOCATION: x\r\n", false,
         "", ""},
        {"no status line at all", "ST: " + kIp + "\r\nLOCATION: x\r\n", false, "", ""},
        {"a target but no location", "HTTP/1.1 200 OK\r\nST: " + kIp + "\r\n\r\n", false, "", ""},
        {"no target", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: x\r\n", false, "", ""},
        {"LOCATION only inside another line", "HTTP/1.1 200 OK\r\nST: " + kIp + " LOCATION: x\r\n",
         false, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto answer = ParseSearchReply(row.reply, UpnpSearchTargets());
        // ASSERT stops the test on a mismatch, so the fields below are read only when an answer
        // exists.
        ASSERT_EQ(answer.has_value(), row.found);
        if (!answer) continue;
        EXPECT_EQ(answer->target, row.target);
        EXPECT_EQ(answer->location, row.location);
    }
}

TEST(UpnpMessagesTest, UrlsSplitIntoHostAuthorityPathAndPort) {
    struct Row {
        const char* url;
        bool ok;
        const char* host;
        const char* authority;
        const char* path;
        uint16_t port;
    };
    // Without a port the result is 80, and without a path it is "/". The authority keeps the port
    // just as the URL wrote it, or leaves it out. A port must be all digits and from 1 to 65535,
    // so 0, 65536 and "8x" fail, as do a missing scheme and an empty host.
    const Row rows[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", true, "192.168.1.1", "192.168.1.1:5000",
         "/rootDesc.xml", 5000},
        {"http://192.168.1.1", true, "192.168.1.1", "192.168.1.1", "/", 80},
        {"http://10.0.0.1/ctl?x=1", true, "10.0.0.1", "10.0.0.1", "/ctl?x=1", 80},
        {"192.168.1.1/desc", false, "", "", "", 0},
        {"http://:80/", false, "", "", "", 0},
        {"http://1.2.3.4:0/", false, "", "", "", 0},
        {"http://1.2.3.4:65536/", false, "", "", "", 0},
        {"http://1.2.3.4:8x/", false, "", "", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const auto split = SplitUpnpUrl(row.url);
        ASSERT_EQ(split.has_value(), row.ok);
        if (!split) continue;
        EXPECT_EQ(split->host, row.host);
        EXPECT_EQ(split->authority, row.authority);
        EXPECT_EQ(split->path, row.path);
        EXPECT_EQ(split->port, row.port);
    }
}

TEST(UpnpMessagesTest, DescriptionGivesTheControlUrlOfTheSearchedService) {
    // The kPpp service comes first with a control URL of its own, so code that took the first
    // controlURL in the document would return /ppp instead of the one for kIp.
    const std::string service_list = "<service><serviceType>" + kPpp +
                                     "</serviceType><controlURL>/ppp</controlURL></service>"
                                     "<service><serviceType>" +
                                     kIp +
                                     "</serviceType><controlURL>CONTROL</controlURL></service>";
    struct Row {
        const char* name;
        std::string url_base_element;
        std::string control;
        std::string expected_base;
        std::string expected_control;
    };
    const Row rows[] = {
        {"no URLBase: built from the authority", "", "/ctl/IP", "http://10.0.0.1:5000/",
         "http://10.0.0.1:5000/ctl/IP"},
        {"URLBase gets its slash", "<URLBase>http://10.0.0.9:49000</URLBase>", "/ctl/IP",
         "http://10.0.0.9:49000/", "http://10.0.0.9:49000/ctl/IP"},
        {"absolute control URL unchanged", "", "http://10.0.0.2:80/c", "http://10.0.0.1:5000/",
         "http://10.0.0.2:80/c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string list = service_list;
        // Replaces the 7 letters of the placeholder. The search is case-sensitive, so it passes
        // over the controlURL tags.
        list.replace(list.find("CONTROL"), 7, row.control);
        const std::string body = "<root>" + row.url_base_element +
                                 "<friendlyName>Box</friendlyName><modelName>M1</modelName>" +
                                 list + "</root>";
        // The authority is the one the description was fetched from; it becomes the base only when
        // the body has no URLBase.
        const DeviceDescription description = ParseDescription(body, "10.0.0.1:5000", kIp);
        EXPECT_EQ(description.url_base, row.expected_base);
        EXPECT_EQ(description.control_url, row.expected_control);
        EXPECT_EQ(description.friendly_name, "Box");
        EXPECT_EQ(description.model_name, "M1");
    }
    // The controlURL must lie inside the service's own element.
    const std::string outside = "<service><serviceType>" + kIp +
                                "</serviceType></service><service><controlURL>/other</controlURL>";
    EXPECT_EQ(ParseDescription(outside, "a", kIp).control_url, "");
    EXPECT_EQ(ParseDescription("<root><controlURL>/x</controlURL></root>", "a", kIp).control_url,
              "");
    // An element that is never closed has no text, and a closing tag ahead of the opening one is
    // skipped.
    EXPECT_EQ(ElementText("<a>open only", "a"), "");
    EXPECT_EQ(ElementText("</a>x<a>y</a>", "a"), "y");
}

TEST(UpnpMessagesTest, OnlyHomeNetworkAddressesArePrivate) {
    struct Row {
        const char* address;
        bool is_private;
    };
    // The 172 rows sit on both sides of the range's edges: second numbers 16 to 31 are private, 15
    // and 32 are not. Loopback does not count as private, and text that is no address gives false.
    const Row rows[] = {
        {"10.0.0.5", true},    {"192.168.1.2", true},     {"0.1.2.3", true},
        {"172.16.0.1", true},  {"172.31.255.255", true},  {"172.15.0.1", false},
        {"172.32.0.1", false}, {"192.167.1.1", false},    {"127.0.0.1", false},
        {"8.8.8.8", false},    {"not an address", false}, {"", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(IsPrivateIpv4(row.address), row.is_private) << row.address;
}

}  // namespace
}  // namespace vlk
