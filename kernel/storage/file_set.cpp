/*
 * Maps a torrent's byte range onto files on disk while limiting the descriptors held open. Both
 * Open variants go through OpenFiles, which builds the records and has PrepareFile inspect, create
 * or size each file in turn. Read and Write then walk the records in order and reopen a file when
 * they reach it without a usable descriptor. Descriptors kept in a record pass through
 * AdoptHandle, which may evict older ones; the evicted flag tells such a file from one that is
 * really closed. Private helpers expect the lock to be held.
 */
#include "kernel/storage/file_set.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kernel/platform/error_text.h"
#include "kernel/platform/file_io.h"
#include "kernel/storage/file_ops.h"

namespace vlk {

namespace {

constexpr uint64_t kMaxFileLength = static_cast<uint64_t>(INT64_MAX);

}  // namespace

FileSet::FileSet() {
    // A quarter of the process's descriptors, within sensible bounds.
    struct rlimit limit {};
    size_t budget = 256;
    // With a soft limit of 1024 the budget is 256; a soft limit of 40 gives 10, which the clamp
    // raises to 16. A failed query or an unlimited process keeps the default of 256.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        budget = static_cast<size_t>(limit.rlim_cur / 4);
    }
    open_file_limit_ = std::clamp<size_t>(budget, 16, 512);
}

bool FileSet::OpenReadOnly(std::span<const std::string> paths, std::span<const uint64_t> lengths,
                           const ManualResetEvent* run_event, std::span<const uint8_t> pad_flags) {
    const std::vector<uint8_t> no_allocation(paths.size(), 0);
    return OpenFiles(paths, lengths, no_allocation, run_event, pad_flags, true);
}

bool FileSet::Open(std::span<const std::string> paths, std::span<const uint64_t> lengths,
                   std::span<const uint8_t> allocate_flags, const ManualResetEvent* run_event,
                   std::span<const uint8_t> pad_flags) {
    return OpenFiles(paths, lengths, allocate_flags, run_event, pad_flags, false);
}

bool FileSet::OpenFiles(std::span<const std::string> paths, std::span<const uint64_t> lengths,
                        std::span<const uint8_t> allocate_flags, const ManualResetEvent* run_event,
                        std::span<const uint8_t> pad_flags, bool read_only) {
    ScopedLock guard(lock_);
    CloseLocked();
    // CloseLocked sets read_only_ back to false, so the mode has to be stored after it. last_end_
    // starts at -1, which no offset in the set equals, so the first transfer counts as a jump.
    read_only_ = read_only;
    last_end_ = -1;
    read_jumps_ = 0;
    write_jumps_ = 0;
    allocated_bytes_ = 0;
    last_error_ = 0;
    last_error_text_.clear();

    if (paths.empty() || paths.size() != lengths.size() || paths.size() != allocate_flags.size() ||
        (!pad_flags.empty() && pad_flags.size() != paths.size())) {
        SetError(EINVAL, "open", paths.empty() ? std::string() : paths[0]);
        return false;
    }
    run_event_ = run_event;

    uint64_t running_total = 0;
    // Sized once before the loop: PrepareFile works on references into files_, and open_order_
    // stores indices worked out from their addresses, so the vector must not move while files are
    // being opened.
    files_.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        FileRecord& file = files_[i];
        file.path = paths[i];
        file.length = lengths[i];
        file.offset = running_total;
        file.pad = !pad_flags.empty() && pad_flags[i] != 0;
        bool ok = true;
        if (const int path_error = CheckPathLength(file.path); path_error != 0) {
            SetError(path_error, "check path of", file.path);
            ok = false;
        } else if (file.length > kMaxFileLength || running_total > kMaxFileLength - file.length) {
            SetError(EFBIG, "size", file.path);
            ok = false;
        } else {
            running_total += file.length;
            ok = PrepareFile(file, allocate_flags[i] != 0);
        }
        // The event is checked after each file because Allocate reports an early stop as success.
        // A stop by the event alone leaves LastError() at 0, unlike a real failure.
        if (!ok || !KeepRunning()) {
            CloseLocked();
            return false;
        }
    }
    total_length_ = running_total;
    is_open_ = true;
    return true;
}

void FileSet::Close() {
    ScopedLock guard(lock_);
    CloseLocked();
}

// The queue must go with the records, because its entries are indices into them. The error fields
// and allocated_bytes_ are kept, so the cause of a failed open can still be read afterwards.
void FileSet::CloseLocked() {
    files_.clear();
    last_write_failure_.reset();
    open_order_.clear();
    open_descriptors_ = 0;
    is_open_ = false;
    read_only_ = false;
    total_length_ = 0;
}

bool FileSet::KeepRunning() const {
    return run_event_ == nullptr || run_event_->IsSet();
}

void FileSet::SetError(int code, const char* operation, const std::string& path) {
    last_error_ = code;
    last_error_text_ = FormatStorageError(operation, path, code);
}

void FileSet::CountWriteFailure(FileRecord& file) {
    ++file.write_failures;
    last_write_failure_ =
        WriteFailure{static_cast<size_t>(&file - files_.data()), file.write_failures};
}

std::optional<FileSet::WriteFailure> FileSet::LastWriteFailure() const {
    ScopedLock guard(lock_);
    return last_write_failure_;
}

// Opens for reading first, to learn whether the file exists without creating it. A missing file
// stays closed unless it is to be allocated or is empty in a writable set. Without allocation the
// full length is still added to allocated_bytes_, even for a short or missing file.
bool FileSet::PrepareFile(FileRecord& file, bool allocate) {
    if (file.pad) {
        // Never on disk, always complete: its bytes are zeros by definition.
        file.disk_size = file.length;
        allocated_bytes_ += file.length;
        return true;
    }
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            SetError(errno, "open", file.path);
            return false;
        }
        file.disk_size = 0;
        // An empty file is created at once: no block will ever be written to create it.
        if (!allocate && (file.length > 0 || read_only_)) {
            allocated_bytes_ += file.length;
            return true;
        }
        return Allocate(file) && OpenForRead(file);
    }

    AdoptHandle(file, fd, false);
    struct stat st {};
    if (::fstat(file.handle.Get(), &st) != 0) {
        SetError(errno, "inspect", file.path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SetError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "open", file.path);
        return false;
    }
    file.disk_size = static_cast<uint64_t>(st.st_size);
    if (read_only_) {
        allocated_bytes_ += file.length;
        return true;
    }
    if (file.disk_size > file.length) {
        // The adopted descriptor is read-only and cannot resize the file, so the cut goes by path.
        // Read-only sets have already returned above.
        if (const int error = TruncateFile(file.path, file.length); error != 0) {
            SetError(error, "truncate", file.path);
            return false;
        }
        file.disk_size = file.length;
    }
    if (file.disk_size < file.length && allocate) {
        CloseHandle(file);
        return Allocate(file) && OpenForRead(file);
    }
    allocated_bytes_ += file.length;
    return true;
}

// Works through its own read-write descriptor, which is not counted in open_descriptors_. For a 12
// MiB file with 6 MiB already there, the step from 0 to 5 is only counted, while 5 to 10 and 10 to
// 12 are reserved. A file of length 0 runs no step and is just created.
bool FileSet::Allocate(FileRecord& file) {
    if (const int error = CreateParentDirectories(file.path); error != 0) {
        SetError(error, "create the folders of", file.path);
        return false;
    }
    FileHandle handle(::open(file.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!handle.IsOpen()) {
        SetError(errno, "create", file.path);
        return false;
    }
    struct stat st {};
    if (::fstat(handle.Get(), &st) != 0) {
        SetError(errno, "inspect", file.path);
        return false;
    }
    const uint64_t existing = static_cast<uint64_t>(st.st_size);
    bool reserve_supported = true;
    for (uint64_t start = 0; start < file.length; start += kAllocationStep) {
        if (!KeepRunning()) break;  // an early stop is no failure; Open notices the event
        const uint64_t end = std::min(file.length, start + kAllocationStep);
        if (end > existing) {
            // Reserving space never changes bytes already in the file.
            int error = 0;
            if (reserve_supported) {
                error = ::posix_fallocate(handle.Get(), static_cast<off_t>(start),
                                          static_cast<off_t>(end - start));
                if (error == EOPNOTSUPP || error == ENOSYS) reserve_supported = false;
            }
            if (!reserve_supported) {
                // The file system cannot reserve space: extend it with one byte at the end of
                // the step, leaving a hole before it.
                const uint8_t zero = 0;
                // Since end is greater than existing, byte end - 1 lies past the old end, so no
                // stored data is overwritten. The step whose reservation was refused is handled
                // here too.
                error = WriteAllAt(handle.Get(), &zero, 1, end - 1);
            }
            if (error != 0) {
                SetError(error, "pre-allocate", file.path);
                return false;
            }
        }
        allocated_bytes_ += end - start;
    }
    if (::fstat(handle.Get(), &st) != 0) {
        SetError(errno, "inspect", file.path);
        return false;
    }
    file.disk_size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Evicts the files opened longest ago until there is room. The file's own handle is closed first,
// so it is not counted twice and its old queue entry goes stale. With a limit of 2 and files 0 and
// 1 open, adopting file 2 closes file 0. A file reopened since it was queued has a newer
// generation, so its old entry is dropped without closing it.
void FileSet::AdoptHandle(FileRecord& file, int fd, bool writable) {
    CloseHandle(file);
    while (open_descriptors_ >= open_file_limit_ && !open_order_.empty()) {
        const auto [index, generation] = open_order_.front();
        open_order_.pop_front();
        FileRecord& oldest = files_[index];
        if (oldest.generation != generation || !oldest.handle.IsOpen()) continue;  // stale
        CloseHandle(oldest);
        // Set after CloseHandle, which clears the flag. writable keeps its value, and Reopen picks
        // the mode from it.
        oldest.evicted = true;
    }
    file.handle = FileHandle(fd);
    file.writable = writable;
    file.generation = ++next_generation_;
    ++open_descriptors_;
    open_order_.emplace_back(static_cast<size_t>(&file - files_.data()), file.generation);
}

// With evicted cleared, Read will not reopen the file. Only an open handle lowers the count, so a
// second call changes nothing.
void FileSet::CloseHandle(FileRecord& file) {
    if (file.handle.IsOpen()) {
        file.handle.Close();
        --open_descriptors_;
    }
    file.evicted = false;
}

bool FileSet::OpenForRead(FileRecord& file) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        CloseHandle(file);
        file.writable = false;
        SetError(errno, "open", file.path);
        return false;
    }
    AdoptHandle(file, fd, false);
    return true;
}

// Opens read-write so that Read can use the same descriptor, and without O_TRUNC so that existing
// bytes stay. After a failure the file is neither open nor evicted: Read reports EBADF, while the
// next Write tries to open it again.
bool FileSet::OpenForWrite(FileRecord& file) {
    CloseHandle(file);
    file.writable = false;
    if (const int error = CreateParentDirectories(file.path); error != 0) {
        SetError(error, "create the folders of", file.path);
        return false;
    }
    const int fd = ::open(file.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetError(errno, "open for writing", file.path);
        return false;
    }
    AdoptHandle(file, fd, true);
    return true;
}

bool FileSet::Reopen(FileRecord& file) {
    return file.writable ? OpenForWrite(file) : OpenForRead(file);
}

// With files of 10 and 20 bytes, 12 bytes from offset 6 become 4 bytes at 6 in the first file and
// 8 bytes at 0 in the second. An offset at or past the end succeeds with length 0. On failure
// length tells how many leading bytes were filled.
bool FileSet::Read(uint64_t offset, uint8_t* buffer, uint64_t& length) {
    ScopedLock guard(lock_);
    if (!is_open_) {
        length = 0;
        SetError(EBADF, "read", std::string());
        return false;
    }
    if (offset >= total_length_) {
        length = 0;
    } else if (length > total_length_ - offset) {
        length = total_length_ - offset;
    }
    const uint64_t wanted = length;
    uint64_t done = 0;
    for (FileRecord& file : files_) {
        if (done == wanted) break;
        const uint64_t position = offset + done;
        if (file.length == 0 || position >= file.offset + file.length) continue;
        const uint64_t in_file = position - file.offset;
        const uint64_t share = std::min(file.length - in_file, wanted - done);
        if (file.pad) {
            std::memset(buffer + done, 0, static_cast<size_t>(share));
            done += share;
            continue;
        }
        if (!file.handle.IsOpen() && (!file.evicted || !Reopen(file))) {
            length = done;
            SetError(EBADF, "read", file.path);
            return false;
        }
        const int64_t got = ReadAtPosition(file.handle.Get(), buffer + done, share, in_file, 0);
        if (got < 0) {
            length = done;
            SetError(errno, "read", file.path);
            return false;
        }
        done += static_cast<uint64_t>(got);
        if (static_cast<uint64_t>(got) < share) break;  // the file on disk is shorter
    }
    length = done;
    if (static_cast<int64_t>(offset) != last_end_) ++read_jumps_;
    // Uses wanted rather than done, so after a short read the next block in sequence is not
    // counted as a jump. Reads and writes share last_end_: a read ending at 100 followed by a
    // write at 100 adds no write jump.
    last_end_ = static_cast<int64_t>(offset + wanted);
    return true;
}

// Refuses a range past the end instead of cutting it as Read does. When a later file fails, the
// shares already written to earlier files stay on disk.
bool FileSet::Write(uint64_t offset, const uint8_t* data, uint64_t length) {
    ScopedLock guard(lock_);
    if (!is_open_) {
        SetError(EBADF, "write", std::string());
        return false;
    }
    if (read_only_) {
        SetError(EROFS, "write to the read-only set of", files_.front().path);
        return false;
    }
    if (offset > total_length_ || length > total_length_ - offset) {
        SetError(EINVAL, "write beyond the end of", files_.back().path);
        return false;
    }
    uint64_t done = 0;
    for (FileRecord& file : files_) {
        if (done == length) break;
        const uint64_t position = offset + done;
        if (file.length == 0 || position >= file.offset + file.length) continue;
        const uint64_t in_file = position - file.offset;
        const uint64_t share = std::min(file.length - in_file, length - done);
        if (file.pad) {
            done += share;  // dropped: pad bytes are zeros and never stored
            continue;
        }
        // Existing files are opened read-only at first, so the first write to each upgrades it
        // here. An evicted writable file comes back the same way.
        if ((!file.writable || !file.handle.IsOpen()) && !OpenForWrite(file)) {
            CountWriteFailure(file);
            return false;
        }
        if (const int error = WriteAllAt(file.handle.Get(), data + done, share, in_file);
            error != 0) {
            SetError(error, "write", file.path);
            CountWriteFailure(file);
            return false;
        }
        // The maximum keeps a write inside the file from shrinking the recorded size: at size 100,
        // 16 bytes at 0 leave it at 100, while 50 bytes at 200 make it 250, gap included.
        file.disk_size = std::max(file.disk_size, in_file + share);
        done += share;
    }
    if (static_cast<int64_t>(offset) != last_end_) ++write_jumps_;
    last_end_ = static_cast<int64_t>(offset + length);
    return true;
}

// Compares recorded sizes without touching the disk, so a hole counts as present. For a file of
// 100 bytes with 60 on disk, 10 bytes from 50 pass and 11 do not. Pad files pass because
// PrepareFile sets their disk_size to the full length.
bool FileSet::IsRangeOnDisk(uint64_t offset, uint64_t length) const {
    ScopedLock guard(lock_);
    if (offset > total_length_ || length > total_length_ - offset) return false;
    uint64_t done = 0;
    for (const FileRecord& file : files_) {
        if (done == length) break;
        const uint64_t position = offset + done;
        if (file.length == 0 || position >= file.offset + file.length) continue;
        const uint64_t in_file = position - file.offset;
        const uint64_t share = std::min(file.length - in_file, length - done);
        if (in_file + share > file.disk_size) return false;
        done += share;
    }
    return done == length;
}

bool FileSet::ReopenReadOnly(size_t index) {
    ScopedLock guard(lock_);
    if (index < files_.size() && files_[index].pad) return true;
    if (index >= files_.size() || (!files_[index].handle.IsOpen() && !files_[index].evicted)) {
        SetError(EBADF, "reopen", index < files_.size() ? files_[index].path : std::string());
        return false;
    }
    CloseHandle(files_[index]);
    return OpenForRead(files_[index]);
}

bool FileSet::StripExtension(size_t index, const std::string& extension) {
    ScopedLock guard(lock_);
    if (index >= files_.size()) {
        SetError(EINVAL, "rename", std::string());
        return false;
    }
    FileRecord& file = files_[index];
    // Cases with nothing to rename return before the read-only test, so they succeed in a
    // read-only set too. The size test also keeps stripped from being empty when back() is called.
    if (file.pad || extension.empty() || file.path.size() <= extension.size() ||
        file.path.compare(file.path.size() - extension.size(), extension.size(), extension) != 0) {
        return true;
    }
    const std::string stripped = file.path.substr(0, file.path.size() - extension.size());
    if (stripped.back() == '/') return true;  // the extension is the whole file name
    if (read_only_) {
        SetError(EROFS, "rename", file.path);
        return false;
    }
    // Must be read before CloseHandle clears evicted; otherwise an evicted writable file would
    // come back read-only.
    const bool was_writable = file.writable && (file.handle.IsOpen() || file.evicted);
    CloseHandle(file);
    if (::rename(file.path.c_str(), stripped.c_str()) != 0) {
        SetError(errno, "rename", file.path);
        // Keep the file usable under its old name.
        const int error = last_error_;
        const std::string text = last_error_text_;
        if (was_writable) {
            OpenForWrite(file);
        } else {
            OpenForRead(file);
        }
        last_error_ = error;
        last_error_text_ = text;
        return false;
    }
    file.path = stripped;
    // The path is already the new one here, so a failed reopen returns false although the rename
    // has taken place.
    return was_writable ? OpenForWrite(file) : OpenForRead(file);
}

bool FileSet::IsOpen() const {
    ScopedLock guard(lock_);
    return is_open_;
}

uint64_t FileSet::TotalLength() const {
    ScopedLock guard(lock_);
    return total_length_;
}

size_t FileSet::FileCount() const {
    ScopedLock guard(lock_);
    return files_.size();
}

std::string FileSet::FilePath(size_t index) const {
    ScopedLock guard(lock_);
    return index < files_.size() ? files_[index].path : std::string();
}

uint64_t FileSet::FileLength(size_t index) const {
    ScopedLock guard(lock_);
    return index < files_.size() ? files_[index].length : 0;
}

uint64_t FileSet::FileOffset(size_t index) const {
    ScopedLock guard(lock_);
    return index < files_.size() ? files_[index].offset : 0;
}

uint64_t FileSet::DiskSize(size_t index) const {
    ScopedLock guard(lock_);
    return index < files_.size() ? files_[index].disk_size : 0;
}

bool FileSet::IsFileOpen(size_t index) const {
    ScopedLock guard(lock_);
    return index < files_.size() && (files_[index].handle.IsOpen() || files_[index].evicted);
}

size_t FileSet::OpenFileLimit() const {
    ScopedLock guard(lock_);
    return open_file_limit_;
}

// Lowering the limit closes nothing at once; the next AdoptHandle evicts files until the count
// fits.
void FileSet::SetOpenFileLimit(size_t limit) {
    ScopedLock guard(lock_);
    open_file_limit_ = std::max<size_t>(limit, 1);
}

size_t FileSet::OpenDescriptors() const {
    ScopedLock guard(lock_);
    return open_descriptors_;
}

bool FileSet::IsPadFile(size_t index) const {
    ScopedLock guard(lock_);
    return index < files_.size() && files_[index].pad;
}

bool FileSet::IsReadOnly() const {
    ScopedLock guard(lock_);
    return read_only_;
}

bool FileSet::IsFileWritable(size_t index) const {
    ScopedLock guard(lock_);
    return index < files_.size() && files_[index].writable;
}

// Only OpenFiles resets the error to 0; a successful Read or Write leaves the previous one in
// place.
int FileSet::LastError() const {
    ScopedLock guard(lock_);
    return last_error_;
}

std::string FileSet::LastErrorText() const {
    ScopedLock guard(lock_);
    return last_error_text_;
}

uint32_t FileSet::ReadJumps() const {
    ScopedLock guard(lock_);
    return read_jumps_;
}

uint32_t FileSet::WriteJumps() const {
    ScopedLock guard(lock_);
    return write_jumps_;
}

}  // namespace vlk
