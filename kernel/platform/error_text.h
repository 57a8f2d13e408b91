#pragma once
// Operating-system error texts for messages that carry an errno and its meaning.

#include <string>
#include <string_view>

namespace vlk {

// The text of an errno value, as strerror_r gives it.
std::string ErrorText(int error_number);
// "%ld:%s": the number and its text, the form network and storage failures are reported in.
std::string ErrorWithCode(long code, const std::string& text);
// A failed file operation, as storage and the torrent maker report it:
//   Cannot <operation> "<path>": <errno>:<text>
// for example: Cannot open "/data/a.bin": 2:No such file or directory
std::string FormatStorageError(std::string_view operation, std::string_view path, int error_number);

}  // namespace vlk
