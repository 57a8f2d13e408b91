#include "kernel/storage/resume_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/platform/file_util.h"
#include "kernel/storage/file_handle.h"

namespace vlk {

void AppendLe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

void AppendLe64(std::vector<uint8_t>& out, uint64_t value) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t ReadLe64(const uint8_t* p) {
    return uint64_t{ReadLe32(p)} | uint64_t{ReadLe32(p + 4)} << 32;
}

std::vector<uint8_t> EncodeResumeFile(const std::vector<uint64_t>& fingerprints,
                                      const std::vector<uint8_t>& blob) {
    std::vector<uint8_t> image(20, 0);
    image.reserve(kResumeHeaderSize + fingerprints.size() * 8 + blob.size());
    AppendLe32(image, kResumeMagic);
    AppendLe32(image, static_cast<uint32_t>(fingerprints.size()));
    AppendLe32(image, static_cast<uint32_t>(blob.size()));
    for (uint64_t value : fingerprints) AppendLe64(image, value);
    image.insert(image.end(), blob.begin(), blob.end());
    Sha1Digest(image.data() + 20, image.size() - 20, image.data());
    return image;
}

bool DecodeResumeFile(const uint8_t* data, size_t size, std::vector<uint64_t>& fingerprints_out,
                      std::vector<uint8_t>& blob_out) {
    fingerprints_out.clear();
    blob_out.clear();
    if (data == nullptr || size < kResumeHeaderSize) return false;
    if (ReadLe32(data + 20) != kResumeMagic) return false;
    const uint64_t n = ReadLe32(data + 24);
    const uint64_t m = ReadLe32(data + 28);
    if (kResumeHeaderSize + 8 * n + m != size) return false;
    uint8_t digest[20];
    Sha1Digest(data + 20, size - 20, digest);
    if (std::memcmp(digest, data, 20) != 0) return false;
    fingerprints_out.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) fingerprints_out.push_back(ReadLe64(data + 32 + 8 * i));
    const uint8_t* blob = data + kResumeHeaderSize + 8 * n;
    blob_out.assign(blob, blob + m);
    return true;
}

bool ReadResumeFile(const std::string& path, std::vector<uint64_t>& fingerprints_out,
                    std::vector<uint8_t>& blob_out) {
    fingerprints_out.clear();
    blob_out.clear();
    if (path.empty()) return false;
    const FileReadResult file = ReadWholeFile(path, kMaxResumeFileSize);
    if (file.error != 0 || file.too_large) return false;
    return DecodeResumeFile(reinterpret_cast<const uint8_t*>(file.bytes.data()), file.bytes.size(),
                            fingerprints_out, blob_out);
}

bool WriteResumeFile(const std::string& path, const std::vector<uint64_t>& fingerprints,
                     const std::vector<uint8_t>& blob) {
    if (path.empty() || fingerprints.size() > UINT32_MAX || blob.size() > UINT32_MAX) return false;
    const std::vector<uint8_t> image = EncodeResumeFile(fingerprints, blob);
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.IsOpen()) return false;
    size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::write(file.Get(), image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            file.Close();
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

uint64_t ComputeFingerprint(const std::string& path) {
    std::string base = path;
    const size_t ext = std::strlen(kTempExtension);
    if (base.size() >= ext && base.compare(base.size() - ext, ext, kTempExtension) == 0) {
        base.resize(base.size() - ext);
    }
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) {
        const std::string temp = base + kTempExtension;
        if (::stat(temp.c_str(), &st) != 0) return kMissingFileFingerprint;
    }
    // Mix size and modification time (seconds and nanoseconds) so that any change of either
    // changes the value (a plain sum would let a one-byte growth hide a one-second step back).
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (uint64_t part :
         {static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
          static_cast<uint64_t>(st.st_mtim.tv_nsec)}) {
        h ^= part + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
    }
    return h == kMissingFileFingerprint ? h - 1 : h;
}

std::vector<uint64_t> ComputeFingerprints(const std::vector<std::string>& file_paths) {
    std::vector<uint64_t> out;
    out.reserve(file_paths.size());
    for (const std::string& path : file_paths) out.push_back(ComputeFingerprint(path));
    return out;
}

void BindBlob(std::vector<uint8_t>& blob, const Sha1Hash& info_hash) {
    blob.insert(blob.end(), info_hash.begin(), info_hash.end());
}

bool UnbindBlob(std::vector<uint8_t>& blob, const Sha1Hash& info_hash) {
    if (blob.size() < info_hash.size()) return false;
    const size_t body = blob.size() - info_hash.size();
    if (std::memcmp(blob.data() + body, info_hash.data(), info_hash.size()) != 0) return false;
    blob.resize(body);
    return true;
}

}  // namespace vlk
