#pragma once
// The resume file: written when a download closes, read when it opens again, so that the
// storage state is restored without reading any data as long as the files are unchanged.
//
// Layout (little-endian throughout):
//
//   offset  size    field
//   0       20      SHA-1 of every byte from offset 20 to the end of the file
//   20      4       magic 0x01000287 (bytes 87 02 00 01)
//   24      4       N, number of file fingerprints
//   28      4       M, length of the state blob
//   32      8 * N   fingerprints, one unsigned 64-bit value per destination file, torrent order
//   32+8N   M       state blob
//
// A file is valid only when it is longer than 27 bytes, the magic matches, its length is exactly
// 32 + 8N + M and the digest matches. Files larger than kMaxResumeFileSize are not read.
//
// State blob (made by PieceStore::SaveState, then bound to its torrent):
//
//   0       4       A, length of the slot-map section (4 * piece count)
//   4       4       B, length of the file section (8 * file count)
//   8       4       C, length of the piece-state section
//   12      A+B+C   the three sections
//   12+A+B+C 20     info hash of the torrent the state belongs to
//
// Binding: the resume file on its own does not say which torrent it describes, so a stale or
// foreign file whose fingerprints happened to match would restore a wrong state. BindBlob
// appends the torrent's info hash to the blob (inside M, covered by the digest) and UnbindBlob
// refuses a blob that does not end with the expected hash; a refused blob leads to a full check.
//
// Fingerprint of a destination file: taken from the path without a trailing ".qln!" when that
// exists, else from the path with ".qln!", else all 64 bits set. It mixes the file's size and
// its modification time to the nanosecond, so a changed size or a touched file (even within the
// same second) gives another value. Fingerprints are only compared with fingerprints computed
// here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/net/sha1.h"
#include "kernel/platform/file_io.h"

namespace vlk {

constexpr uint32_t kResumeMagic = 0x1000287;
constexpr uint64_t kResumeHeaderSize = 32;
// Largest resume file read back (a torrent of a million pieces needs about 20 MiB).
constexpr uint64_t kMaxResumeFileSize = uint64_t{256} << 20;
// Fingerprint of a file that exists under neither name.
constexpr uint64_t kMissingFileFingerprint = ~uint64_t{0};
// Temporary extension of files still being downloaded.
inline constexpr const char kTempExtension[] = ".qln!";

// Reads and validates the resume file; false when it is missing, unreadable or invalid (the
// outputs are then empty).
bool ReadResumeFile(const std::string& path, std::vector<uint64_t>& fingerprints_out,
                    std::vector<uint8_t>& blob_out);

// Writes the layout above in place of the file at path, in one step (WriteFileAtomically): a
// failed write, or a process killed while writing, leaves the previous resume file as it was,
// never a partly written one. The result names the errno and the step that failed.
FileWriteResult WriteResumeFile(const std::string& path, const std::vector<uint64_t>& fingerprints,
                                const std::vector<uint8_t>& blob);

// The whole file image for the given contents (what WriteResumeFile writes).
std::vector<uint8_t> EncodeResumeFile(const std::vector<uint64_t>& fingerprints,
                                      const std::vector<uint8_t>& blob);
// Validates a file image and splits it; false when invalid.
bool DecodeResumeFile(const uint8_t* data, size_t size, std::vector<uint64_t>& fingerprints_out,
                      std::vector<uint8_t>& blob_out);

uint64_t ComputeFingerprint(const std::string& path);
std::vector<uint64_t> ComputeFingerprints(const std::vector<std::string>& file_paths);

// Appends the info hash to a state blob.
void BindBlob(std::vector<uint8_t>& blob, const Sha1Hash& info_hash);
// Removes the info hash from a bound blob; false when the blob is too short or ends with
// another hash.
bool UnbindBlob(std::vector<uint8_t>& blob, const Sha1Hash& info_hash);

}  // namespace vlk
