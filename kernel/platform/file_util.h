#pragma once
// Small file and path helpers of the Linux layer. Paths use '/' and absolute paths begin
// with '/'. Failures are returned as errno values, never thrown.

#include <cstdint>
#include <string>
#include <string_view>

namespace vlk {

inline constexpr char kPathSeparator = '/';

// The folder of the running program (from /proc/self/exe), ending in '/'; empty if unknown.
std::string ExecutableDirectory();
// Creates path and its missing parents; an existing folder is fine. Returns 0 or an errno.
int MakeDirectories(const std::string& path);
// The file name without folder and without its last extension ("a/b/c.log" -> "c").
std::string FileTitle(std::string_view path);
// Joins a folder and a relative path with one separator between them.
std::string JoinPath(std::string_view folder, std::string_view relative);

// A path split into its folder (ending in '/', or empty), the file name without its last
// extension, and that extension with its dot (or empty). "a/b/c.tar.gz" -> "a/b/", "c.tar", ".gz".
struct PathParts {
    std::string directory;
    std::string stem;
    std::string extension;
};
PathParts SplitPath(const std::string& path);

// True when the path names something whose attributes can be read (file or folder).
bool FileExists(const std::string& path);
// True when the path names a folder.
bool IsDirectory(const std::string& path);

// Result of reading a whole file into memory.
struct FileReadResult {
    int error = 0;           // errno of the failed open/read, 0 on success
    bool too_large = false;  // the file is longer than the limit; nothing was read
    std::string bytes;
};
// Reads the whole file when it is at most max_bytes long.
FileReadResult ReadWholeFile(const std::string& path, uint64_t max_bytes);

}  // namespace vlk
