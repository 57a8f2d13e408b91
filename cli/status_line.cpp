#include "cli/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace pellago {

namespace {

// Plain status lines (not a terminal) are written at most this often; a terminal's line is
// redrawn at most this often.
constexpr double kPlainLineSeconds = 2.0;
constexpr double kRedrawSeconds = 0.1;
constexpr size_t kDefaultWidth = 80;
constexpr char kSeparator[] = "  ";

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each field's chosen form: 0 full, 1 short, 2 dropped.
std::string Join(const std::vector<StatusField>& fields, const std::vector<int>& forms) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (forms[i] == 2) continue;
        const std::string& text = forms[i] == 1 ? fields[i].short_text : fields[i].text;
        if (text.empty()) continue;
        if (!line.empty()) line += kSeparator;
        line += text;
    }
    return line;
}

}  // namespace

std::string JoinStatus(const std::vector<StatusField>& fields) {
    return Join(fields, std::vector<int>(fields.size(), 0));
}

std::string FitStatus(const std::vector<StatusField>& fields, size_t width) {
    const size_t limit = width > 1 ? width - 1 : 1;
    std::vector<int> forms(fields.size(), 0);
    std::string line = Join(fields, forms);
    while (line.size() > limit) {
        // The least important field still shown (the later one among equals) gives way.
        size_t pick = fields.size();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (forms[i] == 2 || fields[i].rank == 0) continue;
            if (pick == fields.size() || fields[i].rank >= fields[pick].rank) pick = i;
        }
        if (pick == fields.size()) break;
        forms[pick] = forms[pick] == 0 && !fields[pick].short_text.empty() ? 1 : 2;
        line = Join(fields, forms);
    }
    // The fields that always stay take their short form last, and are cut when even that is
    // too wide.
    for (size_t i = 0; i < fields.size() && line.size() > limit; ++i) {
        if (fields[i].rank != 0 || fields[i].short_text.empty()) continue;
        forms[i] = 1;
        line = Join(fields, forms);
    }
    if (line.size() > limit) line.resize(limit);
    return line;
}

size_t TerminalWidth(int fd) {
    winsize size{};
    if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        if (end != columns && *end == '\0' && value > 0 && value < 100000)
            return static_cast<size_t>(value);
    }
    return kDefaultWidth;
}

StatusLine::StatusLine() : terminal_(::isatty(fileno(stderr)) != 0) {}

void StatusLine::Draw() {
    const std::string text = FitStatus(fields_, TerminalWidth(fileno(stderr)));
    // Carriage return, the text, then clear what a longer earlier line left.
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void StatusLine::Show(const std::vector<StatusField>& fields, bool force) {
    const double now = MonotonicSeconds();
    fields_ = fields;
    if (terminal_) {
        if (!force && now - last_drawn_ < kRedrawSeconds) return;
        last_drawn_ = now;
        Draw();
        return;
    }
    if (!force && now - last_plain_ < kPlainLineSeconds) return;
    last_plain_ = now;
    std::fprintf(stderr, "%s\n", JoinStatus(fields).c_str());
    std::fflush(stderr);
}

void StatusLine::PrintAbove(const std::string& text) {
    const bool redraw = terminal_ && drawn_;
    if (redraw) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    if (redraw) Draw();
}

void StatusLine::Finish() {
    if (terminal_ && drawn_) std::fputc('\n', stderr);
    drawn_ = false;
}

}  // namespace pellago
