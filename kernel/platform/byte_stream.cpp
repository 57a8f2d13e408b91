/*
 * Keeps a byte buffer with a single cursor that reads, writes and token parsing all move. Writes
 * go through Grow and Reallocate, which swap in a larger buffer only once its allocation has
 * succeeded, so a failed write leaves the content intact. A second, scratch buffer can be filled
 * directly and then handed over as the content: AcquireScratch must come before CommitScratch.
 * Allocation failures surface as return values, not exceptions.
 */
#include "kernel/platform/byte_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace vlk {

namespace {

constexpr int64_t kMaxStreamSize = std::numeric_limits<int32_t>::max();
constexpr int64_t kMinGrowth = 64;

// The bytes are left uninitialised, so callers must zero or overwrite them before they are read.
std::unique_ptr<uint8_t[]> Allocate(int64_t n) {
    try {
        return std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

ByteStream::ByteStream(int32_t initial_capacity) {
    if (initial_capacity > 0) {
        data_ = Allocate(initial_capacity);
        if (data_) {
            capacity_ = initial_capacity;
            std::memset(data_.get(), 0, static_cast<size_t>(capacity_));
        }
    }
}

ByteStream::ByteStream(ByteStream&& other) noexcept {
    *this = std::move(other);
}

// Moving a unique_ptr nulls the source, but the integers must be reset by hand, or the source
// would claim a length with no buffer behind it.
ByteStream& ByteStream::operator=(ByteStream&& other) noexcept {
    if (this != &other) {
        data_ = std::move(other.data_);
        capacity_ = std::exchange(other.capacity_, 0);
        length_ = std::exchange(other.length_, 0);
        position_ = std::exchange(other.position_, -1);
        scratch_ = std::move(other.scratch_);
        scratch_size_ = std::exchange(other.scratch_size_, 0);
    }
    return *this;
}

void ByteStream::Reset(bool release) {
    position_ = -1;
    length_ = 0;
    if (release) {
        data_.reset();
        capacity_ = 0;
    } else if (capacity_ > 0) {
        std::memset(data_.get(), 0, static_cast<size_t>(capacity_));
    }
}

int32_t ByteStream::Seek(int64_t offset, int origin) {
    if (length_ <= 0) {
        position_ = -1;
        return position_;
    }
    int64_t base = 0;
    if (origin == 1) base = std::max<int32_t>(position_, 0);
    if (origin == 2) base = length_;
    int64_t target = base;
    // Saturating add: a hostile offset must not overflow.
    if (offset > 0 && target > kMaxStreamSize - std::min<int64_t>(offset, kMaxStreamSize)) {
        target = kMaxStreamSize;
    } else if (offset < 0 && offset < -kMaxStreamSize) {
        target = 0;
    } else {
        target += offset;
    }
    position_ = static_cast<int32_t>(std::clamp<int64_t>(target, 0, length_));
    return position_;
}

int32_t ByteStream::Peek(void* dst, int32_t n) const {
    // Position -1 reads from byte 0. A count of zero or less returns 0 while data remains, which
    // differs from -1 at the end.
    const int32_t pos = std::max<int32_t>(position_, 0);
    if (length_ <= 0 || pos >= length_) return -1;
    const int32_t count = std::clamp<int32_t>(n, 0, length_ - pos);
    if (count > 0) std::memcpy(dst, data_.get() + pos, static_cast<size_t>(count));
    return count;
}

int32_t ByteStream::Read(void* dst, int32_t n) {
    const int32_t count = Peek(dst, n);
    if (count >= 0) position_ = std::max<int32_t>(position_, 0) + count;
    return count;
}

// From an empty buffer, a 10-byte write allocates 64; one more byte past a full 64 allocates 128;
// a need of 200 allocates exactly 200. Doubling is done in 64 bits so it cannot overflow before
// the cap.
bool ByteStream::Grow(int64_t needed) {
    if (needed <= capacity_) return true;
    if (needed > kMaxStreamSize) return false;
    int64_t new_capacity = std::max<int64_t>({needed, int64_t{capacity_} * 2, kMinGrowth});
    return Reallocate(std::min(new_capacity, kMaxStreamSize));
}

bool ByteStream::Reallocate(int64_t capacity) {
    auto fresh = Allocate(capacity);
    if (!fresh) return false;
    if (length_ > 0) std::memcpy(fresh.get(), data_.get(), static_cast<size_t>(length_));
    data_ = std::move(fresh);
    capacity_ = static_cast<int32_t>(capacity);
    return true;
}

int32_t ByteStream::Write(const void* src, int32_t n) {
    if (n < 0) return -1;
    if (position_ < 0) position_ = 0;
    const int64_t end = int64_t{position_} + n;
    if (!Grow(end)) return -1;
    if (n > 0) std::memcpy(data_.get() + position_, src, static_cast<size_t>(n));
    // Length follows the end of this write even when it moves backwards: 3 bytes written at
    // position 2 of a 10-byte stream leave length 5.
    length_ = static_cast<int32_t>(end);
    position_ = length_;
    return n;
}

int32_t ByteStream::Write(std::string_view bytes) {
    if (bytes.size() > static_cast<size_t>(kMaxStreamSize)) return -1;
    return Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

uint8_t* ByteStream::AcquireScratch(int32_t n) {
    scratch_.reset();
    scratch_size_ = 0;
    if (n < 0) return nullptr;
    // A request for 0 bytes still allocates one, so null is left to mean failure.
    scratch_ = Allocate(std::max<int32_t>(n, 1));
    if (!scratch_) return nullptr;
    scratch_size_ = n;
    return scratch_.get();
}

bool ByteStream::CommitScratch(int32_t n) {
    // Rewinding comes first, so with n <= 0 or a failed commit the old content stays, with the
    // cursor at its start.
    Seek(0, 0);
    bool ok = true;
    if (n > 0) {
        if (!scratch_ || n > scratch_size_) {
            ok = false;
        } else {
            // The scratch memory becomes the stream's buffer: the same result as writing its
            // first n bytes at the start, without the copy.
            data_ = std::move(scratch_);
            // Capacity is the full scratch size, not n: acquiring 100 bytes and committing 40
            // gives capacity 100 and length 40.
            capacity_ = scratch_size_;
            length_ = n;
            position_ = n;
        }
    }
    scratch_.reset();
    scratch_size_ = 0;
    return ok;
}

namespace {

bool Contains(std::string_view set, uint8_t b) {
    for (const char c : set) {
        if (static_cast<uint8_t>(c) == b) return true;
    }
    return false;
}

}  // namespace

bool ByteStream::ReadToken(std::string_view allowed, std::string_view terminators, char* out,
                           int32_t max) {
    if (length_ <= 0) return false;
    if (position_ < 0) position_ = 0;
    int32_t stored = 0;
    // The terminator counts towards max, so max 4 allows three stored characters plus the
    // terminator, whose slot takes the zero.
    for (int32_t read = 0; read < max; ++read) {
        if (position_ >= length_) return false;
        // The cursor advances before the byte is judged, so a failed token leaves the position
        // after the rejected byte. Callers wanting to retry must seek back.
        const uint8_t b = data_[static_cast<size_t>(position_++)];
        if (b == 0) return false;
        if (Contains(terminators, b)) {
            out[stored] = '\0';
            return true;
        }
        if (!Contains(allowed, b)) return false;
        out[stored++] = static_cast<char>(b);
    }
    return false;
}

void ByteStream::Discard(int32_t n, bool from_front) {
    const int32_t count = std::clamp<int32_t>(n, 0, length_);
    // The ranges can overlap, hence memmove. Removing everything needs no shift, and the final
    // seek then sets the position to -1.
    if (from_front && count > 0 && count < length_) {
        std::memmove(data_.get(), data_.get() + count, static_cast<size_t>(length_ - count));
    }
    length_ -= count;
    Seek(0, 0);
}

void ByteStream::Shrink() {
    if (capacity_ <= length_) return;
    if (length_ == 0) {
        data_.reset();
        capacity_ = 0;
        return;
    }
    // The result can be ignored: if the smaller allocation fails, the larger buffer stays in use
    // with its content.
    Reallocate(length_);
}

// Reallocate runs only for a capacity above the current one, which is at least length, so the
// content always fits in the new buffer.
bool ByteStream::Reserve(int32_t capacity) {
    return capacity <= capacity_ || Reallocate(capacity);
}

}  // namespace vlk
