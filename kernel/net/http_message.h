#pragma once
// The text side of an HTTP GET, without sockets: splitting an http URL, writing the request,
// finding the end of a response header, parsing it, and working out where a redirect leads.
// Everything here reads what a server sent, so every function takes bounded text and never
// trusts a number in it.
//
// Header parse (the names match in any case; values are taken up to their line end, trimmed):
//
//   "HTTP/1.1 302 Found\r\n"     status line: a space, the status (atoi), a second space and a
//   "Location: /next\r\n"        reason phrase (kept lower case); no reason phrase: malformed
//   "\r\n"                       300-399: "location:" required (its case kept);
//                                below 300: "content-length:" and "content-encoding:"
//
// Redirect target: from the Location value L and the current URL U (see RedirectTarget).
//
// Query parameters are added to a URL that may already carry a query (a private tracker's
// "/announce?passkey=...") with AppendQuery, which picks the separator.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlk {

// An http URL split into its parts. object is the path and query ("/" when empty); a fragment
// is dropped; bytes that cannot stand in a request line are percent-escaped.
struct HttpUrl {
    std::string host;  // lower case, never empty
    uint16_t port = 80;
    std::string object;

    // "http://host[:port]object", the port only when it is not 80.
    std::string ToString() const;
    // "http://host[:port]", the port only when it is not 80.
    std::string Origin() const;
};

// Splits url. A text without a scheme gets "http://" put in front; any other scheme than http
// (https included), an empty host, a host with characters a name cannot hold, or a port
// outside 1-65535 gives nothing.
std::optional<HttpUrl> SplitHttpUrl(std::string_view url);

struct HttpRequestSettings {
    double http_version = 1.1;
    std::string user_agent;  // empty: the browser agent below
    bool keep_alive = true;
    std::string accept_encoding;  // the line only when not empty
};

inline constexpr const char* kDefaultUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows 2000)";

// The request text of a GET of url, every line ended by "\r\n", then an empty line.
std::string BuildGetRequest(const HttpUrl& url, const HttpRequestSettings& settings);

// Length of the header at the front of received (its blank line included): the first point at
// which the text ends with "\n\n" or "\r\n\r\n". npos while the header is not complete.
size_t FindHeaderEnd(std::string_view received);

struct HttpResponseHeader {
    bool malformed = false;
    int status = 200;              // 200 until a status line was read
    std::string status_text;       // lower case
    std::string location;          // 300-399 only
    uint32_t content_length = 0;   // 0 when absent, not a number or negative
    std::string content_encoding;  // lower case, trimmed
};

// Parses a complete response header (as FindHeaderEnd delimits it).
HttpResponseHeader ParseResponseHeader(std::string_view header);

// Where a redirect with Location location leads from current; nothing when location is empty.
// The result still has to split as an http URL. Only the path part of location (before its
// first "?" or "#") decides how it is resolved, and its query and fragment are carried over as
// they are, whatever they hold ("/", "../", "http://"); a relative path is resolved against the
// current path without its query.
std::optional<std::string> RedirectTarget(std::string_view location, const HttpUrl& current);

// url with parameters ("a=1&b=2", no leading separator) added to its query: after "?" when url
// has no query, after "&" when it has one, and directly when url already ends in "?" or "&". A
// fragment of url is dropped: parameters written after it would never be sent.
std::string AppendQuery(std::string_view url, std::string_view parameters);

// text without the spaces, tabs, CRs and LFs at either end.
std::string_view TrimBlanks(std::string_view text);

// atoi as C has it (leading blanks, a sign, digits up to the first other byte), but saturating
// at the int range instead of overflowing.
int SaturatingAtoi(std::string_view text);

}  // namespace vlk
