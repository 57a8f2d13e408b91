#pragma once
// KernelBinding: the wrapper's hold on the kernel. At start-up it makes sure the install folder
// holds the kernel and the default configuration (writing what is missing from the images the
// wrapper carries, never replacing a file there), loads the kernel with dlopen and looks up each
// of its exports by name.
//
//   folder missing? --> create it; not the user's own, or writable by group/others? --> stop
//   config.ini missing? --> write the configuration image (an edited file is kept)
//   PellagoUtil.so missing? --> write the kernel image there
//   PellagoUtil.so the same build (size and SHA-1) as the image? --> load it
//   else (an older package's kernel, a damaged or foreign file): keep it, write the image as
//     PellagoUtil-<digest>.so beside it (unless that is already the same build) and load that
//   dlsym every name of the export list (velkor_exports.inc) into its slot; a kernel that
//   lacks one is unloaded and counts as not loaded
//
// Only a file that is byte for byte the image is ever mapped, and the image is checked to be a
// whole ELF shared object first, so a cut or foreign file never reaches dlopen. Everything
// that went wrong, or that was done beside a file kept as it is, is one line of Messages() with
// the system's text of what failed (the wrapper shows them on standard error).
//
// Slots are written only while the binding is made and read afterwards, from any thread.
// Destroying the binding unloads the kernel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace pellago {

// One slot per kernel export, in the order of the export list.
enum ExportSlot : size_t {
#define VLK_EXPORT_ENTRY(name) kSlot_##name,
#include "kernel/api/velkor_exports.inc"
#undef VLK_EXPORT_ENTRY
    kExportSlots
};

// What the wrapper writes into an empty install folder.
struct InstallImages {
    std::span<const uint8_t> kernel;
    std::span<const uint8_t> config;
};

class KernelBinding {
public:
    // The process's binding: the install folder and the images built into the wrapper. Made on
    // first use (the wrapper makes it when it loads).
    static KernelBinding& Instance();

    // Binds the kernel of folder (created when missing), writing missing files from images.
    KernelBinding(std::string folder, InstallImages images);
    ~KernelBinding();
    KernelBinding(const KernelBinding&) = delete;
    KernelBinding& operator=(const KernelBinding&) = delete;

    // The kernel is loaded (its exports may still be partly missing: see BoundCount).
    bool IsLoaded() const { return module_ != nullptr; }
    size_t BoundCount() const;
    // The function of slot; null when unbound.
    void* Function(size_t slot) const { return slot < kExportSlots ? slots_[slot] : nullptr; }
    // The function of slot as Fn, the pointer type of the kernel function it holds; null when
    // unbound.
    template <class Fn>
    Fn Typed(size_t slot) const {
        return reinterpret_cast<Fn>(Function(slot));
    }
    // Calls the function of slot as Fn: its result, or a value-initialised one (0, 0.0, null;
    // nothing for void) when the slot is not bound.
    template <class Fn, class... Arguments>
    auto Call(size_t slot, Arguments&&... arguments) const {
        const Fn function = Typed<Fn>(slot);
        using Result = std::invoke_result_t<Fn, Arguments...>;
        if (function == nullptr) return Result();
        return function(std::forward<Arguments>(arguments)...);
    }

    const std::string& Folder() const { return folder_; }
    // PellagoUtil.so in the folder (the designed name; the loaded file may be a versioned one).
    std::string KernelPath() const;
    std::string ConfigPath() const;
    // The file the kernel was loaded from; empty when it is not loaded.
    const std::string& LoadedPath() const { return loaded_path_; }
    // Why the kernel is not loaded; empty when it is.
    const std::string& Error() const { return error_; }
    // Lines for the user: why the kernel is not loaded, what could not be written, and which
    // file was written beside one that is kept. Empty after a start on a folder in order.
    const std::vector<std::string>& Messages() const { return messages_; }

private:
    // The file in the folder that is the kernel image (written when needed); empty after a
    // failure (error_ set).
    std::string KernelFileFor(std::span<const uint8_t> image);
    bool Load(const std::string& path);
    void Fail(std::string reason);

    std::string folder_;
    void* module_ = nullptr;
    std::array<void*, kExportSlots> slots_{};
    std::string loaded_path_;
    std::string error_;
    std::vector<std::string> messages_;
};

}  // namespace pellago
