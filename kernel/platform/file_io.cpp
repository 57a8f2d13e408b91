#include "kernel/platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel/platform/file_handle.h"

namespace vlk {

namespace {

// Largest transfer asked of the system at once; Linux moves at most about 2 GiB per call.
constexpr uint64_t kMaxChunk = uint64_t{1} << 30;

FileWriteResult Failed(const char* operation, int error) {
    return FileWriteResult{error != 0 ? error : EIO, operation};
}

}  // namespace

int WriteAll(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, kMaxChunk));
        const ssize_t n = ::write(fd, bytes, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

int WriteAllAt(int fd, const void* data, uint64_t length, uint64_t position) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const size_t chunk = static_cast<size_t>(std::min(length, kMaxChunk));
        const ssize_t n = ::pwrite(fd, bytes, chunk, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes += n;
        length -= static_cast<uint64_t>(n);
        position += static_cast<uint64_t>(n);
    }
    return 0;
}

int64_t ReadAtPosition(int fd, uint8_t* buffer, uint64_t length, uint64_t position,
                       uint64_t hole_probe_bytes) {
    uint64_t done = 0;
    if (length >= hole_probe_bytes) {
        const off_t data = ::lseek(fd, static_cast<off_t>(position), SEEK_DATA);
        if (data > static_cast<off_t>(position)) {
            done = std::min(length, static_cast<uint64_t>(data) - position);
            std::memset(buffer, 0, static_cast<size_t>(done));
        }
    }
    while (done < length) {
        const size_t chunk = static_cast<size_t>(std::min(length - done, kMaxChunk));
        const ssize_t n = ::pread(fd, buffer + done, chunk, static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

FileWriteResult WriteFileAtomically(const std::string& path, std::string_view bytes) {
    return WriteFileAtomically(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

FileWriteResult WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size) {
    if (path.empty()) return Failed("create", ENOENT);
    const size_t slash = path.rfind('/');
    // The folder keeps its trailing '/' ("/" for a file in the root); "" means the working folder.
    const std::string folder =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // A short fixed name, so a file name near NAME_MAX still leaves room for it.
    std::string temp = folder + ".vlk-XXXXXX";
    FileHandle file(::mkostemp(temp.data(), O_CLOEXEC));
    if (!file.IsOpen()) return Failed("create", errno);

    // From here on a failure removes the temporary file; the old file was never touched.
    auto discard = [&](const char* operation, int error) {
        file.Close();
        ::unlink(temp.c_str());
        return Failed(operation, error);
    };
    struct stat old {};
    const mode_t mode =
        ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 07777) : 0644;
    if (::fchmod(file.Get(), mode) != 0) return discard("create", errno);
    if (const int error = WriteAll(file.Get(), data, size); error != 0) {
        return discard("write", error);
    }
    if (::fsync(file.Get()) != 0) return discard("fsync", errno);
    // close(2) can report a write error that a network file system delayed.
    if (::close(file.Release()) != 0) return discard("write", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return discard("rename", errno);

    // Make the new directory entry durable too; the data is already in place either way.
    FileHandle dir(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.IsOpen()) ::fsync(dir.Get());
    return {};
}

}  // namespace vlk
