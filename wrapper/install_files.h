#pragma once
// The install folder of the wrapper and the files it writes there: the kernel it carries
// (PellagoUtil.so) and the default kernel configuration (config.ini). The folder itself is
// vlk::InstallFolder() ($PELLAGO_HOME, else $XDG_DATA_HOME/Pellago, else
// ~/.local/share/Pellago), which the kernel uses for its logs too.
//
// A file is written only where none exists, and never replaced: a configuration the user edited
// and a kernel file put there by hand both stay. The bytes go into a temporary file beside the
// target, which is then linked into place, so another process starting at the same moment sees
// either no file or the whole file, and the first of two writers wins.
//
// What is loaded must be what the wrapper carries, from a place only this user can change:
//   - the folder and the kernel file must be owned by the effective user and not writable by
//     group or others (the rule ssh applies to its keys), else nothing there is loaded;
//   - a PellagoUtil.so that is another build (an older package's, or a damaged or foreign
//     file) stays as it is; the kernel the wrapper carries goes beside it as
//     PellagoUtil-<first 12 hex digits of its SHA-1>.so, a name that only that build can have,
//     and is loaded from there.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace pellago {

inline constexpr const char* kKernelFileName = "PellagoUtil.so";
inline constexpr const char* kConfigFileName = "config.ini";

// The install folder (without a trailing '/'); empty when no rule gives one.
std::string InstallFolder();

// Why a folder or file with these attributes must not be trusted ("is owned by uid 65534, not
// by this user (uid 0)", "can be written by group or others (mode 0777)"); empty when it may be.
std::string UntrustedReason(const struct stat& attributes);

// Creates folder when missing and checks that it may be trusted: empty, or why not (with the
// system's text of what failed).
std::string PrepareFolder(const std::string& folder);

// Size and SHA-1 of a kernel image: what tells two builds apart.
struct ImageDigest {
    uint64_t size = 0;
    std::array<uint8_t, 20> sha1{};
};
ImageDigest DigestOf(std::span<const uint8_t> bytes);
// The file name that only this build of the kernel has: PellagoUtil-<12 hex digits>.so.
std::string VersionedKernelName(const ImageDigest& image);

// How a file in the install folder compares with an image.
enum class FileMatch { kMissing, kSame, kDifferent };
struct FileInspection {
    FileMatch match = FileMatch::kMissing;
    std::string reason;  // why it is not kSame: "is 1000 bytes, not 2412344", "is not ..."
};
// Looks at the file at path (never following a final symbolic link): kSame only for a regular
// file that may be trusted and has the image's size and digest. The file is read (once) only
// when its size is the image's.
FileInspection InspectFile(const std::string& path, const ImageDigest& image);

// Empty when bytes are a whole 64-bit ELF shared object (its header, program headers and every
// loaded segment inside the bytes), else what is wrong. A file is mapped only after this.
std::string ElfProblem(std::span<const uint8_t> bytes);

// Writes bytes as a new file at path: 0 when written, EEXIST when a file of that name exists
// (left as it is), another errno when it could not be written.
int WriteNewFile(const std::string& path, std::span<const uint8_t> bytes);
// Writes bytes to path through a temporary file renamed over it (whatever was there is
// replaced in one step): 0 or the errno of what failed.
int ReplaceFile(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace pellago
