#include "kernel/platform/error_text.h"

#include <cstring>

namespace vlk {

std::string ErrorText(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return text ? text : "";
}

std::string ErrorWithCode(long code, const std::string& text) {
    return std::to_string(code) + ":" + text;
}

std::string FormatStorageError(std::string_view operation, std::string_view path,
                               int error_number) {
    std::string text = "Cannot ";
    text.append(operation);
    text += " \"";
    text.append(path);
    text += "\": ";
    text += ErrorWithCode(error_number, ErrorText(error_number));
    return text;
}

}  // namespace vlk
