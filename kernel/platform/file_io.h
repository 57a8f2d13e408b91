#pragma once
// Whole transfers on an open file descriptor, and the replacement of a file in one step.
//
// read(2), write(2), pread(2) and pwrite(2) may move fewer bytes than asked and may be
// interrupted by a signal; these helpers loop until the whole length is done, so callers never
// see a short transfer except at the end of a file. Failures are errno values, never exceptions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vlk {

// Writes length bytes at the descriptor's file offset, retrying interrupted and short writes.
// Returns 0, or the errno of the failed write (EIO when the system accepted no bytes).
int WriteAll(int fd, const void* data, size_t length);

// Writes length bytes at position (pwrite: the file offset does not move). Same results as
// WriteAll.
int WriteAllAt(int fd, const void* data, uint64_t length, uint64_t position);

// Reads up to length bytes at position; stops early only at the end of the file. Returns the
// bytes read, or -1 with errno set. When length is at least hole_probe_bytes, a hole at the
// read position (sparse files are the rule for downloads) is filled with zeros without reading
// it, which is what reading it would give; small reads skip that extra call (0 = always probe).
int64_t ReadAtPosition(int fd, uint8_t* buffer, uint64_t length, uint64_t position,
                       uint64_t hole_probe_bytes);

// The result of a file write: the errno and the step that failed.
struct FileWriteResult {
    int error = 0;               // errno of the failed step; 0 on success
    const char* operation = "";  // "create", "write", "fsync" or "rename"; "" on success
    bool ok() const { return error == 0; }
};

// Replaces the file at path with bytes so that a reader, or the disk after a crash, sees either
// the whole old file or the whole new one:
//
//   folder/.vlk-XXXXXX  <- created beside path (same file system), written in full, fsync'd
//   rename over path    <- one step; then the folder is fsync'd so the new name is durable
//
// The new file keeps the permission bits of the file it replaces (0644 for a new file). On any
// failure the temporary file is removed and the file at path is untouched. A symbolic link at
// path is replaced by the file, not followed. A failed fsync of the folder after the rename is
// not reported: the new contents are already in place (some file systems refuse it).
FileWriteResult WriteFileAtomically(const std::string& path, std::string_view bytes);
FileWriteResult WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size);

}  // namespace vlk
