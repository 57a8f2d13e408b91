#include "kernel/metainfo/torrent_maker.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "kernel/metainfo/protected_container.h"
#include "kernel/metainfo/torrent.h"
#include "kernel/net/sha1.h"
#include "kernel/platform/error_text.h"
#include "kernel/platform/file_handle.h"
#include "kernel/platform/file_io.h"
#include "kernel/platform/file_util.h"
#include "kernel/platform/worker_pool.h"

namespace vlk {

namespace {

// Size of one read while hashing.
constexpr uint64_t kReadBlock = 1u << 20;
// Threads that read and hash at once (the caller's included): at least two, so reading one
// block overlaps hashing another even on a single core.
constexpr unsigned kMinHashThreads = 2;
constexpr unsigned kMaxHashThreads = 4;
// Below this many bytes one thread hashes everything: starting and joining helpers, and handing
// work between them, costs more than it saves.
constexpr uint64_t kParallelHashBytes = 4u << 20;
// Reads of at least this many bytes first look for a hole (sparse files are common as sources
// of test data) and fill it with zeros instead of reading it; smaller reads skip the extra call.
constexpr uint64_t kHoleProbeBytes = 256u << 10;

std::string WithErrno(const std::string& message, int code) {
    return message + ": " + ErrorText(code);
}

std::unique_ptr<BencodeString> Text(std::string_view text, int32_t code_page) {
    auto value = std::make_unique<BencodeString>();
    value->SetText(text, code_page);
    return value;
}

std::unique_ptr<BencodeInteger> Integer(int64_t value) {
    return std::make_unique<BencodeInteger>(value);
}

// The last component of a path without trailing '/'.
std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True for a name a torrent cannot carry: the parser refuses '\' in names and path elements.
bool HoldsBackslash(std::string_view name) {
    return name.find('\\') != std::string_view::npos;
}

struct ScanEntry {
    std::string key;  // the name, with '\' after a folder's name: the sort key
    bool is_folder = false;
    uint64_t length = 0;
    std::string name() const { return is_folder ? key.substr(0, key.size() - 1) : key; }
};

}  // namespace

// Reads byte ranges of the joined source files for one hashing thread. It keeps one file open:
// the one its last read ended in, where the same thread's next read usually starts, so a file is
// opened once however many reads it takes. Not shared between threads.
class TorrentMaker::SourceReader {
public:
    // offsets[i] is where files[i] starts in the joined data; both outlive the reader.
    SourceReader(const std::vector<SourceFile>& files, const std::vector<uint64_t>& offsets)
        : files_(files), offsets_(offsets) {}

    // Fills buffer with exactly length bytes from the position, which lie within the total.
    // False with error() set when a file cannot be opened or read or has become shorter.
    bool Read(uint64_t position, uint8_t* buffer, uint64_t length) {
        // The last file starting at or before the position; empty files there are passed over.
        size_t index = static_cast<size_t>(
            std::upper_bound(offsets_.begin(), offsets_.end(), position) - offsets_.begin());
        index = index == 0 ? 0 : index - 1;
        uint64_t done = 0;
        while (done < length) {
            if (index >= files_.size()) {
                error_ = "The source changed while it was read";
                return false;
            }
            const SourceFile& file = files_[index];
            const uint64_t in_file = position + done - offsets_[index];
            if (position + done < offsets_[index] || in_file >= file.length) {
                ++index;
                continue;
            }
            const uint64_t share = std::min(file.length - in_file, length - done);
            if (open_index_ != index) {
                handle_.Close();
                open_index_ = kNone;
                // Non-blocking, so a file swapped for a pipe since the scan cannot hang the open;
                // reading a pipe at an offset then fails.
                const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                if (fd < 0) return SetError(errno, "open", file.path);
                handle_ = FileHandle(fd);
                open_index_ = index;
            }
            const int64_t got =
                ReadAtPosition(handle_.Get(), buffer + done, share, in_file, kHoleProbeBytes);
            if (got < 0) return SetError(errno, "read", file.path);
            if (static_cast<uint64_t>(got) < share) {
                error_ = "A source file became shorter while it was read: " + file.path;
                return false;
            }
            done += share;
            ++index;
        }
        return true;
    }

    const std::string& error() const { return error_; }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    bool SetError(int code, const char* operation, const std::string& path) {
        error_ = FormatStorageError(operation, path, code);
        return false;
    }

    const std::vector<SourceFile>& files_;
    const std::vector<uint64_t>& offsets_;
    size_t open_index_ = kNone;
    FileHandle handle_;
    std::string error_;
};

void TorrentMaker::SetFile(const std::string& path) {
    source_ = path;
    single_file_ = true;
}

void TorrentMaker::SetPath(const std::string& path) {
    source_ = path;
    single_file_ = false;
}

void TorrentMaker::SetPieceSize(int32_t bytes) {
    piece_size_ = bytes;
}
void TorrentMaker::SetAnnounceUrl(const std::string& url) {
    announce_ = url;
}
void TorrentMaker::AddAnnounceList(std::vector<std::string> urls) {
    tiers_.push_back(std::move(urls));
}
void TorrentMaker::ClearAnnounceList() {
    tiers_.clear();
}
void TorrentMaker::SetComments(const std::string& text) {
    comment_ = text;
}

int32_t TorrentMaker::SetLangCodePage(int32_t code_page) {
    code_page_ = code_page;
    return code_page_;
}

void TorrentMaker::StopMake() {
    stop_event_.Set();
}

double TorrentMaker::Progress() const {
    ScopedLock guard(lock_);
    return progress_;
}

void TorrentMaker::SetProgress(double value) {
    ScopedLock guard(lock_);
    progress_ = value;
}

void TorrentMaker::RaiseProgress(double value) {
    ScopedLock guard(lock_);
    progress_ = std::max(progress_, value);
}

std::string TorrentMaker::LastError() const {
    ScopedLock guard(lock_);
    return last_error_;
}

const char* TorrentMaker::HostLastError() {
    ScopedLock guard(lock_);
    host_error_ = last_error_;
    return host_error_.c_str();
}

bool TorrentMaker::Fail(std::string message) {
    result_.reset();
    files_.clear();
    ScopedLock guard(lock_);
    last_error_ = std::move(message);
    return false;
}

int32_t TorrentMaker::AutomaticPieceSize(uint64_t total) {
    constexpr uint64_t kMiB = 1u << 20;
    constexpr uint64_t kGiB = 1u << 30;
    if (total > 8 * kGiB) return 2097152;
    if (total > 2 * kGiB) return 1048576;
    if (total > 512 * kMiB) return 524288;
    if (total > 64 * kMiB) return 262144;
    if (total > 16 * kMiB) return 131072;
    if (total > 4 * kMiB) return 65536;
    return 32768;
}

bool TorrentMaker::ScanFolder(const std::string& folder, const std::string& relative, int depth) {
    // Every file's path must stay within what a torrent reader accepts.
    if (depth >= Torrent::kMaxPathElements) {
        return Fail("The folder tree is deeper than " + std::to_string(Torrent::kMaxPathElements) +
                    " levels: " + folder);
    }
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return Fail(WithErrno("Cannot list the folder " + folder, errno));
    // Entries are looked up relative to the open folder, which spares a walk of the whole path
    // for each of them.
    const int folder_fd = ::dirfd(listing);
    std::vector<ScanEntry> entries;
    errno = 0;
    while (const dirent* item = ::readdir(listing)) {
        if (Stopped()) break;
        const char* name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(folder_fd, name, &st, 0) != 0) continue;  // dangling link
        bool is_link = item->d_type == DT_LNK;
        if (item->d_type == DT_UNKNOWN) {
            struct stat link {};
            is_link = ::fstatat(folder_fd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(link.st_mode);
        }
        if (S_ISDIR(st.st_mode)) {
            if (name[0] == '.' || is_link) continue;
            entries.push_back({std::string(name) + "\\", true, 0});
        } else if (S_ISREG(st.st_mode)) {
            entries.push_back({name, false, static_cast<uint64_t>(st.st_size)});
        }
    }
    ::closedir(listing);
    if (Stopped()) return Fail("Stopped");
    std::sort(entries.begin(), entries.end(),
              [](const ScanEntry& a, const ScanEntry& b) { return a.key < b.key; });

    for (const ScanEntry& entry : entries) {
        if (Stopped()) return Fail("Stopped");
        const std::string name = entry.name();
        if (HoldsBackslash(name)) {
            return Fail("A name holding '\\' cannot be carried in a torrent: " + folder + name);
        }
        const std::string path = relative + name;
        if (entry.is_folder) {
            if (!ScanFolder(folder + name + "/", path + "/", depth + 1)) return false;
            continue;
        }
        if (files_.size() >= static_cast<size_t>(Torrent::kMaxFiles)) {
            return Fail("The folder holds more than " + std::to_string(Torrent::kMaxFiles) +
                        " files");
        }
        if (path.size() >= Torrent::kMaxJoinedPath) {
            return Fail("The path below the folder is too long for a torrent: " + path);
        }
        files_.push_back({folder + name, path, entry.length});
        total_length_ += entry.length;
    }
    return true;
}

bool TorrentMaker::MakeTorrent() {
    try {
        return MakeTorrentUnguarded();
    } catch (const std::exception& e) {
        return Fail(std::string("Making the torrent failed: ") + e.what());
    } catch (...) {
        return Fail("Making the torrent failed");
    }
}

bool TorrentMaker::MakeTorrentUnguarded() {
    result_.reset();
    files_.clear();
    total_length_ = 0;
    {
        ScopedLock guard(lock_);
        last_error_.clear();
        progress_ = 0;
    }
    if (source_.empty()) return Fail("No source file or folder is set");
    if (announce_.empty()) return Fail("No announce URL is set");
    if (piece_size_ <= 0 && piece_size_ != kAutomaticPieceSize) {
        return Fail("Invalid piece size " + std::to_string(piece_size_));
    }
    if (static_cast<int64_t>(piece_size_) > int64_t{Torrent::kMaxPieceLength}) {
        return Fail("Invalid piece size " + std::to_string(piece_size_) + " (at most " +
                    std::to_string(Torrent::kMaxPieceLength) + ")");
    }
    stop_event_.Reset();

    auto result = std::make_unique<BencodeDictionary>();
    result->Set("announce", Text(announce_, code_page_));
    if (!tiers_.empty()) {
        auto list = std::make_unique<BencodeList>();
        for (const auto& tier : tiers_) {
            auto urls = std::make_unique<BencodeList>();
            for (const std::string& url : tier) urls->Append(Text(url, code_page_));
            list->Append(std::move(urls));
        }
        result->Set("announce-list", std::move(list));
    }
    if (!comment_.empty()) result->Set("comment", Text(comment_, code_page_));
    result->Set("creation date", Integer(static_cast<int64_t>(::time(nullptr))));
    result->Set("codepage", Integer(code_page_));
    auto info = std::make_unique<BencodeDictionary>();

    struct stat st {};
    if (single_file_) {
        if (::stat(source_.c_str(), &st) != 0) {
            return Fail(WithErrno("Cannot find the source file " + source_, errno));
        }
        if (S_ISDIR(st.st_mode)) return Fail("The source is a folder, not a file: " + source_);
        if (!S_ISREG(st.st_mode)) return Fail("The source is not a regular file: " + source_);
        const std::string name = LastComponent(source_);
        if (name.empty()) return Fail("The source has no file name: " + source_);
        if (HoldsBackslash(name)) {
            return Fail("A name holding '\\' cannot be carried in a torrent: " + source_);
        }
        total_length_ = static_cast<uint64_t>(st.st_size);
        files_.push_back({source_, name, total_length_});
        info->Set("length", Integer(static_cast<int64_t>(total_length_)));
        info->Set("name", Text(name, code_page_));
        SetProgress(20);
    } else {
        std::string folder = source_;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (::stat(folder.c_str(), &st) != 0) {
            return Fail(WithErrno("Cannot find the source folder " + folder, errno));
        }
        if (!S_ISDIR(st.st_mode)) return Fail("The source is not a folder: " + folder);
        std::string name = LastComponent(folder);
        if (name.empty() || name == "." || name == "..") {
            char resolved[PATH_MAX];
            if (::realpath(folder.c_str(), resolved) != nullptr) name = LastComponent(resolved);
        }
        if (name.empty() || name == "." || name == "..") {
            return Fail("The source folder has no name to give the torrent: " + folder);
        }
        if (HoldsBackslash(name)) {
            return Fail("A name holding '\\' cannot be carried in a torrent: " + folder);
        }
        if (folder != "/") folder += '/';
        SetProgress(1);
        if (!ScanFolder(folder, std::string(), 0)) return false;
        if (Stopped()) return Fail("Stopped");
        if (files_.empty()) return Fail("The source folder holds no files: " + folder);
        SetProgress(10);
        auto list = std::make_unique<BencodeList>();
        for (const SourceFile& file : files_) {
            auto entry = std::make_unique<BencodeDictionary>();
            entry->Set("length", Integer(static_cast<int64_t>(file.length)));
            auto path = std::make_unique<BencodeList>();
            size_t start = 0;
            while (start < file.relative.size()) {
                size_t end = file.relative.find('/', start);
                if (end == std::string::npos) end = file.relative.size();
                if (end > start)
                    path->Append(Text(file.relative.substr(start, end - start), code_page_));
                start = end + 1;
            }
            entry->Set("path", std::move(path));
            list->Append(std::move(entry));
            if (Stopped()) return Fail("Stopped");
        }
        info->Set("files", std::move(list));
        info->Set("name", Text(name, code_page_));
        SetProgress(20);
    }

    const int32_t piece_size =
        piece_size_ == kAutomaticPieceSize ? AutomaticPieceSize(total_length_) : piece_size_;
    info->Set("piece length", Integer(piece_size));
    if (Stopped()) return Fail("Stopped");
    if (total_length_ == 0) return Fail("The source holds no data to hash");
    const uint64_t piece_count = (total_length_ - 1) / static_cast<uint64_t>(piece_size) + 1;
    // What a reader refuses is refused here, before hours of hashing.
    if (piece_count > Torrent::kMaxPieceCount) {
        return Fail("Too many pieces (" + std::to_string(piece_count) + ", at most " +
                    std::to_string(Torrent::kMaxPieceCount) +
                    ") for a torrent file: choose a larger piece size");
    }
    if (Torrent::BlockCount(piece_count, static_cast<uint32_t>(piece_size)) > Torrent::kMaxBlocks) {
        return Fail("The source is too large for a torrent: " + std::to_string(total_length_) +
                    " bytes in pieces of " + std::to_string(piece_size) + " make more than " +
                    std::to_string(Torrent::kMaxBlocks) + " blocks of " +
                    std::to_string(Torrent::kBlockSize) + " bytes");
    }
    BencodeDictionary* made_info = info.get();
    made_info->Set("pieces", std::make_unique<BencodeString>(std::string(piece_count * 20, '\0')));
    result->Set("info", std::move(info));
    if (!CheckParserOpens(*result)) return false;

    std::string pieces;
    if (!HashPieces(piece_size, pieces)) return false;
    made_info->Set("pieces", std::make_unique<BencodeString>(std::move(pieces)));
    result_ = std::move(result);
    files_.clear();
    SetProgress(100);
    return true;
}

bool TorrentMaker::CheckParserOpens(const BencodeDictionary& result) {
    const std::string bytes = EncodeToString(result);
    if (bytes.empty()) return Fail("The torrent could not be encoded");
    if (bytes.size() > kMaxTorrentFileSize) {
        return Fail("The torrent would be larger than " + std::to_string(kMaxTorrentFileSize) +
                    " bytes: the source has too many files or too long names");
    }
    Torrent torrent;
    if (!torrent.OpenFromBytes(bytes, 0, nullptr)) {
        return Fail("The torrent would not open: " + torrent.last_error());
    }
    return true;
}

// Worker threads claim groups of whole pieces (about kReadBlock bytes, or one piece when pieces
// are larger) in order, read each group in blocks of at most kReadBlock through one reusable
// buffer and hash it. Every worker reads through its own SourceReader, so reading one group
// overlaps hashing another without a shared lock; a file is opened by the worker that reaches it
// and closed when the worker moves past it, so each file is opened about once.
bool TorrentMaker::HashPieces(int32_t piece_size, std::string& pieces) {
    // Start offset of every file in the joined byte stream.
    std::vector<uint64_t> offsets;
    offsets.reserve(files_.size());
    uint64_t running = 0;
    for (const SourceFile& file : files_) {
        offsets.push_back(running);
        running += file.length;
    }
    if (running != total_length_) return Fail("The source changed while it was read");

    const uint64_t piece = static_cast<uint64_t>(piece_size);
    const uint64_t total = total_length_;
    const uint64_t piece_count = (total - 1) / piece + 1;
    const uint64_t pieces_per_group = std::max<uint64_t>(1, kReadBlock / piece);
    const uint64_t group_bytes = pieces_per_group * piece;
    const uint64_t group_count = (total - 1) / group_bytes + 1;
    const uint64_t buffer_size = std::min({group_bytes, kReadBlock, total});
    pieces.assign(piece_count * 20, '\0');

    std::atomic<uint64_t> next_group{0};
    std::atomic<uint64_t> pieces_done{0};
    std::atomic<bool> abort{false};
    // failed is set even when the message cannot be built (memory is short).
    std::atomic<bool> failed{false};
    RecursiveLock error_lock;
    std::string error;
    auto set_error = [&](std::string message) {
        failed = true;
        abort = true;
        ScopedLock guard(error_lock);
        if (error.empty()) error = std::move(message);
    };
    auto work = [&]() {
        auto buffer = std::make_unique_for_overwrite<uint8_t[]>(buffer_size);
        SourceReader reader(files_, offsets);
        Sha1 sha;
        for (;;) {
            const uint64_t group = next_group.fetch_add(1);
            if (group >= group_count || abort) return;
            const uint64_t group_start = group * group_bytes;
            const uint64_t group_end = std::min(total, group_start + group_bytes);
            uint64_t index = group_start / piece;
            uint64_t in_piece = 0;
            sha.Init();
            for (uint64_t position = group_start; position < group_end;) {
                const uint64_t length = std::min(buffer_size, group_end - position);
                if (read_hook_) read_hook_(position);
                if (!reader.Read(position, buffer.get(), length)) {
                    set_error(reader.error());
                    return;
                }
                for (uint64_t used = 0; used < length;) {
                    const uint64_t piece_end = std::min(total, (index + 1) * piece);
                    const uint64_t take =
                        std::min(length - used, piece_end - index * piece - in_piece);
                    sha.Update(buffer.get() + used, take);
                    used += take;
                    in_piece += take;
                    if (index * piece + in_piece == piece_end) {
                        sha.Final();
                        sha.Digest(reinterpret_cast<uint8_t*>(pieces.data()) + index * 20);
                        sha.Init();
                        ++index;
                        in_piece = 0;
                        const uint64_t done = pieces_done.fetch_add(1) + 1;
                        RaiseProgress(static_cast<double>(done) * 80.0 /
                                          static_cast<double>(piece_count) +
                                      20.0);
                        if (Stopped()) {
                            abort = true;
                            return;
                        }
                    }
                }
                position += length;
                if (Stopped() || abort) {
                    abort = true;
                    return;
                }
            }
        }
    };
    // A worker that throws stops the others at their next check; the throw itself is caught by
    // RunCaught or the pool and reported below.
    const std::function<void()> job = [&]() {
        try {
            work();
        } catch (...) {
            abort = true;
            throw;
        }
    };

    // Helper jobs pay off only when there is enough to hash; for a few MiB handing work between
    // threads costs more than it saves.
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned wanted_threads =
        total < kParallelHashBytes ? 1 : std::clamp(cores, kMinHashThreads, kMaxHashThreads);
    const unsigned thread_count =
        static_cast<unsigned>(std::min<uint64_t>(wanted_threads, group_count));
    std::vector<JobHandle> helpers;
    helpers.reserve(thread_count);
    for (unsigned i = 1; i < thread_count; ++i) {
        JobHandle helper = HashingPool().Submit(job);
        if (!helper.valid()) break;  // fewer threads only make it slower
        helpers.push_back(std::move(helper));
    }
    // This thread hashes too, so the make ends even when the pool is busy with other work.
    auto note = [&](const JobResult& result) {
        if (!result.failed()) return;
        failed = true;
        set_error("Hashing failed" + (result.error.empty() ? std::string() : ": " + result.error));
    };
    note(RunCaught(job));
    // Every group is claimed now: a helper the pool has not started has nothing left to do.
    for (JobHandle& helper : helpers) helper.Cancel();
    for (JobHandle& helper : helpers) note(helper.Wait());
    if (!error.empty()) return Fail(error);
    if (failed) return Fail("Hashing failed");
    if (Stopped() || pieces_done != piece_count) return Fail("Stopped");
    return true;
}

bool TorrentMaker::SaveAsTorrentFile(const std::string& path, const char* passphrase) {
    {
        ScopedLock guard(lock_);
        last_error_.clear();
    }
    auto fail = [this](std::string message) {
        ScopedLock guard(lock_);
        last_error_ = std::move(message);
        return false;
    };
    if (!result_) return fail("Nothing has been made to save");
    if (path.empty()) return fail("No output file name is given");
    std::string bytes = EncodeToString(*result_);
    if (bytes.empty()) return fail("The torrent could not be encoded");
    if (bytes.size() > kMaxTorrentFileSize) {
        return fail("The torrent is larger than " + std::to_string(kMaxTorrentFileSize) + " bytes");
    }
    if (passphrase != nullptr && passphrase[0] != '\0') {
        std::string container;
        if (!WrapContainer(bytes, passphrase, container)) {
            return fail("The torrent could not be protected with the passphrase");
        }
        bytes = std::move(container);
    }

    const PathParts parts = SplitPath(path);
    const std::string folder = parts.directory.empty() ? std::string("./") : parts.directory;
    if (!IsDirectory(folder)) return fail("The output folder does not exist: " + folder);
    if (IsDirectory(path)) return fail("The output path is a folder: " + path);
    const FileWriteResult written = WriteFileAtomically(path, bytes);
    if (written.ok()) return true;
    const std::string_view step = written.operation;
    if (step == "create") {
        return fail(WithErrno("Cannot create a file in " + folder, written.error));
    }
    if (step == "rename") return fail(WithErrno("Cannot save " + path, written.error));
    return fail(WithErrno("Cannot write " + path, written.error));
}

}  // namespace vlk
