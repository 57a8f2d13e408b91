#pragma once
// PrivateFolder: a temporary folder of this pellago process (under $TMPDIR, else /tmp) for the
// kernel configuration it writes and for the kernel's logs, removed with everything in it when
// the owner goes.

#include <optional>
#include <string>

namespace pellago {

class PrivateFolder {
public:
    // A new empty folder; nothing, with error set, when none can be made.
    static std::optional<PrivateFolder> Make(std::string& error);

    ~PrivateFolder();
    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&& other) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::string& path() const { return path_; }
    // path() + '/' + name.
    std::string File(const std::string& name) const { return path_ + "/" + name; }

    // The kernel writes its logs to VELKOR_LOG_DIR (its documented setting for the log folder);
    // unless the user named a folder there, they go to this one and go with it (the setting is
    // taken back when the folder is removed).
    void HoldKernelLogs();

private:
    explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
    void Remove();

    std::string path_;
    bool holds_logs_ = false;
};

}  // namespace pellago
