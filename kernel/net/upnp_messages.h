#pragma once
// The text side of UPnP port mapping, without sockets: the SSDP search and what a gateway
// answers to it, the device description, and the SOAP calls of the WAN connection service.
// Everything read here comes from a device on the network, so every function takes bounded text
// (kMaxReplyBytes), searches it and never allocates from a length the device claims.
//
//   M-SEARCH (UDP) ------> "HTTP/1.1 200 OK ... ST: <target> ... LOCATION: http://a.b.c.d:p/x"
//   GET x      (TCP) ----> description: friendlyName, modelName, URLBase, and the controlURL of
//                          the <service> whose serviceType is the target
//   POST control (TCP) --> AddPortMapping / DeletePortMapping; a 2xx status is success
//
// An element's content is the text between the first "<name>" and the next "</name>" after it;
// a missing tag gives an empty text (the device's XML is not otherwise parsed).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlk {

// Largest search reply, description or SOAP answer read, and largest request sent.
inline constexpr size_t kMaxUpnpMessageBytes = 10240;

// The two search targets, in the order they are tried: WANPPPConnection, then WANIPConnection.
std::vector<std::string> UpnpSearchTargets(uint32_t version = 1);

// The M-SEARCH datagram for one target (MX 6, to 239.255.255.250:1900 as its HOST line says).
std::string BuildSearchRequest(std::string_view target);

// A search reply that names a device: the target it answered to and its LOCATION (trimmed).
struct SearchAnswer {
    std::string target;
    std::string location;
};

// Judges the first reply to the search: a status that begins with "2", then the first of targets
// the reply contains and a "LOCATION:" line (any case). Nothing when the status is not 2xx, the
// reply holds none of the targets, or the first target it holds comes without LOCATION.
std::optional<SearchAnswer> ParseSearchReply(std::string_view reply,
                                             const std::vector<std::string>& targets);

// "http://authority/path" split after its "://": the host (up to ':' or '/'), the authority as
// written (host and optional ":port"), the path ("/" when none) and the port (80 when none).
struct UpnpUrl {
    std::string host;
    std::string authority;
    std::string path;
    uint16_t port = 80;
};
// Nothing when there is no "://", the host is empty or the port is not 1..65535.
std::optional<UpnpUrl> SplitUpnpUrl(std::string_view url);

// The content of the first name element of text (see above); empty when missing.
std::string ElementText(std::string_view text, std::string_view name);

struct DeviceDescription {
    std::string friendly_name;
    std::string model_name;
    std::string url_base;     // always ends in "/"
    std::string control_url;  // absolute; empty when the service is not described
};

// Reads the description fetched from a location with the given authority, for the service
// search_target: URLBase (else "http://<authority>/"), and the controlURL inside the <service>
// whose serviceType is search_target; a control URL that begins with "/" is put after url_base.
DeviceDescription ParseDescription(std::string_view body, std::string_view authority,
                                   std::string_view search_target);

// The request for the description at location.
std::string BuildDescriptionRequest(const UpnpUrl& location);

struct SoapArgument {
    std::string name;
    std::string type;  // "string", "ui2", "ui4", "boolean"
    std::string value;
};

// The whole POST of action to control (headers and body) for the service search_target.
std::string BuildSoapRequest(const UpnpUrl& control, std::string_view search_target,
                             std::string_view action, const std::vector<SoapArgument>& arguments);

inline constexpr int kUpnpTcp = 0;
inline constexpr int kUpnpUdp = 1;

std::vector<SoapArgument> AddPortMappingArguments(uint16_t external_port, int protocol,
                                                  uint16_t internal_port,
                                                  std::string_view internal_client,
                                                  std::string_view description);
std::vector<SoapArgument> DeletePortMappingArguments(uint16_t external_port, int protocol);

// True for an address a home network gives out: 10/8, 0/8, 172.16/12 and 192.168/16.
// Anything else, a text that is no dotted address included, counts as public.
bool IsPrivateIpv4(std::string_view dotted);

}  // namespace vlk
