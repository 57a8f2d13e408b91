/*
 * Picks the install folder from environment variables, taking the first usable one and trimming
 * its trailing slashes before a subfolder is added.
 */
#include "kernel/platform/install_folder.h"

#include <cstdlib>

namespace vlk {

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Stops at one character so that the root "/" survives; "/opt/x//" becomes "/opt/x".
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string InstallFolder() {
    if (const std::string home = Environment("PELLAGO_HOME"); !home.empty())
        return WithoutTrailingSlashes(home);
    // A relative value is passed over and HOME is tried next.
    if (const std::string data = Environment("XDG_DATA_HOME"); data.starts_with("/"))
        return WithoutTrailingSlashes(data) + "/Pellago";
    if (const std::string home = Environment("HOME"); !home.empty())
        return WithoutTrailingSlashes(home) + "/.local/share/Pellago";
    return {};
}

}  // namespace vlk
