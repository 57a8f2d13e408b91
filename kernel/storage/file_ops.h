#pragma once
// Free functions over single files on disk, used beside FileSet by the piece store and the
// resume data. Paths use '/'. Failures come back as values (false, empty optional or an errno),
// never as exceptions.

#include <cstdint>
#include <optional>
#include <string>

// ReadAtPosition lives with the other descriptor helpers of the Linux layer; FileExists,
// IsDirectory and SplitPath with its path helpers.
#include "kernel/platform/file_io.h"
#include "kernel/platform/file_util.h"

namespace vlk {

// Creates every folder named in path up to its last '/'; the part after it is a file name and
// is not created. Folders that already exist are fine. Returns 0 or the errno of the failure.
int CreateParentDirectories(const std::string& path);

// Opens or creates the file for writing and sets its length (shorter or longer). Returns 0 or
// the errno of the failure.
int TruncateFile(const std::string& path, uint64_t length);

// Size of an existing regular file; empty when it cannot be read or is not a regular file.
std::optional<uint64_t> FileSize(const std::string& path);

// When from exists, moves it to to, replacing whatever file is there. False when from does
// not exist or the move fails (errno is left set).
bool RenameOver(const std::string& from, const std::string& to);

// File times in local time, as seconds since 1970 (the UTC time shifted by the local offset
// at that moment). Linux keeps no creation time in stat, so creation is the status change time.
struct FileTimes {
    int64_t creation = 0;
    int64_t last_access = 0;
    int64_t last_write = 0;
};
std::optional<FileTimes> GetFileTimes(const std::string& path);

// The system's message for an errno value; empty for 0.
std::string SystemErrorText(int code);

// 0 when path can be used on this system: not empty, shorter than PATH_MAX and no component
// longer than NAME_MAX; ENAMETOOLONG (or ENOENT for an empty path) otherwise.
int CheckPathLength(const std::string& path);

}  // namespace vlk
