#pragma once
// FileSet turns the ordered destination files of a torrent into one contiguous byte range and
// does all disk input and output on it: it creates, sizes, pre-allocates, opens, reads, writes,
// reopens and renames the files.
//
//   torrent offset 0                                              total_length
//   |---- file 0 ----|-- file 1 --|------------ file 2 -------------|
//   offset_0 = 0     offset_1     offset_2 = length_0 + length_1
//
// Invariants: files are kept in torrent order and each record's offset is the sum of the
// lengths before it; a read or write that crosses a file boundary is split over the files.
// Files are sparse unless pre-allocation is asked for; pre-allocation reserves the space in
// 5 MiB steps and stops early when the run event is reset ("set" means keep running).
// Every operation takes the set's lock, so several threads may share one set. Failures return
// false with the errno in LastError() (EBADF when a file needed for reading is not open) and a
// text naming the operation and the file in LastErrorText(); nothing is thrown.
// Descriptors are a limited resource and a torrent may have thousands of files: the set keeps
// at most OpenFileLimit() descriptors and closes the one opened longest ago when it needs
// another. Such a file stays logically open and is reopened in the same mode on its next use.
// Special cases: a file on disk that is longer than its torrent length is cut on Open; a file
// that is missing when opened for reading stays closed and reading from it later fails; paths
// with a component longer than NAME_MAX or a total length of PATH_MAX or more are refused with
// ENAMETOOLONG.
// Pad files (filler that aligns the next file to a piece boundary) keep their record and their
// place in the byte range but never exist on disk: the set never opens, creates, allocates,
// cuts or renames them, their bytes read as zeros and count as on disk, and writes into them are
// dropped (a peer sends zeros there).

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kernel/platform/file_handle.h"
#include "kernel/platform/lock.h"
#include "kernel/platform/manual_reset_event.h"

namespace vlk {

class FileSet {
public:
    // Pre-allocation proceeds in steps of this many bytes, checking the run event between them.
    static constexpr uint64_t kAllocationStep = 5 * 1024 * 1024;

    FileSet();
    ~FileSet() { Close(); }
    FileSet(const FileSet&) = delete;
    FileSet& operator=(const FileSet&) = delete;

    // Opens the files for reading (creating or pre-allocating the ones whose allocate flag is
    // non-zero). The three arrays hold one element per file. run_event may be null; when given,
    // Open fails as soon as it is found reset. pad_flags is empty (no pad file) or holds one
    // element per file, non-zero for a pad file. Returns true on success; a failed Open leaves
    // the set closed.
    bool Open(std::span<const std::string> paths, std::span<const uint64_t> lengths,
              std::span<const uint8_t> allocate_flags, const ManualResetEvent* run_event,
              std::span<const uint8_t> pad_flags = {});
    // Opens existing files for reading only and never changes them: a longer file is not cut,
    // nothing is created or allocated, nothing is renamed, and Write fails with EROFS. For
    // readers of files that are not ours (the torrent maker, a check that must not touch the
    // folder).
    bool OpenReadOnly(std::span<const std::string> paths, std::span<const uint64_t> lengths,
                      const ManualResetEvent* run_event, std::span<const uint8_t> pad_flags = {});
    // Closes every file and forgets the records.
    void Close();

    bool IsOpen() const;
    uint64_t TotalLength() const;
    size_t FileCount() const;
    std::string FilePath(size_t index) const;
    uint64_t FileLength(size_t index) const;
    uint64_t FileOffset(size_t index) const;
    // Size of the file on disk: found when it was prepared (after cutting or pre-allocation),
    // grown by the writes since.
    uint64_t DiskSize(size_t index) const;
    // True while the file is logically open (also when its descriptor was lent to another file).
    bool IsFileOpen(size_t index) const;
    bool IsFileWritable(size_t index) const;
    bool IsPadFile(size_t index) const;
    bool IsReadOnly() const;

    // Reads length bytes at the torrent offset into buffer. length is first cut to what
    // remains before TotalLength(); on return it holds the bytes read, which is less when a
    // file on disk is shorter than its torrent length (the read stops at the first gap, so
    // every returned byte sits at its right place). Pad bytes read as zeros. False on failure.
    bool Read(uint64_t offset, uint8_t* buffer, uint64_t& length);
    // Writes the bytes at the torrent offset, opening files for writing as needed; the share of
    // a pad file is dropped. Refuses a range that ends beyond TotalLength().
    bool Write(uint64_t offset, const uint8_t* data, uint64_t length);
    // True when the whole range lies within the on-disk sizes of the files it touches.
    bool IsRangeOnDisk(uint64_t offset, uint64_t length) const;

    // Closes file i and opens it again for reading only; false when it was not open or the
    // open fails (true for a pad file, which has nothing to reopen).
    bool ReopenReadOnly(size_t index);
    // When file i's path ends with extension: closes it, renames it on disk to the path
    // without the extension and reopens it as it was (read-write or read-only). True when
    // nothing had to be done (also for a pad file) or every step succeeded; on a failed rename
    // the old path is kept.
    bool StripExtension(size_t index, const std::string& extension);

    // The file at which the latest failed Write stopped, with the number of writes to that file
    // that have failed since Open (opening it for writing included); empty when none failed.
    // A caller that keeps retrying a file that keeps refusing writes uses it to give up.
    struct WriteFailure {
        size_t file = 0;
        uint32_t failures = 0;
    };
    std::optional<WriteFailure> LastWriteFailure() const;

    // Bytes accounted as prepared during Open; may be read while Open runs.
    uint64_t AllocatedBytes() const { return allocated_bytes_.load(); }
    int LastError() const;
    std::string LastErrorText() const;
    uint32_t ReadJumps() const;
    uint32_t WriteJumps() const;
    // Most descriptors the set keeps open at once (at least 1).
    size_t OpenFileLimit() const;
    void SetOpenFileLimit(size_t limit);
    // Descriptors currently open.
    size_t OpenDescriptors() const;
    // Linux file systems create files sparse by default.
    bool SparseCapable() const { return true; }

private:
    struct FileRecord {
        std::string path;
        uint64_t length = 0;
        uint64_t disk_size = 0;
        uint64_t offset = 0;
        FileHandle handle;
        bool writable = false;
        // Filler that never exists on disk (see the class comment).
        bool pad = false;
        // The descriptor was closed to stay within the limit; the next use reopens the file.
        bool evicted = false;
        // Identifies the current descriptor in open_order_.
        uint64_t generation = 0;
        // Writes to this file that failed since Open.
        uint32_t write_failures = 0;
    };

    bool OpenFiles(std::span<const std::string> paths, std::span<const uint64_t> lengths,
                   std::span<const uint8_t> allocate_flags, const ManualResetEvent* run_event,
                   std::span<const uint8_t> pad_flags, bool read_only);
    bool PrepareFile(FileRecord& file, bool allocate);
    bool Allocate(FileRecord& file);
    bool OpenForWrite(FileRecord& file);
    bool OpenForRead(FileRecord& file);
    // Reopens an evicted file in its former mode.
    bool Reopen(FileRecord& file);
    // Adopts a freshly opened descriptor, closing the oldest other one when over the limit.
    void AdoptHandle(FileRecord& file, int fd, bool writable);
    void CloseHandle(FileRecord& file);
    bool KeepRunning() const;
    void SetError(int code, const char* operation, const std::string& path);
    // Counts a failed write to file (the latest failure).
    void CountWriteFailure(FileRecord& file);
    void CloseLocked();

    mutable RecursiveLock lock_;
    std::vector<FileRecord> files_;
    bool is_open_ = false;
    bool read_only_ = false;
    uint64_t total_length_ = 0;
    const ManualResetEvent* run_event_ = nullptr;
    std::atomic<uint64_t> allocated_bytes_{0};
    int last_error_ = 0;
    std::string last_error_text_;
    std::optional<WriteFailure> last_write_failure_;
    int64_t last_end_ = -1;
    uint32_t read_jumps_ = 0;
    uint32_t write_jumps_ = 0;
    size_t open_file_limit_;
    size_t open_descriptors_ = 0;
    uint64_t next_generation_ = 0;
    // Opened descriptors, oldest first, as (file index, generation); entries whose generation no
    // longer matches the record are stale and skipped.
    std::deque<std::pair<size_t, uint64_t>> open_order_;
};

}  // namespace vlk
