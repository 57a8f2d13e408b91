/*
 * Works the client side of a SOCKS4, SOCKS4a, SOCKS5 or HTTP CONNECT exchange on byte strings
 * alone, while the caller moves them to and from the proxy. Start builds the messages of the
 * chosen type and sets the phase for the first reply; Received then appends incoming bytes to
 * pending_ and lets the phase pick the reply check. Each check reads pending_ from offset 0, so a
 * reply split over several reads is simply looked at again when more bytes arrive. A failure lasts
 * until the next Start, and success leaves just the remote's bytes in pending_.
 */
#include "kernel/net/proxy_handshake.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "kernel/net/encoding.h"
#include "kernel/platform/byte_order.h"

namespace vlk {

namespace {

constexpr uint8_t kSocks4Version = 4;
constexpr uint8_t kSocks5Version = 5;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kSocks4Granted = 90;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPassword = 2;
constexpr uint8_t kUserPasswordVersion = 1;
constexpr uint8_t kAddressIpv4 = 1;
constexpr uint8_t kAddressName = 3;
constexpr uint8_t kAddressIpv6 = 4;
constexpr size_t kSocks4ReplyLength = 8;
constexpr size_t kSocks5ReplyLength = 2;  // method and authentication replies

// A name a proxy can be asked for: fits a SOCKS5 length byte, and holds no byte that would end
// or split a SOCKS4a string or an HTTP request line (no NUL, space or control character).
bool IsCarriableName(std::string_view name) {
    if (name.empty() || name.size() > ProxyHandshake::kMaxField) return false;
    for (const char c : name) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte <= 0x20 || byte >= 0x7f) return false;
    }
    return true;
}

// The value already lies in memory in network order, so its bytes are copied as they stand; a swap
// here would reverse the address on a little-endian machine.
void AppendIpv4(std::string& out, uint32_t ip_network_order) {
    char bytes[4];
    std::memcpy(bytes, &ip_network_order, sizeof bytes);
    out.append(bytes, sizeof bytes);
}

// One length byte and the field; false when the field is longer than a length byte can say.
bool AppendShortField(std::string& out, std::string_view field) {
    if (field.size() > ProxyHandshake::kMaxField) return false;
    out.push_back(static_cast<char>(field.size()));
    out.append(field);
    return true;
}

// Without the cast a reply byte of 0x80 or more would come out negative where char is signed, and
// the name length in OnConnectReply would be wrong. The index must be below the size, which the
// reply checks make sure of first.
uint8_t ByteAt(const std::string& text, size_t index) {
    return static_cast<uint8_t>(text[index]);
}

// The terminating empty line of an HTTP reply header: the end of the first "\n\n" or
// "\r\n\r\n", whichever ends first; npos when neither came yet.
size_t HttpHeaderEnd(std::string_view text) {
    // A bare "\n\n" counts as an end so that such a reply is decided at once, and refused by
    // IsHttpSuccess, instead of waiting for more bytes. In "A\n\nB\r\n\r\n" the two ends are 3 and
    // 8, and 3 is returned.
    size_t end = std::string_view::npos;
    if (const size_t crlf = text.find("\r\n\r\n"); crlf != std::string_view::npos) end = crlf + 4;
    if (const size_t lf = text.find("\n\n"); lf != std::string_view::npos && lf + 2 < end) {
        end = lf + 2;
    }
    return end;
}

// A header that opens the tunnel: "HTTP/" first, a status beginning with 2 after the first
// space of the status line, and CR LF line ends up to the empty line.
bool IsHttpSuccess(std::string_view reply) {
    if (reply.size() <= 5 || !reply.starts_with("HTTP/") || !reply.ends_with("\r\n\r\n")) {
        return false;
    }
    const std::string_view status_line = reply.substr(0, reply.find("\r\n"));
    const size_t space = status_line.find(' ');
    return space != std::string_view::npos && space + 1 < status_line.size() &&
           status_line[space + 1] == '2';
}

}  // namespace

ProxyHandshake::ProxyHandshake(const ProxySettings& proxy, const ProxyTarget& target)
    : proxy_(proxy), target_(target) {}

std::string ProxyHandshake::Start() {
    step_ = 1;
    proxy_error_ = 0;
    pending_.clear();
    bool built = false;
    switch (proxy_.Type()) {
        case ProxyType::kSocks4:
        case ProxyType::kSocks4a:
            built = BuildSocks4();
            phase_ = Phase::kSocks4Reply;
            break;
        case ProxyType::kSocks5:
            built = BuildSocks5();
            phase_ = Phase::kMethodReply;
            break;
        case ProxyType::kHttpConnect:
            built = BuildHttp();
            phase_ = Phase::kHttpReply;
            break;
        case ProxyType::kNone:
            break;
    }
    // The phase set above does not matter when a build failed or the type is kNone: Fail
    // overwrites it, so later input gets kFailed.
    if (!built) {
        Fail(2);
        return {};
    }
    return std::exchange(first_message_, {});
}

ProxyHandshake::Status ProxyHandshake::Received(std::string_view data, std::string& out) {
    switch (phase_) {
        case Phase::kOpen:
            pending_.append(data);
            return Status::kOpen;
        case Phase::kFailed:
            return Status::kFailed;
        case Phase::kIdle:
            return Fail(2);  // the proxy spoke before it was asked
        default:
            pending_.append(data);
            return Decide(out);
    }
}

std::string ProxyHandshake::TakeRemainder() {
    // Before the tunnel is open pending_ holds part of a proxy reply, which must not be handed out
    // as the remote's data. Taking empties the buffer but keeps the phase, so later bytes can be
    // collected and taken again.
    if (phase_ != Phase::kOpen) return {};
    return std::exchange(pending_, {});
}

ProxyHandshake::Status ProxyHandshake::Fail(int error) {
    proxy_error_ = error;
    phase_ = Phase::kFailed;
    pending_.clear();
    return Status::kFailed;
}

ProxyHandshake::Status ProxyHandshake::Open(size_t reply_length) {
    pending_.erase(0, reply_length);
    phase_ = Phase::kOpen;
    return Status::kOpen;
}

ProxyHandshake::Status ProxyHandshake::Decide(std::string& out) {
    switch (phase_) {
        case Phase::kSocks4Reply:
            return OnSocks4Reply();
        case Phase::kMethodReply:
            return OnMethodReply(out);
        case Phase::kAuthReply:
            return OnAuthReply(out);
        case Phase::kConnectReply:
            return OnConnectReply();
        case Phase::kHttpReply:
            return OnHttpReply();
        default:
            return Fail(2);
    }
}

ProxyHandshake::Status ProxyHandshake::OnSocks4Reply() {
    if (pending_.size() < kSocks4ReplyLength) return Status::kNeedMore;
    if (ByteAt(pending_, 0) != 0 || ByteAt(pending_, 1) != kSocks4Granted) return Fail(2);
    return Open(kSocks4ReplyLength);
}

ProxyHandshake::Status ProxyHandshake::OnMethodReply(std::string& out) {
    if (pending_.size() < kSocks5ReplyLength) return Status::kNeedMore;
    const uint8_t method = ByteAt(pending_, 1);
    const bool asked = method != kMethodNone;
    // Method 0 is accepted even when credentials are configured, as the greeting offers both; the
    // authentication step is then skipped.
    const bool agreed =
        ByteAt(pending_, 0) == kSocks5Version &&
        (method == kMethodNone || (method == kMethodUserPassword && proxy_.has_credentials));
    // Without credentials, a proxy that picks method 2 gives 6, since asked is true and
    // has_credentials is not. With credentials, method 255 gives 4, since asked is true for any
    // method but 0.
    if (!agreed) return Fail(proxy_.has_credentials != asked ? 6 : 4);
    // Nothing may follow the reply: the proxy waits for our next message.
    if (pending_.size() > kSocks5ReplyLength) return Fail(2);
    pending_.clear();
    if (asked) {
        step_ = 2;
        phase_ = Phase::kAuthReply;
        out = auth_request_;
    } else {
        step_ = 3;
        phase_ = Phase::kConnectReply;
        out = connect_request_;
    }
    return Status::kSend;
}

ProxyHandshake::Status ProxyHandshake::OnAuthReply(std::string& out) {
    if (pending_.size() < kSocks5ReplyLength) return Status::kNeedMore;
    if (ByteAt(pending_, 1) != 0) return Fail(5);
    if (pending_.size() > kSocks5ReplyLength) return Fail(2);
    pending_.clear();
    step_ = 3;
    phase_ = Phase::kConnectReply;
    out = connect_request_;
    return Status::kSend;
}

ProxyHandshake::Status ProxyHandshake::OnConnectReply() {
    // 5, 0, reserved, address type, bound address (its length by type), port.
    if (pending_.size() < 2) return Status::kNeedMore;
    // A refusal needs no more than these two bytes, so it is reported without waiting for an
    // address that may not follow.
    if (ByteAt(pending_, 0) != kSocks5Version || ByteAt(pending_, 1) != 0) return Fail(2);
    // Five bytes reach the length byte of a name address. With a 9-byte name the reply is 4 + 1 +
    // 9 + 2 = 16 bytes, and whatever comes after them belongs to the remote.
    if (pending_.size() < 5) return Status::kNeedMore;
    size_t length = 0;
    switch (ByteAt(pending_, 3)) {
        case kAddressIpv4:
            length = 4 + 4 + 2;
            break;
        case kAddressName:
            length = 4 + 1 + ByteAt(pending_, 4) + 2;
            break;
        case kAddressIpv6:
            length = 4 + 16 + 2;
            break;
        default:
            return Fail(2);
    }
    if (pending_.size() < length) return Status::kNeedMore;
    return Open(length);
}

ProxyHandshake::Status ProxyHandshake::OnHttpReply() {
    const size_t end = HttpHeaderEnd(pending_);
    // The limit applies to the header, not to tunnel bytes behind it: a header that ends at
    // exactly 640 bytes can still succeed with more data after it, while 640 bytes without an end
    // fail.
    if (end == std::string::npos) {
        return pending_.size() >= kMaxHttpReply ? Fail(2) : Status::kNeedMore;
    }
    if (end > kMaxHttpReply || !IsHttpSuccess(std::string_view(pending_).substr(0, end))) {
        return Fail(2);
    }
    return Open(end);
}

bool ProxyHandshake::BuildSocks4() {
    std::string& message = first_message_;
    message = {static_cast<char>(kSocks4Version), static_cast<char>(kCommandConnect)};
    AppendBigEndian16(message, target_.port);
    // Both SOCKS4 types send the address when it is known; the name is a fallback that needs
    // kSocks4a.
    if (target_.ip != 0) {
        AppendIpv4(message, target_.ip);
        message.push_back('\0');  // empty user id
        return true;
    }
    // SOCKS4a: address 0.0.0.1 says that the name follows the user id.
    if (proxy_.Type() != ProxyType::kSocks4a || !IsCarriableName(target_.host)) return false;
    // The list form keeps the NUL bytes; the same bytes passed as a C string would end at the
    // first one and append nothing.
    message.append({'\0', '\0', '\0', '\1', '\0'});
    message.append(target_.host);
    message.push_back('\0');
    return true;
}

bool ProxyHandshake::BuildSocks5() {
    if (proxy_.has_credentials) {
        first_message_ = {static_cast<char>(kSocks5Version), 2,
                          static_cast<char>(kMethodUserPassword), static_cast<char>(kMethodNone)};
        // Not "= {byte}": GCC 12 sees a false overlap (-Wrestrict) in that assignment.
        auth_request_.clear();
        auth_request_.push_back(static_cast<char>(kUserPasswordVersion));
        // A field over 255 bytes fails here, before the greeting is sent; an empty one goes out as
        // a single zero length byte.
        if (!AppendShortField(auth_request_, proxy_.user) ||
            !AppendShortField(auth_request_, proxy_.password)) {
            return false;
        }
    } else {
        first_message_ = {static_cast<char>(kSocks5Version), 1, static_cast<char>(kMethodNone)};
    }
    connect_request_ = {static_cast<char>(kSocks5Version), static_cast<char>(kCommandConnect), 0};
    if (target_.ip != 0) {
        connect_request_.push_back(static_cast<char>(kAddressIpv4));
        AppendIpv4(connect_request_, target_.ip);
    } else {
        if (!IsCarriableName(target_.host)) return false;
        connect_request_.push_back(static_cast<char>(kAddressName));
        // The result can be ignored: IsCarriableName has already held the name to kMaxField bytes.
        AppendShortField(connect_request_, target_.host);
    }
    AppendBigEndian16(connect_request_, target_.port);
    return true;
}

bool ProxyHandshake::BuildHttp() {
    // The name is checked only when it will be used. The check keeps spaces and line ends out of
    // the request, where they would split the request line or start another header.
    if (target_.ip == 0 && !IsCarriableName(target_.host)) return false;
    const std::string authority = TargetHostText() + ":" + std::to_string(target_.port);
    std::string& request = first_message_;
    request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy_.has_credentials) {
        const std::string pair = proxy_.user + ":" + proxy_.password;
        const std::string credentials =
            Base64Encode(reinterpret_cast<const uint8_t*>(pair.data()), pair.size());
        request += "Authorization: Basic " + credentials + "\r\nProxy-Authorization: Basic " +
                   credentials + "\r\n";
    }
    request += "\r\n";
    return request.size() <= kMaxHttpRequest;
}

std::string ProxyHandshake::TargetHostText() const {
    if (target_.ip == 0) return target_.host;
    in_addr address{};
    address.s_addr = target_.ip;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address, text, sizeof text)) return {};
    return text;
}

}  // namespace vlk
