/*
 * Builds and reads the texts exchanged with a UPnP router; it does no network traffic itself. The
 * pieces follow one exchange: search targets go into search requests, a matching reply yields the
 * target and a location, and the split location gives the request for the device description.
 * ParseDescription then finds the control URL of the service that answered, and that URL, split
 * again, goes into BuildSoapRequest with the add or delete arguments. The target matched in the
 * reply must be carried through, because it selects the service in the description and names it in
 * the SOAP call.
 */
#include "kernel/net/upnp_messages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "kernel/net/http_message.h"
#include "kernel/net/socket.h"

namespace vlk {

namespace {

// The status of a response: the text between the first and the second space of its first line.
std::string_view StatusText(std::string_view response) {
    const std::string_view line = response.substr(0, response.find('\n'));
    // "HTTP/1.1 200 OK" gives "200". With only one space the rest of the line is returned, and
    // with none the result is empty, which the caller treats as no success.
    const size_t first = line.find(' ');
    if (first == std::string_view::npos) return {};
    const size_t second = line.find(' ', first + 1);
    return line.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

bool IsLocationLine(std::string_view line) {
    constexpr std::string_view kName = "LOCATION:";
    if (line.size() < kName.size()) return false;
    for (size_t i = 0; i < kName.size(); ++i) {
        // Only the line's character is raised to upper case, so kName must itself stay in upper
        // case to match "Location:" or "location:".
        if (std::toupper(static_cast<unsigned char>(line[i])) != kName[i]) return false;
    }
    return true;
}

std::optional<std::string> FindLocation(std::string_view reply) {
    size_t start = 0;
    while (start < reply.size()) {
        size_t end = reply.find('\n', start);
        if (end == std::string_view::npos) end = reply.size();
        const std::string_view line = reply.substr(start, end - start);
        // 9 is the length of "LOCATION:" in IsLocationLine, and the two must change together.
        // Lines are split at the line feed alone, so the carriage return is still part of what
        // TrimBlanks receives.
        if (IsLocationLine(line)) return std::string(TrimBlanks(line.substr(9)));
        start = end + 1;
    }
    return std::nullopt;
}

const char* ProtocolName(int protocol) {
    // Any value other than kUpnpUdp is sent as TCP.
    return protocol == kUpnpUdp ? "UDP" : "TCP";
}

}  // namespace

std::vector<std::string> UpnpSearchTargets(uint32_t version) {
    std::vector<std::string> targets;
    // The order sets a preference, since ParseSearchReply takes the first target it finds in list
    // order. Version 1 gives "urn:schemas-upnp-org:service:WANPPPConnection:1" and then the
    // WANIPConnection form.
    for (const char* service : {"WANPPPConnection", "WANIPConnection"}) {
        targets.push_back(std::string("urn:schemas-upnp-org:") + "service" + ":" + service + ":" +
                          std::to_string(version));
    }
    return targets;
}

std::string BuildSearchRequest(std::string_view target) {
    // MX lets devices delay their answers by up to that many seconds, so whoever listens for
    // replies has to wait at least as long to hear the slow ones.
    std::string request =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 6\r\n"
        "ST: ";
    request.append(target);
    request.append("\r\n\r\n");
    return request;
}

std::optional<SearchAnswer> ParseSearchReply(std::string_view reply,
                                             const std::vector<std::string>& targets) {
    // The cut bounds the work of the searches below; a location beyond the limit is not found.
    reply = reply.substr(0, kMaxUpnpMessageBytes);
    const std::string_view status = StatusText(reply);
    if (status.empty() || status.front() != '2') return std::nullopt;
    for (const std::string& target : targets) {
        // An empty target would be found at position 0 of any reply, so it is skipped. The search
        // covers the whole reply, not one particular header.
        if (target.empty() || reply.find(target) == std::string_view::npos) continue;
        auto location = FindLocation(reply);
        // Further targets are not tried, since the same reply would lack a location for them as
        // well.
        if (!location) return std::nullopt;
        return SearchAnswer{target, std::move(*location)};
    }
    return std::nullopt;
}

std::optional<UpnpUrl> SplitUpnpUrl(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string_view rest = url.substr(scheme_end + 3);
    const size_t slash = rest.find('/');
    UpnpUrl split;
    split.authority = std::string(rest.substr(0, slash));
    split.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    const size_t colon = split.authority.find(':');
    split.host = split.authority.substr(0, colon);
    if (split.host.empty()) return std::nullopt;
    if (colon != std::string::npos) {
        const std::string_view digits = std::string_view(split.authority).substr(colon + 1);
        // Five digits give at most 99999, which cannot overflow the 32-bit sum, so the range check
        // after the loop sees the true value.
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        uint32_t port = 0;
        for (char c : digits) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (port == 0 || port > 65535) return std::nullopt;
        split.port = static_cast<uint16_t>(port);
    }
    return split;
}

// Returns the raw text between the first exact opening tag and the next closing tag: "<a>x</a>"
// with name "a" gives "x". A tag with attributes or a namespace prefix does not match, and
// entities are not decoded. An absent element and an empty one both give an empty string.
std::string ElementText(std::string_view text, std::string_view name) {
    // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in "<" + std::string.
    std::string open;
    open.reserve(name.size() + 2);
    open.append("<").append(name).append(">");
    std::string close;
    close.reserve(name.size() + 3);
    close.append("</").append(name).append(">");
    const size_t found = text.find(open);
    if (found == std::string_view::npos) return {};
    const size_t start = found + open.size();
    const size_t end = text.find(close, start);
    if (end == std::string_view::npos) return {};
    return std::string(text.substr(start, end - start));
}

DeviceDescription ParseDescription(std::string_view body, std::string_view authority,
                                   std::string_view search_target) {
    body = body.substr(0, kMaxUpnpMessageBytes);
    DeviceDescription description;
    description.friendly_name = ElementText(body, "friendlyName");
    description.model_name = ElementText(body, "modelName");
    description.url_base = ElementText(body, "URLBase");
    // The fallback also guarantees a non-empty string, which back() on the next statement
    // requires.
    if (description.url_base.empty())
        description.url_base = "http://" + std::string(authority) + "/";
    if (description.url_base.back() != '/') description.url_base.push_back('/');

    const std::string service_type =
        "<serviceType>" + std::string(search_target) + "</serviceType>";
    // A description may list several services, each with its own controlURL. Starting at the
    // wanted serviceType and stopping at the next </service> keeps the URL of a neighbouring
    // service out.
    const size_t service = body.find(service_type);
    // The names and base are still returned; an empty control_url tells the caller that the
    // service was not found.
    if (service == std::string_view::npos) return description;
    std::string_view inside = body.substr(service);
    constexpr std::string_view kServiceEnd = "</service>";
    const size_t end = inside.find(kServiceEnd);
    if (end != std::string_view::npos) inside = inside.substr(0, end + kServiceEnd.size());
    std::string control = ElementText(inside, "controlURL");
    if (!control.empty() && control.front() == '/')
        control = description.url_base + control.substr(1);
    description.control_url = std::move(control);
    return description;
}

std::string BuildDescriptionRequest(const UpnpUrl& location) {
    // HOST takes the authority rather than the host, so a port given in the URL is repeated to the
    // server.
    return "GET " + location.path + " HTTP/1.1\r\nHOST: " + location.authority +
           "\r\nACCEPT-LANGUAGE: en\r\n\r\n";
}

std::string BuildSoapRequest(const UpnpUrl& control, std::string_view search_target,
                             std::string_view action, const std::vector<SoapArgument>& arguments) {
    const std::string name(action);
    const std::string target(search_target);
    // The body is completed before the headers because Content-Length needs its exact size in
    // bytes, final line breaks included.
    std::string body = "<?xml version=\"1.0\"?>\r\n";
    body +=
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n";
    body += "<s:Body>\r\n";
    body += "<u:" + name + " xmlns:u=\"" + target + "\">\r\n";
    for (const SoapArgument& argument : arguments) {
        body += "<" + argument.name + " xmlns:dt=\"uschemas-microsoft-com:datatypes\" dt:dt=\"" +
                argument.type + "\">" + argument.value + "</" + argument.name + ">";
    }
    body += "</u:" + name + ">\r\n";
    body += "</s:Body>\r\n";
    body += "</s:Envelope>\r\n\r\n";

    std::string request = "POST " + control.path + " HTTP/1.1\r\n";
    request += "Content-Type: text/xml; charset=\"utf-8\"\r\n";
    // The target and action repeat the namespace and element name used in the body; the device
    // picks the operation by them, so both places must agree.
    request += "SOAPAction: \"" + target + "#" + name + "\"\r\n";
    request += "User-Agent: Mozilla/4.0 (compatible; UPnP/1.0; Windows 9x)\r\n";
    request += "HOST: " + control.authority + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: Keep-Alive\r\n";
    request += "Pragma: no-cache\r\n";
    request += "\r\n";
    return request + body;
}

std::vector<SoapArgument> AddPortMappingArguments(uint16_t external_port, int protocol,
                                                  uint16_t internal_port,
                                                  std::string_view internal_client,
                                                  std::string_view description) {
    // The empty remote host admits any sender, and a lease of 0 asks for a mapping without an
    // expiry time, so it is meant to be removed with the delete action.
    return {
        {"NewRemoteHost", "string", ""},
        {"NewExternalPort", "ui2", std::to_string(external_port)},
        {"NewProtocol", "string", ProtocolName(protocol)},
        {"NewInternalPort", "ui2", std::to_string(internal_port)},
        {"NewInternalClient", "string", std::string(internal_client)},
        {"NewEnabled", "boolean", "1"},
        {"NewPortMappingDescription", "string", std::string(description)},
        {"NewLeaseDuration", "ui4", "0"},
    };
}

std::vector<SoapArgument> DeletePortMappingArguments(uint16_t external_port, int protocol) {
    // These three values identify a mapping, so port and protocol must equal those given when it
    // was added.
    return {
        {"NewRemoteHost", "string", ""},
        {"NewExternalPort", "ui2", std::to_string(external_port)},
        {"NewProtocol", "string", ProtocolName(protocol)},
    };
}

bool IsPrivateIpv4(std::string_view dotted) {
    in_addr address{};
    if (!ParseIpv4(dotted, address)) return false;
    // In host order the first part of the address is the top byte, so 172.20.x.x gives first 172
    // and second 20, which lies within 16 to 31. Addresses starting with 0 count as private too,
    // while text that is not dotted IPv4 gives false.
    const uint32_t value = ntohl(address.s_addr);
    const uint32_t first = value >> 24;
    const uint32_t second = (value >> 16) & 0xff;
    return first == 10 || first == 0 || (first == 172 && second >= 16 && second <= 31) ||
           (first == 192 && second == 168);
}

}  // namespace vlk
