#pragma once
// Operating-system error texts for messages that carry an errno and its meaning.

#include <string>

namespace vlk {

// The text of an errno value, as strerror_r gives it.
std::string ErrorText(int error_number);
// "%ld:%s": the number and its text, the form network and storage failures are reported in.
std::string ErrorWithCode(long code, const std::string& text);

}  // namespace vlk
