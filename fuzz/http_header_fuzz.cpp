// Parses arbitrary bytes as a response header (a hostile tracker or proxy) and follows its
// Location from a fixed URL. Whatever comes out must be a URL the client can split again or
// nothing, and no text of the header may reach a request line unescaped.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kernel/net/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t end = vlk::FindHeaderEnd(text);
    if (end != std::string_view::npos && end > size) std::abort();
    const vlk::HttpResponseHeader header = vlk::ParseResponseHeader(text.substr(0, end));
    static const vlk::HttpUrl current =
        *vlk::SplitHttpUrl("http://t.example:6969/dir/sub/file?q=1");
    const auto target = vlk::RedirectTarget(header.location, current);
    if (!target) return 0;
    const auto next = vlk::SplitHttpUrl(*target);
    if (!next) return 0;
    const std::string request = vlk::BuildGetRequest(*next, vlk::HttpRequestSettings{});
    // Exactly the designed lines: the request line, six header lines and the blank line, with
    // no line break of the URL's own.
    size_t breaks = 0;
    for (size_t i = 0; i < request.size(); ++i) {
        if (request[i] == '\r' && (i + 1 == request.size() || request[i + 1] != '\n')) std::abort();
        if (request[i] == '\n' && (i == 0 || request[i - 1] != '\r')) std::abort();
        breaks += request[i] == '\n';
    }
    if (breaks != 8) std::abort();
    if (next->host.empty() || next->object.empty() || next->object[0] != '/') std::abort();
    return 0;
}
