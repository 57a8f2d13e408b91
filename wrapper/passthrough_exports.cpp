// The kernel's 115 exports under their names without the VLK_ prefix. Each one calls the bound
// kernel function with its arguments as they are and returns its result as it is; while the
// kernel is not bound it returns 0, 0.0 or null and does nothing. The binding is made when the
// wrapper loads.

#include <cstdio>
#include <type_traits>

#include "wrapper/embedded_images.h"
#include "wrapper/install_files.h"
#include "wrapper/kernel_binding.h"
#include "wrapper/pellago_downloader.h"

namespace pellago {

KernelBinding& KernelBinding::Instance() {
    static KernelBinding binding(InstallFolder(), {EmbeddedKernel(), EmbeddedConfig()});
    // The wrapper's message box: one line each on standard error, once, as the wrapper loads.
    static const bool reported = [] {
        for (const std::string& line : binding.Messages())
            std::fprintf(stderr, "PellagoDownloader: %s\n", line.c_str());
        return true;
    }();
    (void)reported;
    return binding;
}

namespace {

template <class Function>
Function Bound(size_t slot) {
    return KernelBinding::Instance().Typed<Function>(slot);
}

template <class Result>
Result Unbound() {
    if constexpr (!std::is_void_v<Result>) return Result{};
}

// The kernel is written out, loaded and bound as the wrapper loads, before any host call.
[[maybe_unused]] const bool bound_at_load = (KernelBinding::Instance(), true);

}  // namespace

}  // namespace pellago

extern "C" {

#define PELLAGO_PASS(result, name, parameters, arguments)                                         \
    static_assert(std::is_same_v<decltype(&::name), decltype(&::VLK_##name)>,                     \
                  #name " has the type of the kernel function it forwards to");                   \
    result name parameters {                                                                      \
        const auto function = pellago::Bound<decltype(&::VLK_##name)>(pellago::kSlot_VLK_##name); \
        if (function == nullptr) return pellago::Unbound<result>();                               \
        return function arguments;                                                                \
    }
#include "wrapper/passthrough_list.inc"
#undef PELLAGO_PASS

}  // extern "C"

namespace {

#define PELLAGO_PASS(result, name, parameters, arguments) +1
constexpr int kPassedThrough = 0
#include "wrapper/passthrough_list.inc"
    ;
#undef PELLAGO_PASS
static_assert(kPassedThrough == pellago::kExportSlots, "every kernel export is passed through");

}  // namespace
