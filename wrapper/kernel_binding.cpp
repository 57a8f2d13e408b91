/*
 * Binds a kernel image in one pass through the constructor: prepare the folder, write the
 * configuration, check the image, settle which file holds it, load that file, then fill the slots.
 * Each step but the configuration write ends the pass on failure through Fail, leaving module_
 * null and the slots empty. The object still exists then, so callers learn the outcome from
 * IsLoaded, Error and Messages.
 */
#include "wrapper/kernel_binding.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "kernel/platform/error_text.h"
#include "kernel/platform/file_util.h"
#include "wrapper/install_files.h"

namespace pellago {

namespace {

constexpr const char* kExportNames[] = {
#define VLK_EXPORT_ENTRY(name) #name,
#include "kernel/api/velkor_exports.inc"
#undef VLK_EXPORT_ENTRY
};
// The names and the ExportSlot values expand from the same list, so kExportNames[slot] is the name
// for slots_[slot].
static_assert(std::size(kExportNames) == kExportSlots);

}  // namespace

KernelBinding::KernelBinding(std::string folder, InstallImages images)
    : folder_(std::move(folder)) {
    if (folder_.empty()) {
        Fail("no install folder: PELLAGO_HOME, XDG_DATA_HOME and HOME are all unset");
        return;
    }
    if (std::string reason = PrepareFolder(folder_); !reason.empty()) {
        Fail(std::move(reason));
        return;
    }
    // The kernel runs without it (on its own defaults), so this is only told.
    if (const int error = WriteNewFile(ConfigPath(), images.config); error != 0 && error != EEXIST)
        messages_.push_back("cannot write " + ConfigPath() + ": " + vlk::ErrorText(error));
    // Only the image needs this check, as KernelFileFor returns a file that matched its digest or
    // was just written from it.
    if (const std::string problem = ElfProblem(images.kernel); !problem.empty()) {
        Fail("the kernel this library carries " + problem);
        return;
    }
    const std::string path = KernelFileFor(images.kernel);
    if (path.empty() || !Load(path)) return;

    std::vector<const char*> missing;
    for (size_t slot = 0; slot < kExportSlots; ++slot) {
        slots_[slot] = ::dlsym(module_, kExportNames[slot]);
        if (slots_[slot] == nullptr) missing.push_back(kExportNames[slot]);
    }
    if (!missing.empty()) {
        // Half a kernel would answer 0 where a function is missing, as if it had done nothing.
        slots_.fill(nullptr);
        ::dlclose(module_);
        // Null makes IsLoaded false and keeps the destructor from closing the module a second
        // time.
        module_ = nullptr;
        std::string more;
        // With three names missing, the text gives the first one and " and 2 more".
        if (missing.size() > 1) more = " and " + std::to_string(missing.size() - 1) + " more";
        Fail(path + " lacks " + missing.front() + more + ": not loaded");
        return;
    }
    loaded_path_ = path;
}

KernelBinding::~KernelBinding() {
    slots_.fill(nullptr);
    if (module_ != nullptr) ::dlclose(module_);
}

// Tries the designed name first and falls back to the versioned one; an empty result means Fail
// has already recorded the reason.
std::string KernelBinding::KernelFileFor(std::span<const uint8_t> image) {
    const ImageDigest digest = DigestOf(image);
    const std::string designed = KernelPath();
    FileInspection there = InspectFile(designed, digest);
    if (there.match == FileMatch::kMissing) {
        const int error = WriteNewFile(designed, image);
        if (error != 0 && error != EEXIST) {
            Fail("cannot write " + designed + ": " + vlk::ErrorText(error));
            return {};
        }
        there = InspectFile(designed, digest);  // ours, or that of a process that came first
    }
    if (there.match == FileMatch::kSame) return designed;

    // Another build is there (a package upgrade left the old kernel, or the file is damaged or
    // not ours). It is not replaced; this build's kernel goes under a name of its own.
    const std::string versioned = vlk::JoinPath(folder_, VersionedKernelName(digest));
    // Once the versioned file matches, later starts skip both the write and the message.
    if (InspectFile(versioned, digest).match != FileMatch::kSame) {
        if (const int error = ReplaceFile(versioned, image); error != 0) {
            Fail("cannot write " + versioned + ": " + vlk::ErrorText(error));
            return {};
        }
        messages_.push_back(designed + " " + there.reason +
                            ": kept as it is; the kernel this library carries is written beside "
                            "it as " +
                            versioned + " and loaded from there");
    }
    return versioned;
}

bool KernelBinding::Load(const std::string& path) {
    // RTLD_NOW makes unresolved function references fail here rather than at a first call;
    // RTLD_LOCAL keeps the kernel's symbols out of the lookups of libraries loaded later.
    module_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ != nullptr) return true;
    const char* reason = ::dlerror();
    Fail("cannot load " + path + ": " + (reason != nullptr ? reason : "unknown loader error"));
    return false;
}

// Records the reason as both error and message; a failed configuration write adds only a message,
// so Error() stays empty for it.
void KernelBinding::Fail(std::string reason) {
    error_ = std::move(reason);
    messages_.push_back(error_);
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
