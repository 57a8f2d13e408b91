#pragma once
// Percent-encoding of binary data and Base64, shared by tracker queries, binary settings, the
// escaped info hash and proxy credentials.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vlk {

// Every byte as '%' and two upper-case hex digits: n bytes give 3n characters.
// The value of one hexadecimal digit of either case, or -1 for any other character.
int HexDigitValue(char c);

std::string EscapeBytes(const uint8_t* data, size_t length);

// Reads count groups of '%' with one or two hex digits (either case) into out. A group that
// does not parse returns -1. Otherwise count becomes the number of bytes stored and the
// character after the groups decides: end of text, '\n' or '\r' return that number, anything
// else returns -2. out must have room for count bytes.
int UnescapeBytes(std::string_view text, uint8_t* out, int& count);

// RFC 4648 Base64 with padding and no line breaks.
std::string Base64Encode(const uint8_t* data, size_t length);

// Upper-case hexadecimal without separators (info hashes as registry keys, log names).
std::string HexUpper(const uint8_t* data, size_t length);

}  // namespace vlk
