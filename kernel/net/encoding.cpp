/*
 * Turns raw bytes into printable text (percent groups, plain hex, Base64) and reads percent groups
 * back. Both hex writers share one upper-case digit table, while the reader takes either case
 * through HexDigitValue. The functions keep no state, so calls are independent of each other.
 */
#include "kernel/net/encoding.h"

namespace vlk {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string EscapeBytes(const uint8_t* data, size_t length) {
    std::string out;
    out.reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        out += '%';
        out += kHexDigits[data[i] >> 4];
        out += kHexDigits[data[i] & 0x0F];
    }
    return out;
}

// On -1 count keeps the caller's value, though groups parsed before the bad one are already in
// out; on -2 count is updated.
int UnescapeBytes(std::string_view text, uint8_t* out, int& count) {
    size_t pos = 0;
    int stored = 0;
    for (; stored < count; ++stored) {
        if (pos >= text.size() || text[pos] != '%') return -1;
        ++pos;
        int value = 0;
        int digits = 0;
        // The first non-hex character ends a group early, so "%A%0B" yields 10 and 11.
        while (digits < 2 && pos < text.size() && HexDigitValue(text[pos]) >= 0) {
            value = value * 16 + HexDigitValue(text[pos]);
            ++pos;
            ++digits;
        }
        if (digits == 0) return -1;
        out[stored] = static_cast<uint8_t>(value);
    }
    count = stored;
    // The end-of-text test must come first, since it guards the indexing. With count 1, "%41%42"
    // stops at the second '%' and gives -2.
    if (pos == text.size() || text[pos] == '\n' || text[pos] == '\r') return stored;
    return -2;
}

std::string Base64Encode(const uint8_t* data, size_t length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = length - i;
    if (rest > 0) {
        // Missing bytes count as zero bits: the single byte 0x4D gives indexes 19 and 16, hence
        // "TQ==".
        uint32_t v = uint32_t{data[i]} << 16;
        if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string HexUpper(const uint8_t* data, size_t length) {
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += kHexDigits[data[i] >> 4];
        out += kHexDigits[data[i] & 0x0F];
    }
    return out;
}

}  // namespace vlk
