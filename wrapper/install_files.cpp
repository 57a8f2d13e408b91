/*
 * Writes byte images to disk and judges whether a file already there is the same image. An
 * ImageDigest, size plus SHA-1, supplies both the versioned file name and the values InspectFile
 * compares with. Folder and file pass the same owner and mode check. Both writers fill a temporary
 * file first and differ only in the last step: link() refuses an existing name, rename() replaces
 * it. Writers return 0 or an errno; the checks return the end of a sentence for the user, empty
 * when there is no objection.
 */
#include "wrapper/install_files.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/net/sha1.h"
#include "kernel/platform/error_text.h"
#include "kernel/platform/file_handle.h"
#include "kernel/platform/file_util.h"
#include "kernel/platform/install_folder.h"

namespace pellago {

namespace {

// Writes all of bytes to fd; 0 or the errno of the failed write.
int WriteAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write() may take fewer bytes than asked: if 60 of 100 go out, the next round sends the
        // remaining 40.
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return 0;
}

// Writes bytes into a new temporary file beside path and hands its name to place, which puts
// it where it belongs; the temporary name is gone afterwards. 0 or the errno of what failed.
template <class Place>
int WriteBeside(const std::string& path, std::span<const uint8_t> bytes, Place place) {
    // Beside path means on the same file system, which link() and rename() need. mkostemp()
    // replaces the X's in this string, so it then holds the real name.
    std::string temporary = path + ".XXXXXX";
    vlk::FileHandle file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.IsOpen()) return errno;
    int error = WriteAll(file.Get(), bytes);
    // mkostemp() creates the file with mode 0600; fchmod() sets 0644 whatever the umask, which
    // also passes the group and others check in UntrustedReason.
    if (error == 0 && ::fchmod(file.Get(), 0644) != 0) error = errno;
    // The bytes reach the disk before the final name exists, so a crash should not leave that name
    // on a half-written file.
    if (error == 0 && ::fsync(file.Get()) != 0) error = errno;
    if (error == 0 && ::close(file.Release()) != 0) error = errno;
    if (error == 0) error = place(temporary);
    ::unlink(temporary.c_str());  // after link(): the second name; after rename(): nothing
    return error;
}

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::string InstallFolder() {
    return vlk::InstallFolder();
}

std::string UntrustedReason(const struct stat& attributes) {
    const uid_t user = ::geteuid();
    if (attributes.st_uid != user) {
        return "is owned by uid " + std::to_string(attributes.st_uid) + ", not by this user (uid " +
               std::to_string(user) + ")";
    }
    // One write bit is enough: 0775 is refused for its group bit, 0755 passes.
    if ((attributes.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "can be written by group or others (mode " + Octal(attributes.st_mode) + ")";
    return {};
}

std::string PrepareFolder(const std::string& folder) {
    // A failure here is not final: stat() decides, and made only explains why the folder is
    // absent.
    const int made = vlk::MakeDirectories(folder);
    struct stat attributes {};
    if (::stat(folder.c_str(), &attributes) != 0) {
        return "cannot create the install folder " + folder + ": " +
               vlk::ErrorText(made != 0 ? made : errno);
    }
    if (!S_ISDIR(attributes.st_mode)) return "the install folder " + folder + " is not a folder";
    if (const std::string reason = UntrustedReason(attributes); !reason.empty())
        return "refusing to load the kernel from " + folder + ": the folder " + reason;
    return {};
}

ImageDigest DigestOf(std::span<const uint8_t> bytes) {
    ImageDigest digest;
    digest.size = bytes.size();
    digest.sha1 = vlk::Sha1Of(bytes.data(), bytes.size());
    return digest;
}

std::string VersionedKernelName(const ImageDigest& image) {
    // Six of the 20 SHA-1 bytes give 12 hex digits, so different builds normally get different
    // names and can lie side by side.
    std::string name = "PellagoUtil-";
    for (size_t i = 0; i < 6; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", image.sha1[i]);
        name += hex;
    }
    return name + ".so";
}

FileInspection InspectFile(const std::string& path, const ImageDigest& image) {
    // O_NONBLOCK: a FIFO put there opens at once and is then refused as not a regular file.
    vlk::FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.IsOpen()) {
        if (errno == ENOENT) return {FileMatch::kMissing, "is missing"};
        // O_NOFOLLOW makes open() fail with ELOOP when the last part of path is a link.
        if (errno == ELOOP) return {FileMatch::kDifferent, "is a symbolic link"};
        return {FileMatch::kDifferent, "cannot be read: " + vlk::ErrorText(errno)};
    }
    struct stat attributes {};
    // Asks the open descriptor, not the path, so the attributes belong to the file whose bytes are
    // read below even if the name is replaced meanwhile.
    if (::fstat(file.Get(), &attributes) != 0)
        return {FileMatch::kDifferent, "cannot be read: " + vlk::ErrorText(errno)};
    if (!S_ISREG(attributes.st_mode)) return {FileMatch::kDifferent, "is not a regular file"};
    if (const std::string reason = UntrustedReason(attributes); !reason.empty())
        return {FileMatch::kDifferent, reason};
    const uint64_t size = static_cast<uint64_t>(attributes.st_size);
    if (size != image.size) {
        return {FileMatch::kDifferent, "is " + std::to_string(size) + " bytes, not the " +
                                           std::to_string(image.size) +
                                           " bytes of the kernel this library carries"};
    }
    vlk::Sha1 sha1;
    uint64_t total = 0;
    uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {FileMatch::kDifferent, "cannot be read: " + vlk::ErrorText(errno)};
        if (got == 0) break;
        sha1.Update(buffer, static_cast<size_t>(got));
        total += static_cast<uint64_t>(got);
    }
    sha1.Final();
    // total is compared as well because the file can grow or shrink after fstat().
    if (total != image.size || sha1.digest() != image.sha1)
        return {FileMatch::kDifferent, "is another build than the kernel this library carries"};
    return {FileMatch::kSame, {}};
}

std::string ElfProblem(std::span<const uint8_t> bytes) {
    const uint64_t size = bytes.size();
    Elf64_Ehdr header;
    if (size < sizeof header) return "is shorter than an ELF header";
    // Copied out because the span promises no alignment for the header type.
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return "is not an ELF file";
    if (header.e_ident[EI_CLASS] != ELFCLASS64) return "is not a 64-bit ELF file";
    if (header.e_type != ET_DYN) return "is not a shared library";
    // Each table must lie inside the file: a cut file would be mapped past its end.
    const auto inside = [size](uint64_t offset, uint64_t count, uint64_t entry) {
        // Dividing avoids an overflow of count * entry, and testing offset first keeps the
        // subtraction from wrapping. With size 1000, offset 64 and entry 56, 936 / 56 gives room
        // for 16 entries, not 17.
        return offset <= size && (entry == 0 || count <= (size - offset) / entry);
    };
    // The exact entry size matters because the loop below steps by sizeof segment.
    if (header.e_phentsize != sizeof(Elf64_Phdr) ||
        !inside(header.e_phoff, header.e_phnum, header.e_phentsize))
        return "has its program headers outside the file (cut short?)";
    if (header.e_shnum != 0 && !inside(header.e_shoff, header.e_shnum, header.e_shentsize))
        return "has its section headers outside the file (cut short?)";
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        // The segment counts as one entry of p_filesz bytes; one with no file bytes needs only an
        // offset within the file.
        if (segment.p_type == PT_LOAD && !inside(segment.p_offset, 1, segment.p_filesz))
            return "has a segment that ends beyond the file (cut short?)";
    }
    return {};
}

int WriteNewFile(const std::string& path, std::span<const uint8_t> bytes) {
    struct stat existing {};
    // Spares the writing when the name is taken; lstat() also counts a dangling link as taken. A
    // file that appears later is still caught by link().
    if (::lstat(path.c_str(), &existing) == 0) return EEXIST;
    // link() never replaces: of two processes writing at once, the first one's file stays.
    return WriteBeside(path, bytes, [&](const std::string& temporary) {
        return ::link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
    });
}

int ReplaceFile(const std::string& path, std::span<const uint8_t> bytes) {
    // rename() swaps the name in one step: whoever opens path gets the old file or the new one,
    // whole.
    return WriteBeside(path, bytes, [&](const std::string& temporary) {
        return ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
    });
}

}  // namespace pellago
