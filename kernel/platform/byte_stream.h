#pragma once
// ByteStream: a growable in-memory byte buffer with one read/write position. Torrent files are
// loaded into one, bencode is decoded from and encoded into one, gzip data is unpacked into one,
// and HTTP bodies are collected in one.
//
// Invariants: 0 <= length <= capacity; reading never moves the position past length; every
// write sets length to the end of the bytes just written (anything after them is cut off).
// A stream that is empty and has not been written has position -1; every seek on an empty
// stream yields -1, and the first write takes -1 as 0.
//
// Capacity grows geometrically, so a long run of small writes (the bencode encoder) costs
// amortised constant time per byte. Sizes are signed 32-bit: a stream never holds 2 GiB or more.
//
// The scratch buffer (AcquireScratch/CommitScratch) lets a producer that knows its output size
// (inflate, deflate) write into plain memory and then make that memory the stream's content.

#include <cstdint>
#include <memory>
#include <string_view>

namespace vlk {

class ByteStream {
public:
    explicit ByteStream(int32_t initial_capacity = 0);
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    // A moved-from stream is empty, with no buffer.
    ByteStream(ByteStream&& other) noexcept;
    ByteStream& operator=(ByteStream&& other) noexcept;

    // Empties the stream (position -1, length 0). With release the buffer is freed; otherwise
    // the kept buffer is zero-filled.
    void Reset(bool release);

    // origin 0 = start, 1 = current position, 2 = end. The result is clamped to 0..length;
    // on an empty stream it is -1. Returns the new position.
    int32_t Seek(int64_t offset, int origin);

    // Copies up to n bytes from the position and advances. Returns the count, or -1 when the
    // stream is empty or the position is at the end.
    int32_t Read(void* dst, int32_t n);
    int32_t ReadByte(uint8_t* dst) { return Read(dst, 1); }
    // As Read, without advancing.
    int32_t Peek(void* dst, int32_t n) const;
    int32_t PeekByte(uint8_t* dst) const { return Peek(dst, 1); }

    // Writes n bytes at the position; length becomes position + n. Returns n, or -1 when the
    // stream would exceed its size limit or memory runs out.
    int32_t Write(const void* src, int32_t n);
    int32_t Write(std::string_view bytes);
    int32_t WriteByte(uint8_t b) { return Write(&b, 1); }

    // Frees any previous scratch buffer and returns a new one of n bytes (null when n < 0 or
    // memory runs out). The stream owns it until CommitScratch.
    uint8_t* AcquireScratch(int32_t n);
    // Seeks to the start and writes the first n scratch bytes (nothing when n <= 0), then frees
    // the scratch buffer. For n > 0 the stream then holds exactly those n bytes. Returns false
    // only when that write fails.
    bool CommitScratch(int32_t n);

    // Reads one token byte by byte: a byte in terminators ends it (consumed, not stored), a byte
    // outside allowed fails, any other byte is stored in out. Reading max bytes without a
    // terminator fails, as does running out of input. On success out is zero-terminated and
    // holds at most max - 1 bytes. A zero byte is neither allowed nor a terminator.
    bool ReadToken(std::string_view allowed, std::string_view terminators, char* out, int32_t max);

    // Removes n bytes from the front (shifting the rest down) or from the end, then seeks to
    // the start.
    void Discard(int32_t n, bool from_front);

    // Reallocates the buffer to exactly length bytes when it is larger.
    void Shrink();
    // Makes the buffer hold at least capacity bytes, growing it to exactly that (a writer that
    // knows its size avoids the geometric growth of Write). False when memory runs out.
    bool Reserve(int32_t capacity);

    const uint8_t* data() const { return data_.get(); }
    uint8_t* data() { return data_.get(); }
    int32_t length() const { return length_; }
    int32_t position() const { return position_; }
    int32_t capacity() const { return capacity_; }
    // Bytes between the position and the end (0 for an empty stream).
    int32_t remaining() const { return position_ < 0 ? length_ : length_ - position_; }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(data_.get()), static_cast<size_t>(length_)};
    }

private:
    // Makes room for at least needed bytes, keeping the content. False when out of memory.
    bool Grow(int64_t needed);
    // Moves the content into a buffer of exactly capacity bytes (at least length). False when
    // out of memory; the stream is then unchanged.
    bool Reallocate(int64_t capacity);

    std::unique_ptr<uint8_t[]> data_;
    int32_t capacity_ = 0;
    int32_t length_ = 0;
    int32_t position_ = -1;
    std::unique_ptr<uint8_t[]> scratch_;
    int32_t scratch_size_ = 0;
};

}  // namespace vlk
