/*
 * Turns an http URL into a request, and the bytes that come back into a status, a few fields and
 * the next URL. SplitHttpUrl yields the HttpUrl that BuildGetRequest writes out; FindHeaderEnd
 * measures the received header, ParseResponseHeader reads that stretch, and a Location it finds
 * goes with the current HttpUrl into RedirectTarget, whose text has to pass SplitHttpUrl again.
 * The functions share no state, and the string_views they return point into the caller's text.
 */
#include "kernel/net/http_message.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>

namespace vlk {

namespace {

// Keeps the length, so an offset found in the lowered copy also fits the original, which
// FieldValue relies on. The cast to unsigned char is needed because std::tolower is undefined for
// negative char values.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IsSchemeText(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

bool IsHostText(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

// The port of "host:port"; nothing for anything but 1-65535 (an empty port is 80).
std::optional<uint16_t> ParsePort(std::string_view text) {
    if (text.empty()) return uint16_t{80};
    if (text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// The path and query as a request line can carry them: blanks, control bytes and bytes above
// 0x7E become %XX, so nothing a URL holds can end the request line early.
std::string EscapeObject(std::string_view object) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(object.size());
    for (char c : object) {
        const auto byte = static_cast<unsigned char>(c);
        // "%" itself passes unchanged, so an object already escaped is not escaped twice. A space
        // becomes "%20", the byte 0xC3 "%C3".
        if (byte <= 0x20 || byte >= 0x7F) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// The value after name (lower case, with its colon) up to the end of its line, from the
// original header, trimmed. Nothing when the name or the line end is missing.
std::optional<std::string_view> FieldValue(std::string_view header, std::string_view lower,
                                           std::string_view name) {
    // The offset comes from lower but cuts header, so both must be the same text at the same
    // length. Passing the lowered text for both gives a lowered value; passing the original keeps
    // its case.
    const size_t at = lower.find(name);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t start = at + name.size();
    const size_t end = header.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    return TrimBlanks(header.substr(start, end - start));
}

// Cuts text before the last "/" that does not follow another "/"; false when there is none.
bool CutLastSegment(std::string& text) {
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash == 0 || text[slash - 1] == '/') return false;
    text.resize(slash);
    return true;
}

}  // namespace

std::string HttpUrl::Origin() const {
    // Built by appending: GCC 12 misreads a literal + std::string chain as an overlapping copy.
    std::string out;
    out.reserve(host.size() + 13);
    out.append("http://").append(host);
    if (port != 80) out.append(":").append(std::to_string(port));
    return out;
}

std::string HttpUrl::ToString() const {
    std::string out = Origin();
    out.append(object);
    return out;
}

std::optional<HttpUrl> SplitHttpUrl(std::string_view url) {
    url = TrimBlanks(url);
    std::string_view rest = url;
    const size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos && IsSchemeText(url.substr(0, scheme_end))) {
        if (Lower(url.substr(0, scheme_end)) != "http") return std::nullopt;
        rest = url.substr(scheme_end + 3);
    }
    const size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view object =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // User information before the last "@" is dropped and reaches neither host nor request.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    const size_t colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    const auto port = ParsePort(colon == std::string_view::npos ? std::string_view{}
                                                                : authority.substr(colon + 1));
    if (!port || !IsHostText(host)) return std::nullopt;
    object = object.substr(0, object.find('#'));

    HttpUrl out;
    out.host = Lower(host);
    out.port = *port;
    std::string escaped = EscapeObject(object);
    if (escaped.empty() || escaped[0] != '/') out.object.push_back('/');
    out.object.append(escaped);
    return out;
}

std::string BuildGetRequest(const HttpUrl& url, const HttpRequestSettings& settings) {
    char version[32];
    std::snprintf(version, sizeof(version), "%.1f", settings.http_version);
    std::string out;
    out.reserve(256 + url.object.size() + url.host.size() + settings.user_agent.size());
    out.append("GET ").append(url.object).append(" HTTP/").append(version).append("\r\n");
    out.append("Accept: */*\r\n");
    out.append("User-Agent: ");
    out.append(settings.user_agent.empty() ? std::string_view(kDefaultUserAgent)
                                           : std::string_view(settings.user_agent));
    out.append("\r\nHost: ").append(url.host);
    if (url.port != 80) out.append(":").append(std::to_string(url.port));
    out.append("\r\nPragma: no-cache\r\n");
    out.append("Cache-Control: no-cache\r\n");
    out.append(settings.keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n");
    if (!settings.accept_encoding.empty()) {
        out.append("Accept-Encoding: ").append(settings.accept_encoding).append("\r\n");
    }
    out.append("\r\n");
    return out;
}

size_t FindHeaderEnd(std::string_view received) {
    // Looks at each line feed and the bytes just before it, starting afresh on every call, so no
    // position is kept between reads. For "HTTP/1.1 200 OK\r\n\r\n" the match is at index 18 and
    // the result 19, where the body begins.
    for (size_t i = received.find('\n'); i != std::string_view::npos;
         i = received.find('\n', i + 1)) {
        if (i >= 1 && received[i - 1] == '\n') return i + 1;
        if (i >= 3 && received.substr(i - 3, 3) == "\r\n\r") return i + 1;
    }
    return std::string_view::npos;
}

HttpResponseHeader ParseResponseHeader(std::string_view header) {
    HttpResponseHeader out;
    const std::string lower = Lower(header);
    size_t line_end = lower.find("\r\n");
    if (line_end == std::string::npos) line_end = lower.find('\n');
    // Trimming also removes the last space of "HTTP/1.1 200 ", so a status without a reason phrase
    // has no second space and ends as malformed.
    const std::string_view status_line = TrimBlanks(std::string_view(lower).substr(0, line_end));
    const size_t first = status_line.find(' ');
    const size_t second =
        first == std::string_view::npos ? first : status_line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        out.malformed = true;
        return out;
    }
    out.status = SaturatingAtoi(status_line.substr(first + 1, second - first - 1));
    out.status_text = std::string(status_line.substr(second + 1));
    // The status decides which fields are read: none from 400 up, only the location for 300-399,
    // so content_length and content_encoding keep their defaults in both cases.
    if (out.status >= 400) return out;
    if (out.status >= 300) {
        const auto location = FieldValue(header, lower, "location:");
        if (!location) {
            out.malformed = true;
        } else {
            out.location = std::string(*location);
        }
        return out;
    }
    if (lower.find("content-length:") != std::string::npos) {
        const auto length = FieldValue(lower, lower, "content-length:");
        if (!length) {
            out.malformed = true;
            return out;
        }
        // "-5" and "abc" give 0, "9999999999" gives 2147483647; clamping to 0 before the cast
        // keeps a negative from wrapping into a huge unsigned length.
        out.content_length = static_cast<uint32_t>(std::max(0, SaturatingAtoi(*length)));
    }
    if (const auto encoding = FieldValue(lower, lower, "content-encoding:")) {
        out.content_encoding = std::string(*encoding);
    }
    return out;
}

std::optional<std::string> RedirectTarget(std::string_view location, const HttpUrl& current) {
    if (location.empty()) return std::nullopt;
    // The query and fragment of the target are data: only the path before them is read here.
    const size_t path_end = std::min(location.find_first_of("?#"), location.size());
    const std::string_view path = location.substr(0, path_end);
    if (path.find("http://") != std::string_view::npos) return std::string(location);
    std::string out;
    if (location[0] == '?' || location[0] == '#') {
        out = current.ToString();
        size_t cut = location[0] == '?' ? out.find('?') : std::string::npos;
        if (cut == std::string::npos) cut = out.find('#');
        if (cut != std::string::npos) out.resize(cut);
        out.append(location);
        return out;
    }
    if (location.starts_with("//") || location[0] == '/') {
        // Both arms become a string_view, and the string made by Origin() lives only to the end of
        // this statement, so the append must stay in it.
        out.append(location.starts_with("//") ? std::string_view("http:") : current.Origin());
        out.append(location);
        return out;
    }
    // A relative path replaces segments of the current path, never of its query.
    out = current.ToString();
    if (const size_t query = out.find('?'); query != std::string::npos) out.resize(query);
    std::string_view rest = location;
    if (location.starts_with("../")) {
        int ups = 0;
        for (size_t at = rest.find("../"); at != std::string_view::npos && at + 3 <= path_end;
             at = location.find("../", at + 3)) {
            rest = location.substr(at + 3);
            ++ups;
        }
        for (int i = 0; i <= ups && CutLastSegment(out); ++i) {
        }
    } else {
        CutLastSegment(out);
    }
    out.append("/").append(rest);
    return out;
}

std::string AppendQuery(std::string_view url, std::string_view parameters) {
    url = url.substr(0, url.find('#'));
    std::string out;
    out.reserve(url.size() + 1 + parameters.size());
    out.append(url);
    if (url.find('?') == std::string_view::npos) {
        out.push_back('?');
    } else if (!url.ends_with('?') && !url.ends_with('&')) {
        out.push_back('&');
    }
    out.append(parameters);
    return out;
}

int SaturatingAtoi(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Clamping at each digit keeps value * 10 far inside int64_t however long the number is.
        // The cap is INT_MAX + 1, not INT_MAX, so that "-2147483648" still comes out exactly.
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{INT_MAX} + 1);
    }
    if (negative) return static_cast<int>(std::max<int64_t>(-value, INT_MIN));
    return static_cast<int>(std::min<int64_t>(value, INT_MAX));
}

std::string_view TrimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const size_t first = text.find_first_not_of(kBlanks);
    // Empty or all blanks: without this return, npos would be used as a start and substr would
    // throw.
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

}  // namespace vlk
