#include "cli/kernel_handles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pellago {

namespace {

// The wrapper's install folder, by the rule its header states.
std::string InstallFolder() {
    const char* home = std::getenv("PELLAGO_HOME");
    if (home != nullptr && *home != '\0') return home;
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/Pellago";
    const char* user = std::getenv("HOME");
    return std::string(user ? user : "") + "/.local/share/Pellago";
}

}  // namespace

std::string KernelMissingReason() {
    // A bound kernel always gives a text here, empty when it binds to no address.
    if (Context_GetBindIP() != nullptr) return {};
    const std::string kernel = InstallFolder() + "/PellagoUtil.so";
    struct stat st {};
    const std::string cause = ::stat(kernel.c_str(), &st) != 0
                                  ? std::strerror(errno)
                                  : "the file is there but does not load";
    return "the kernel could not be loaded from " + kernel + " (" + cause + ")";
}

}  // namespace pellago
