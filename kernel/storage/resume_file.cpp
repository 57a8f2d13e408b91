/*
 * Packs fingerprints and a state blob into one checksummed image and back, and derives the
 * fingerprints that reveal changed data files. Writing builds the whole image in memory before
 * handing it to the atomic writer; reading loads the file under a size limit and passes it to the
 * decoder, which fills its outputs only after the last check has passed. The binding helpers touch
 * nothing but the blob, so a blob has to be bound before encoding for the digest to cover the info
 * hash.
 */
#include "kernel/storage/resume_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kernel/platform/byte_order.h"
#include "kernel/platform/file_util.h"

namespace vlk {

std::vector<uint8_t> EncodeResumeFile(const std::vector<uint64_t>& fingerprints,
                                      const std::vector<uint8_t>& blob) {
    // The first 20 bytes stay zero until the digest, which covers everything behind them, is
    // computed last. Two fingerprints and a 100-byte blob give 32 + 2 * 8 + 100 = 148 bytes.
    std::vector<uint8_t> image(20, 0);
    image.reserve(kResumeHeaderSize + fingerprints.size() * 8 + blob.size());
    AppendLittleEndian32(image, kResumeMagic);
    AppendLittleEndian32(image, static_cast<uint32_t>(fingerprints.size()));
    AppendLittleEndian32(image, static_cast<uint32_t>(blob.size()));
    for (uint64_t value : fingerprints) AppendLittleEndian64(image, value);
    image.insert(image.end(), blob.begin(), blob.end());
    Sha1Digest(image.data() + 20, image.size() - 20, image.data());
    return image;
}

bool DecodeResumeFile(const uint8_t* data, size_t size, std::vector<uint64_t>& fingerprints_out,
                      std::vector<uint8_t>& blob_out) {
    fingerprints_out.clear();
    blob_out.clear();
    if (data == nullptr || size < kResumeHeaderSize) return false;
    if (ReadLittleEndian32(data + 20) != kResumeMagic) return false;
    const uint64_t n = ReadLittleEndian32(data + 24);
    const uint64_t m = ReadLittleEndian32(data + 28);
    // Both counts were widened to 64 bits, so this sum cannot wrap. It is compared with the real
    // size before anything is reserved or copied, so a damaged count cannot lead past the buffer.
    if (kResumeHeaderSize + 8 * n + m != size) return false;
    uint8_t digest[20];
    Sha1Digest(data + 20, size - 20, digest);
    if (std::memcmp(digest, data, 20) != 0) return false;
    fingerprints_out.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i)
        fingerprints_out.push_back(ReadLittleEndian64(data + 32 + 8 * i));
    const uint8_t* blob = data + kResumeHeaderSize + 8 * n;
    blob_out.assign(blob, blob + m);
    return true;
}

bool ReadResumeFile(const std::string& path, std::vector<uint64_t>& fingerprints_out,
                    std::vector<uint8_t>& blob_out) {
    // Cleared here too, since the early returns below do not reach the decoder.
    fingerprints_out.clear();
    blob_out.clear();
    if (path.empty()) return false;
    const FileReadResult file = ReadWholeFile(path, kMaxResumeFileSize);
    if (file.error != 0 || file.too_large) return false;
    return DecodeResumeFile(reinterpret_cast<const uint8_t*>(file.bytes.data()), file.bytes.size(),
                            fingerprints_out, blob_out);
}

FileWriteResult WriteResumeFile(const std::string& path, const std::vector<uint64_t>& fingerprints,
                                const std::vector<uint8_t>& blob) {
    // The header holds both counts in 32 bits.
    if (fingerprints.size() > UINT32_MAX || blob.size() > UINT32_MAX) {
        return FileWriteResult{EFBIG, "write"};
    }
    const std::vector<uint8_t> image = EncodeResumeFile(fingerprints, blob);
    return WriteFileAtomically(path, image.data(), image.size());
}

uint64_t ComputeFingerprint(const std::string& path) {
    std::string base = path;
    const size_t ext = std::strlen(kTempExtension);
    // Both names of a file lead to one base: "a.bin" and "a.bin.qln!" give the same fingerprint,
    // and the name without the extension wins when both exist.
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
    // All ones is reserved for a missing file, so an existing file that mixes to it gets the value
    // just below.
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
    // Keeps the subtraction below from wrapping. A blob of exactly the hash's size can pass and
    // leaves an empty body; on a refusal the blob stays unchanged.
    if (blob.size() < info_hash.size()) return false;
    const size_t body = blob.size() - info_hash.size();
    if (std::memcmp(blob.data() + body, info_hash.data(), info_hash.size()) != 0) return false;
    blob.resize(body);
    return true;
}

}  // namespace vlk
