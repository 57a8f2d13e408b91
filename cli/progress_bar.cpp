/*
 * Draws progress in one of two ways, chosen once in the constructor by whether the stream is a
 * terminal. Update redraws the line or prints a new step, and Finish ends a drawn line.
 */
#include "cli/progress_bar.h"

#include <unistd.h>

#include <algorithm>

namespace pellago {

ProgressBar::ProgressBar(std::FILE* out, std::string label)
    : out_(out), label_(std::move(label)), terminal_(isatty(fileno(out)) != 0) {}

void ProgressBar::Update(double percent, const std::string& detail) {
    // Keeps filled within 0..40, so neither string length below goes negative; 37.5 fills 15.
    percent = std::clamp(percent, 0.0, 100.0);
    if (terminal_) {
        constexpr int kWidth = 40;
        const int filled = static_cast<int>(percent / 100.0 * kWidth);
        std::fprintf(out_, "\r%s [%s%s] %5.1f%% %s", label_.c_str(),
                     std::string(static_cast<size_t>(filled), '#').c_str(),
                     std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), percent,
                     detail.c_str());
        std::fflush(out_);
        drawn_ = true;
        return;
    }
    const int step = static_cast<int>(percent) / 10;
    // Starting from -1 lets 0% print; 37% prints as 30%.
    if (step == last_step_) return;
    last_step_ = step;
    std::fprintf(out_, "%s %3d%% %s\n", label_.c_str(), step * 10, detail.c_str());
    std::fflush(out_);
}

void ProgressBar::Finish() {
    if (terminal_ && drawn_) std::fputc('\n', out_);
    drawn_ = false;
}

}  // namespace pellago
