#pragma once
// The one status line of pellago download and seed: built from fields of different importance
// and fitted to the terminal's width (the least important fields shortened or dropped first),
// redrawn in place on a terminal (carriage return, the text, clear to the end of the line),
// written as a plain line at most every few seconds otherwise, so logs stay short.

#include <cstddef>
#include <string>
#include <vector>

namespace pellago {

struct StatusField {
    std::string text;
    // A shorter form tried before the field is dropped; empty: none.
    std::string short_text;
    // 0: a field that is always shown (in its short form, then cut, when it alone is too wide);
    // fields of a higher rank are shortened, then dropped, before those of a lower one.
    int rank = 0;
};

// The fields joined by two blanks, every field in full.
std::string JoinStatus(const std::vector<StatusField>& fields);

// The fields joined by two blanks in at most width - 1 characters (the last column stays free,
// so a terminal never wraps the line): the highest-ranked field is shortened, then dropped,
// until the line fits.
std::string FitStatus(const std::vector<StatusField>& fields, size_t width);

// The width of the terminal on fd: its window size when fd is a terminal that knows it, else
// $COLUMNS, else 80.
size_t TerminalWidth(int fd);

class StatusLine {
public:
    StatusLine();
    void Show(const std::vector<StatusField>& fields, bool force = false);
    void Show(const std::string& text, bool force = false) { Show({{text, "", 0}}, force); }
    // Prints text as a line of its own on stdout above the status line: on a terminal the
    // status line is cleared first and drawn again below it.
    void PrintAbove(const std::string& text);
    // Ends the redrawn line on a terminal.
    void Finish();

private:
    void Draw();

    bool terminal_;
    bool drawn_ = false;
    std::vector<StatusField> fields_;
    double last_drawn_ = -1e9;
    double last_plain_ = -1e9;
};

}  // namespace pellago
