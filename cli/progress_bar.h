#pragma once
// Progress output for long commands: a redrawn bar on a terminal, plain lines otherwise (one
// line each time the whole percentage moves on by at least ten, so logs stay short).

#include <cstdio>
#include <string>

namespace pellago {

class ProgressBar {
public:
    ProgressBar(std::FILE* out, std::string label);
    // percent in 0..100; detail is printed after the bar.
    void Update(double percent, const std::string& detail = "");
    // Ends the bar's line on a terminal.
    void Finish();

private:
    std::FILE* out_;
    std::string label_;
    bool terminal_;
    int last_step_ = -1;
    bool drawn_ = false;
};

}  // namespace pellago
