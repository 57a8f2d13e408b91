#pragma once
// KernelBinding: the wrapper's hold on the kernel. At start-up it makes sure the install folder
// holds the kernel and the default configuration (writing what is missing from the images the
// wrapper carries, never replacing a file), loads the kernel from there with dlopen and looks
// up each of its exports by name.
//
//   folder exists? --no--> create it
//   config.ini exists? --no--> write the configuration image
//   dlopen(PellagoUtil.so) fails? --> write the kernel image (only where no file is) and try once
//   more; a kernel file that is there but cannot be loaded stays as it is, and nothing is bound
//   dlsym every name of the export list (velkor_exports.inc) into its slot; a missing name
//   leaves its slot null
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
    std::string KernelPath() const;
    std::string ConfigPath() const;
    // Why the kernel is not loaded (the loader's text); empty when it is.
    const std::string& Error() const { return error_; }

private:
    bool Load();

    std::string folder_;
    void* module_ = nullptr;
    std::array<void*, kExportSlots> slots_{};
    std::string error_;
};

}  // namespace pellago
