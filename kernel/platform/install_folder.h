#pragma once
// The install folder: where the wrapper writes the kernel and its default configuration, and
// where the kernel's logs go (its Log/ subfolder) unless VELKOR_LOG_DIR names another folder.
// The kernel and the wrapper both ask here, so they always agree on the folder.
//
//   $PELLAGO_HOME                   when set and not empty
//   $XDG_DATA_HOME/Pellago          else, when XDG_DATA_HOME is set and absolute
//   $HOME/.local/share/Pellago      else, when HOME is set and not empty
//   (none)                          else

#include <string>

namespace vlk {

// The install folder without a trailing '/'; empty when no rule above gives one.
std::string InstallFolder();

}  // namespace vlk
