/*
 * Parses bencoded bytes into a tree of values and writes such a tree back. DecodeValue picks the
 * value type from the next byte and calls its DecodeAt; lists and dictionaries call DecodeValue
 * again for their members, one level deeper. Parsing is strict: numbers with needless zeros, keys
 * out of order and bytes after the root value fail the decode, and a failure anywhere below
 * discards the whole tree. Dictionaries keep their entries sorted by key, which lookup, insertion
 * and encoding all rely on.
 */
#include "kernel/metainfo/bencode.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "kernel/platform/code_page.h"

namespace vlk {

namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSignedDigits = "-0123456789";
constexpr int32_t kTokenMax = 32;  // at most 31 characters before the terminator
// Dictionaries with at least this many entries are searched through index_, smaller ones by binary
// search.
constexpr int32_t kIndexThreshold = 16;

bool ExpectByte(ByteStream& stream, uint8_t expected) {
    uint8_t b = 0;
    return stream.ReadByte(&b) == 1 && b == expected;
}

// False at the end of the input as well, so a container that lacks its closing 'e' enters its loop
// once more and fails on the missing member.
bool PeekIs(const ByteStream& stream, uint8_t expected) {
    uint8_t b = 0;
    return stream.PeekByte(&b) == 1 && b == expected;
}

// Reads "<length>:<bytes>" into out.
bool DecodeStringBytes(ByteStream& stream, std::string& out) {
    out.clear();
    char token[kTokenMax];
    if (!stream.ReadToken(kDigits, ":", token, kTokenMax)) return false;
    const size_t digits = std::strlen(token);
    if (digits == 0) return false;
    // A length has one spelling only: "0:" is the empty string, while "03:abc" is refused.
    if (digits >= 2 && token[0] == '0') return false;
    int64_t length = 0;
    // The token may hold up to 31 digits, more than int64_t can take; from_chars reports that as
    // an error instead of wrapping.
    const auto [end, ec] = std::from_chars(token, token + digits, length);
    if (ec != std::errc() || end != token + digits) return false;
    if (length >= kMaxBencodeStringLength) return false;
    // A length beyond the remaining input fails before anything is allocated.
    if (length > stream.remaining()) return false;
    out.resize(static_cast<size_t>(length));
    if (length > 0 && stream.Read(out.data(), static_cast<int32_t>(length)) != length) {
        out.clear();
        return false;
    }
    return true;
}

bool EncodeStringBytes(ByteStream& stream, std::string_view bytes) {
    // Room for the 20 digits of the largest 64-bit size, the colon and the terminating zero.
    char head[24];
    const int n = std::snprintf(head, sizeof(head), "%zu:", bytes.size());
    if (stream.Write(head, n) != n) return false;
    return bytes.empty() || stream.Write(bytes) == static_cast<int32_t>(bytes.size());
}

template <typename T>
T* As(BencodeValue* value, BencodeType type) {
    // The type test is what makes the static_cast valid. A missing key and a value of another type
    // both come out as null, so callers of the typed getters cannot tell them apart.
    return value != nullptr && value->type() == type ? static_cast<T*>(value) : nullptr;
}

}  // namespace

// Orders by unsigned bytes, and a key that is a prefix of another comes first: "ab" and "abc"
// agree in 2 bytes, then the shorter size gives -1. With no common bytes memcmp is skipped, as an
// empty view may hold a null pointer.
int CompareBencodeKeys(std::string_view a, std::string_view b) {
    const size_t common = std::min(a.size(), b.size());
    const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// ---- string ----

bool BencodeString::DecodeAt(ByteStream& stream, int /*depth*/) {
    return DecodeStringBytes(stream, bytes_);
}

bool BencodeString::Encode(ByteStream& stream) const {
    return EncodeStringBytes(stream, bytes_);
}

void BencodeString::SetText(std::string_view text, int code_page) {
    if (code_page != 0) {
        // When the conversion yields nothing, the text is stored unchanged below, so the call
        // always sets a value.
        if (auto converted = ConvertCodePage(text, kAnsiCodePage, code_page)) {
            bytes_ = std::move(*converted);
            return;
        }
    }
    bytes_.assign(text);
}

// ---- integer ----

bool BencodeInteger::DecodeAt(ByteStream& stream, int /*depth*/) {
    if (!ExpectByte(stream, 'i')) return false;
    char token[kTokenMax];
    if (!stream.ReadToken(kSignedDigits, "e", token, kTokenMax)) return false;
    const size_t size = std::strlen(token);
    if (size == 0) return false;
    // The size is at least 1 here, so token + 1 points at worst to the terminating zero.
    if (std::strchr(token + 1, '-') != nullptr) return false;  // '-' only first
    const size_t first_digit = token[0] == '-' ? 1 : 0;
    if (first_digit >= size) return false;                     // "-" alone
    // For "-0" first_digit is 1 and token[1] is '0', so it is refused; a plain "0" has size 1 and
    // passes.
    if (size >= 2 && token[first_digit] == '0') return false;  // 03, -0, -03
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(token, token + size, value);
    if (ec != std::errc() || end != token + size) return false;  // outside signed 64-bit
    // Assigned only after every check, so a failed decode leaves the earlier value in place.
    value_ = value;
    return true;
}

bool BencodeInteger::Encode(ByteStream& stream) const {
    char text[32];
    const int n = std::snprintf(text, sizeof(text), "i%llde", static_cast<long long>(value_));
    return stream.Write(text, n) == n;
}

// ---- list ----

BencodeValue* BencodeList::GetAt(int32_t i) const {
    if (i < 0 || i >= count()) return nullptr;
    return items_[static_cast<size_t>(i)].get();
}

bool BencodeList::SetAt(int32_t i, BencodePtr value) {
    if (i < 0 || i >= count()) return false;
    items_[static_cast<size_t>(i)] = std::move(value);
    return true;
}

bool BencodeList::DecodeAt(ByteStream& stream, int depth) {
    items_.clear();
    // The root has depth 0 and each nesting adds 1, which bounds the recursion on hostile or
    // damaged input. Strings and integers ignore the depth, so the deepest permitted list can
    // still hold them.
    if (depth >= kMaxBencodeDepth) return false;
    if (!ExpectByte(stream, 'l')) return false;
    while (!PeekIs(stream, 'e')) {
        BencodePtr item = DecodeValue(stream, depth + 1);
        if (!item) {
            items_.clear();
            return false;
        }
        items_.push_back(std::move(item));
    }
    return ExpectByte(stream, 'e');
}

bool BencodeList::Encode(ByteStream& stream) const {
    bool ok = stream.WriteByte('l') == 1;
    // Encode stands left of && so that the remaining items are still written after one fails; the
    // failure is kept in ok.
    for (const auto& item : items_) ok = item->Encode(stream) && ok;
    return stream.WriteByte('e') == 1 && ok;
}

// ---- dictionary ----

int32_t BencodeDictionary::Find(std::string_view key) const {
    if (count() >= kIndexThreshold) {
        // The index is built by the first lookup that needs it and reused until Set or DecodeAt
        // drops it.
        if (!index_valid_) {
            index_.clear();
            index_.reserve(entries_.size());
            for (size_t i = 0; i < entries_.size(); ++i) {
                index_.emplace(entries_[i].key, static_cast<int32_t>(i));
            }
            index_valid_ = true;
        }
        const auto it = index_.find(key);
        return it == index_.end() ? -1 : it->second;
    }
    // Finds the first entry not below key, which is either the match or the place where the key
    // would stand.
    const auto it = std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [](const Entry& e, std::string_view k) { return CompareBencodeKeys(e.key, k) < 0; });
    if (it == entries_.end() || CompareBencodeKeys(it->key, key) != 0) return -1;
    return static_cast<int32_t>(it - entries_.begin());
}

BencodeValue* BencodeDictionary::Get(std::string_view key) const {
    const int32_t i = Find(key);
    return i < 0 ? nullptr : entries_[static_cast<size_t>(i)].value.get();
}

BencodeString* BencodeDictionary::GetString(std::string_view key) const {
    return As<BencodeString>(Get(key), BencodeType::kString);
}
BencodeInteger* BencodeDictionary::GetInteger(std::string_view key) const {
    return As<BencodeInteger>(Get(key), BencodeType::kInteger);
}
BencodeList* BencodeDictionary::GetList(std::string_view key) const {
    return As<BencodeList>(Get(key), BencodeType::kList);
}
BencodeDictionary* BencodeDictionary::GetDictionary(std::string_view key) const {
    return As<BencodeDictionary>(Get(key), BencodeType::kDictionary);
}

void BencodeDictionary::Set(std::string_view key, BencodePtr value) {
    // An insertion shifts the positions the index holds: a new entry at 3 moves the old 3 to 4. It
    // is dropped even when only a value is replaced.
    index_valid_ = false;
    index_.clear();
    const auto it = std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [](const Entry& e, std::string_view k) { return CompareBencodeKeys(e.key, k) < 0; });
    // An existing key gets the new value in its place, so a key never appears twice.
    if (it != entries_.end() && CompareBencodeKeys(it->key, key) == 0) {
        it->key.assign(key);
        it->value = std::move(value);
        return;
    }
    entries_.insert(it, Entry{std::string(key), std::move(value)});
}

bool BencodeDictionary::DecodeAt(ByteStream& stream, int depth) {
    entries_.clear();
    index_.clear();
    index_valid_ = false;
    if (depth >= kMaxBencodeDepth) return false;
    if (!ExpectByte(stream, 'd')) return false;
    while (!PeekIs(stream, 'e')) {
        Entry entry;
        bool ok = DecodeStringBytes(stream, entry.key);
        // The value is read only after a good key, since the stream position means nothing once
        // the key has failed.
        if (ok) entry.value = DecodeValue(stream, depth + 1);
        // Every key must exceed the one before it; the first may be any key, the empty one too.
        const bool in_order =
            entries_.empty() || CompareBencodeKeys(entry.key, entries_.back().key) > 0;
        // Equal keys compare as 0 and fail too, so duplicates are refused. In "d1:bi1e1:ai2ee" the
        // key a follows b, and the dictionary ends up empty.
        if (!ok || !entry.value || !in_order) {
            entries_.clear();
            return false;
        }
        entries_.push_back(std::move(entry));
    }
    return ExpectByte(stream, 'e');
}

bool BencodeDictionary::Encode(ByteStream& stream) const {
    if (stream.WriteByte('d') != 1) return false;
    // Entries are already in key order, so they can be written as they stand and DecodeAt will
    // accept that order. Unlike the list, this stops at the first failure.
    for (const auto& entry : entries_) {
        if (!EncodeStringBytes(stream, entry.key)) return false;
        if (!entry.value->Encode(stream)) return false;
    }
    return stream.WriteByte('e') == 1;
}

// ---- free functions ----

BencodePtr DecodeValue(ByteStream& stream, int depth) {
    uint8_t b = 0;
    // The byte is only peeked at, because each DecodeAt reads its own opening byte, and for a
    // string it is the first digit of the length.
    if (stream.PeekByte(&b) != 1) return nullptr;
    BencodePtr value;
    if (b >= '0' && b <= '9') {
        value = std::make_unique<BencodeString>();
    } else if (b == 'i') {
        value = std::make_unique<BencodeInteger>();
    } else if (b == 'l') {
        value = std::make_unique<BencodeList>();
    } else if (b == 'd') {
        value = std::make_unique<BencodeDictionary>();
    } else {
        // Also reached for a stray 'e' or a '-' where a value should begin.
        return nullptr;
    }
    if (!value->DecodeAt(stream, depth)) return nullptr;
    return value;
}

BencodePtr DecodeBuffer(ByteStream& stream) {
    if (stream.length() <= 0) return nullptr;
    stream.Seek(0, 0);
    BencodePtr value = DecodeValue(stream, 0);
    // The root value must use up the whole buffer: "i1ei2e" stops at position 3 of 6 and gives
    // null.
    if (!value || stream.position() != stream.length()) return nullptr;
    return value;
}

BencodePtr DecodeBytes(std::string_view bytes) {
    ByteStream stream;
    if (stream.Write(bytes) < 0) return nullptr;
    return DecodeBuffer(stream);
}

// Even the shortest encodings, such as "0:" or "le", have two bytes, so an empty result can only
// mean that encoding failed.
std::string EncodeToString(const BencodeValue& value) {
    ByteStream stream;
    if (!value.Encode(stream)) return {};
    return std::string(stream.view());
}

}  // namespace vlk
