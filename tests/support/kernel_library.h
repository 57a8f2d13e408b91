#pragma once
// KernelLibrary: the shared kernel loaded with dlopen, as a host loads it, with one typed
// function pointer per export. The names and their types come from velkor_exports.inc and
// velkor.h, so a test calls kernel.VLK_Torrent_Open(...) with the compiler checking the
// arguments. An export the library does not define yet is a null pointer.
//
// The library is loaded with RTLD_LOCAL: it keeps its own copy of every process-wide object
// (language table, random source), apart from the test program's.

#include <dlfcn.h>

#include <string>

#include "kernel/api/velkor.h"

namespace vlk::test {

class KernelLibrary {
public:
    // path: the library file; the kernel built with the tests by default.
    explicit KernelLibrary(const char* path = VLK_KERNEL_LIB)
        : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) {
            const char* reason = ::dlerror();
            error_ = reason != nullptr ? reason : "dlopen failed";
            return;
        }
#define VLK_EXPORT_ENTRY(name) name = reinterpret_cast<decltype(&::name)>(::dlsym(handle_, #name));
#include "kernel/api/velkor_exports.inc"
#undef VLK_EXPORT_ENTRY
    }
    ~KernelLibrary() {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    KernelLibrary(const KernelLibrary&) = delete;
    KernelLibrary& operator=(const KernelLibrary&) = delete;

    bool IsLoaded() const {
        return handle_ != nullptr;
    }
    // Why dlopen failed; empty when loaded.
    const std::string& Error() const {
        return error_;
    }

#define VLK_EXPORT_ENTRY(name) decltype(&::name) name = nullptr;
#include "kernel/api/velkor_exports.inc"
#undef VLK_EXPORT_ENTRY

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace vlk::test
