#pragma once
// Owners of the kernel's handles: each closes its handle exactly once, with the close function of
// its kind, when it goes out of scope. pellago reaches the kernel only through the wrapper's C
// interface (pellago_downloader.h); these are the only places that close what it opened.

#include <string>
#include <utility>

#include "pellago_downloader.h"

namespace pellago {

// Why the kernel is not there to call, in words; empty when it is. The wrapper binds the kernel
// from its install folder as it loads; unbound, every kernel function returns 0 or null.
std::string KernelMissingReason();

// A handle of one kind and the function that closes it.
template <auto Close>
class KernelHandle {
public:
    KernelHandle() = default;
    explicit KernelHandle(VLK_HANDLE handle) : handle_(handle) {}
    ~KernelHandle() { Reset(); }
    KernelHandle(KernelHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    KernelHandle& operator=(KernelHandle&& other) noexcept {
        if (this != &other) {
            Reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    KernelHandle(const KernelHandle&) = delete;
    KernelHandle& operator=(const KernelHandle&) = delete;

    VLK_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void Reset() {
        if (handle_ != nullptr) Close(std::exchange(handle_, nullptr));
    }

private:
    VLK_HANDLE handle_ = nullptr;
};

// A torrent file read by Torrent_Open.
using TorrentHandle = KernelHandle<Torrent_Close>;
// A download task made by Downloader_Open; closing it releases the task (its resume file is
// saved).
using DownloaderHandle = KernelHandle<Downloader_Close>;
// A torrent maker made by MT_Open.
using MakerHandle = KernelHandle<MT_Close>;

}  // namespace pellago
