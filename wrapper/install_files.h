#pragma once
// The install folder of the wrapper and the files it writes there: the kernel it carries
// (PellagoUtil.so) and the default kernel configuration (config.ini).
//
//   $PELLAGO_HOME                   when set and not empty
//   $XDG_DATA_HOME/Pellago          else, when XDG_DATA_HOME is set and absolute
//   $HOME/.local/share/Pellago      else
//
// A file is written only where none exists, and never replaced: a configuration the user edited
// and a kernel file put there by hand both stay. The bytes go into a temporary file beside the
// target, which is then linked into place, so another process starting at the same moment sees
// either no file or the whole file, and the first of two writers wins.

#include <cstdint>
#include <span>
#include <string>

namespace pellago {

inline constexpr const char* kKernelFileName = "PellagoUtil.so";
inline constexpr const char* kConfigFileName = "config.ini";

// The install folder (without a trailing '/'); empty when no rule above gives one.
std::string InstallFolder();

// Writes bytes as a new file at path: 0 when written, EEXIST when a file of that name exists
// (left as it is), another errno when it could not be written.
int WriteNewFile(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace pellago
