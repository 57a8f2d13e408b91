#pragma once
// Code-page conversion of torrent texts. Code pages are the numbers torrent files carry
// (936, 1252, 65001 ...); iconv names them "CP<n>", and 65001 is UTF-8. The system's own
// (ANSI) code page is UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace vlk {

inline constexpr int kUtf8CodePage = 65001;
inline constexpr int kAnsiCodePage = kUtf8CodePage;

// True when iconv can convert from and to this code page.
bool IsValidCodePage(int code_page);

// Converts text from one code page into another. Returns nothing when either code page is not
// valid or the bytes are not valid in the source code page; callers then keep the text as it was.
std::optional<std::string> ConvertCodePage(std::string_view text, int from_code_page,
                                           int to_code_page);

}  // namespace vlk
