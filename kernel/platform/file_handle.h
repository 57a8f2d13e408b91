#pragma once
// FileHandle owns one open file descriptor and closes it when destroyed. It is move-only, so a
// descriptor has exactly one owner; -1 means "no file".

#include <unistd.h>

#include <utility>

namespace vlk {

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { Close(); }
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Get() const { return fd_; }
    // Gives up ownership: returns the descriptor (for a close whose result matters) and
    // leaves the handle empty.
    int Release() { return std::exchange(fd_, -1); }
    // Closes the descriptor; the result of close(2) is of no use here (the data went through
    // pwrite already), so it is ignored.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace vlk
