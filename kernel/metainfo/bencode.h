#pragma once
// The bencode value model with a strict decoder and a canonical encoder.
//
// The decoder accepts only canonical bencode: string lengths and integers without leading
// zeros, no negative zero, dictionary keys strictly ascending (so no duplicates). Re-encoding a
// decoded value therefore reproduces the input bytes, which the info hash of a torrent relies on.
// Hostile input is bounded before memory is touched:
//   - strings must be shorter than kMaxBencodeStringLength and fit the remaining input;
//   - integers must fit signed 64-bit;
//   - lists and dictionaries nest at most kMaxBencodeDepth levels deep.
// A failed decode yields no value; whatever was decoded so far is destroyed.
//
// Ownership: a list owns its items, a dictionary its entries; lookups return borrowed pointers
// that stay valid while the container lives.
//
// Dictionary keys are whole byte strings: they compare as unsigned bytes over their full length,
// zero bytes included, and a key that is a prefix of another is the smaller. The empty key is
// the smallest of all and is a key like any other (v2 torrents use it in `file tree`, and their
// `piece layers` keys are binary hashes).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/platform/byte_stream.h"

namespace vlk {

inline constexpr int kMaxBencodeDepth = 128;
inline constexpr int32_t kMaxBencodeStringLength = 0x200000;  // 2 MiB, exclusive

enum class BencodeType : int32_t { kString = 1, kInteger = 2, kList = 3, kDictionary = 4 };

class BencodeValue {
public:
    virtual ~BencodeValue() = default;
    // Decodes this value at the stream's position; trailing bytes are left unread.
    bool Decode(ByteStream& stream) { return DecodeAt(stream, 0); }
    // Appends the canonical encoding at the stream's position.
    virtual bool Encode(ByteStream& stream) const = 0;

    BencodeType type() const { return type_; }

    // Decodes at a nesting depth (number of enclosing containers).
    virtual bool DecodeAt(ByteStream& stream, int depth) = 0;

protected:
    explicit BencodeValue(BencodeType type) : type_(type) {}
    BencodeValue(const BencodeValue&) = default;
    BencodeValue& operator=(const BencodeValue&) = default;

private:
    BencodeType type_;
};

using BencodePtr = std::unique_ptr<BencodeValue>;

class BencodeString final : public BencodeValue {
public:
    BencodeString() : BencodeValue(BencodeType::kString) {}
    explicit BencodeString(std::string_view bytes) : BencodeString() { Set(bytes); }

    bool DecodeAt(ByteStream& stream, int depth) override;
    bool Encode(ByteStream& stream) const override;

    // The bytes; may contain zero bytes. c_str() adds a terminating zero.
    std::string_view bytes() const { return bytes_; }
    const char* c_str() const { return bytes_.c_str(); }
    int32_t length() const { return static_cast<int32_t>(bytes_.size()); }
    void Set(std::string_view bytes) { bytes_.assign(bytes); }
    // Stores text converted from the system code page into code_page (0 or an invalid code page
    // stores it unchanged).
    void SetText(std::string_view text, int code_page);

private:
    std::string bytes_;
};

class BencodeInteger final : public BencodeValue {
public:
    BencodeInteger() : BencodeValue(BencodeType::kInteger) {}
    explicit BencodeInteger(int64_t value) : BencodeInteger() { value_ = value; }

    bool DecodeAt(ByteStream& stream, int depth) override;
    bool Encode(ByteStream& stream) const override;

    int64_t value() const { return value_; }
    void set_value(int64_t value) { value_ = value; }

private:
    int64_t value_ = 0;
};

class BencodeList final : public BencodeValue {
public:
    BencodeList() : BencodeValue(BencodeType::kList) {}

    bool DecodeAt(ByteStream& stream, int depth) override;
    bool Encode(ByteStream& stream) const override;

    int32_t count() const { return static_cast<int32_t>(items_.size()); }
    // Nothing for an index out of range.
    BencodeValue* GetAt(int32_t i) const;
    // Replaces the item at i; false (value dropped) for an index out of range.
    bool SetAt(int32_t i, BencodePtr value);
    void Append(BencodePtr value) { items_.push_back(std::move(value)); }

private:
    std::vector<BencodePtr> items_;
};

class BencodeDictionary final : public BencodeValue {
public:
    struct Entry {
        std::string key;
        BencodePtr value;
    };

    BencodeDictionary() : BencodeValue(BencodeType::kDictionary) {}

    bool DecodeAt(ByteStream& stream, int depth) override;
    bool Encode(ByteStream& stream) const override;

    BencodeValue* Get(std::string_view key) const;
    bool HasString(std::string_view key) const { return GetString(key) != nullptr; }
    bool HasInteger(std::string_view key) const { return GetInteger(key) != nullptr; }
    bool HasDictionary(std::string_view key) const { return GetDictionary(key) != nullptr; }
    // Typed lookups: nothing when the key is missing or holds another kind.
    BencodeString* GetString(std::string_view key) const;
    BencodeInteger* GetInteger(std::string_view key) const;
    BencodeList* GetList(std::string_view key) const;
    BencodeDictionary* GetDictionary(std::string_view key) const;

    // Takes ownership of value. An existing key has its entry replaced in place; a new key is
    // inserted in order.
    void Set(std::string_view key, BencodePtr value);

    int32_t count() const { return static_cast<int32_t>(entries_.size()); }
    // The entries in ascending key order.
    const std::vector<Entry>& entries() const { return entries_; }

private:
    // Position of key, or -1. Small dictionaries use binary search over the sorted entries;
    // larger ones build a hash index on first lookup.
    int32_t Find(std::string_view key) const;

    std::vector<Entry> entries_;
    mutable std::unordered_map<std::string_view, int32_t> index_;
    mutable bool index_valid_ = false;
};

// Compares dictionary keys as whole byte strings (<0, 0, >0).
int CompareBencodeKeys(std::string_view a, std::string_view b);

// Constructs the value announced by the next byte ('0'-'9', 'i', 'l', 'd') and decodes it.
// Nothing for any other byte or a failed decode.
BencodePtr DecodeValue(ByteStream& stream, int depth = 0);
// Decodes the whole stream from its start; nothing when the stream is empty, the decode fails
// or bytes follow the value.
BencodePtr DecodeBuffer(ByteStream& stream);

// Convenience for callers and tests: decodes bytes as a whole buffer / encodes into bytes.
BencodePtr DecodeBytes(std::string_view bytes);
std::string EncodeToString(const BencodeValue& value);

}  // namespace vlk
