#include "wrapper/kernel_binding.h"

#include <dlfcn.h>

#include <algorithm>
#include <utility>

#include "kernel/platform/file_util.h"
#include "wrapper/install_files.h"

namespace pellago {

namespace {

constexpr const char* kExportNames[] = {
#define VLK_EXPORT_ENTRY(name) #name,
#include "kernel/api/velkor_exports.inc"
#undef VLK_EXPORT_ENTRY
};
static_assert(std::size(kExportNames) == kExportSlots);

}  // namespace

KernelBinding::KernelBinding(std::string folder, InstallImages images)
    : folder_(std::move(folder)) {
    if (folder_.empty()) {
        error_ = "no install folder";
        return;
    }
    vlk::MakeDirectories(folder_);
    WriteNewFile(ConfigPath(), images.config);
    if (!Load()) {
        WriteNewFile(KernelPath(), images.kernel);
        if (!Load()) return;
    }
    for (size_t slot = 0; slot < kExportSlots; ++slot)
        slots_[slot] = ::dlsym(module_, kExportNames[slot]);
}

KernelBinding::~KernelBinding() {
    slots_.fill(nullptr);
    if (module_ != nullptr) ::dlclose(module_);
}

bool KernelBinding::Load() {
    module_ = ::dlopen(KernelPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ != nullptr) {
        error_.clear();
        return true;
    }
    const char* reason = ::dlerror();
    error_ = reason != nullptr ? reason : "the kernel could not be loaded";
    return false;
}

size_t KernelBinding::BoundCount() const {
    return static_cast<size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](void* slot) { return slot != nullptr; }));
}

std::string KernelBinding::KernelPath() const {
    return vlk::JoinPath(folder_, kKernelFileName);
}

std::string KernelBinding::ConfigPath() const {
    return vlk::JoinPath(folder_, kConfigFileName);
}

}  // namespace pellago
