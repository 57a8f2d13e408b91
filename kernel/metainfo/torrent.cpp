/*
 * Turns a torrent file, or its bytes, into checked metadata fields. Open reads the file and hands
 * it to OpenFromBytes, which unwraps a protected container if it can, decodes the bencode and runs
 * Parse over the tree. Parse settles the code page first, since text conversion depends on it,
 * then fills trackers, comment, name and file list, and checks the piece count against the total
 * length that the file list gave. These steps write straight into the members; the first failure
 * stores its message through Fail, and a failed Parse clears the fields again.
 */
#include "kernel/metainfo/torrent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "kernel/metainfo/protected_container.h"
#include "kernel/net/encoding.h"
#include "kernel/platform/code_page.h"
#include "kernel/platform/file_util.h"

namespace vlk {

namespace {

// The set is fixed, so it does not depend on the locale, and a byte above 0x7F is never taken for
// a space.
bool IsTrailingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string TrimRight(std::string text) {
    while (!text.empty() && IsTrailingSpace(text.back())) text.pop_back();
    return text;
}

// memchr searches the full length of text, so zero bytes inside it neither stop the search nor
// hide what follows them.
bool HasAny(std::string_view text, std::string_view chars) {
    for (const char bad : chars) {
        if (std::memchr(text.data(), bad, text.size()) != nullptr) return true;
    }
    return false;
}

// A tracker URL may hold neither a comma nor a space.
bool IsAcceptableUrl(std::string_view url) {
    return !HasAny(url, std::string_view(", ", 2));
}

// A name or path element that stays inside the download folder: not empty, not "." or "..",
// no separator of either kind and no zero byte (which would cut the text short later).
bool IsSafePathElement(std::string_view element) {
    if (element.empty() || element == "." || element == "..") return false;
    // The explicit length 3 keeps the zero byte in the set; without it the view would end there
    // and hold only the two separators.
    return !HasAny(element, std::string_view("/\\\0", 3));
}

// The name may be empty (files of a multi-file torrent then sit directly in the folder).
bool IsSafeName(std::string_view name) {
    return name.empty() || IsSafePathElement(name);
}

// Why two entries of the file list would share bytes on disk, or null when none would: two
// entries with the same path, or a file whose path another entry needs as a folder ("a" and
// "a/b"). Paths are compared as stored: converted to the system code page and joined with '/',
// which are the bytes the file layer hands to the system (it replaces no character). Pad files
// never reach the disk and may share a path (".pad/16384" is common).
const char* SharedPathError(const std::vector<TorrentFileEntry>& files) {
    // The set holds views into the strings of files, so files must stay unchanged while it is in
    // use.
    std::unordered_set<std::string_view> paths;
    paths.reserve(files.size());
    for (const TorrentFileEntry& file : files) {
        if (!file.pad && !paths.insert(file.path).second) {
            return "bad metainfo - bad files, duplicate path!";
        }
    }
    for (const std::string_view path : paths) {
        // Looks up each leading folder of the path: for "a/b/c" first "a", then "a/b". The whole
        // path is not looked up, since it would find itself.
        for (size_t slash = path.find('/'); slash != std::string_view::npos;
             slash = path.find('/', slash + 1)) {
            if (paths.count(path.substr(0, slash)) != 0) {
                return "bad metainfo - bad files, a file is also a folder!";
            }
        }
    }
    return nullptr;
}

}  // namespace

// Never fails: code page 0 means no conversion, and text that cannot be converted is returned as
// it is. Callers therefore have to check the result, not the conversion.
std::string Torrent::Convert(std::string_view text, int32_t code_page) {
    if (code_page != 0) {
        if (auto converted = ConvertCodePage(text, code_page, kAnsiCodePage)) return *converted;
    }
    return std::string(text);
}

// Returns false so that a caller can store the message and leave in one statement.
bool Torrent::Fail(std::string message) {
    last_error_ = std::move(message);
    return false;
}

// Leaves last_error_ alone, because OpenFromBytes calls this after a failed Parse and the message
// must outlive it.
void Torrent::Reset() {
    root_.reset();
    single_file_ = true;
    files_.clear();
    files_.shrink_to_fit();
    total_length_ = 0;
    name_.clear();
    piece_length_ = 0;
    creation_date_ = 0;
    main_announce_.clear();
    announce_tiers_.clear();
    comment_.clear();
    info_hash_ = {};
    info_hash_escaped_.clear();
    piece_count_ = 0;
    piece_hashes_.clear();
    piece_hashes_.shrink_to_fit();
    code_page_ = 0;
    loaded_size_ = 0;
}

bool Torrent::Open(const std::string& path, int32_t code_page, const char* passphrase) {
    Reset();
    // Probe the open on its own so that a file that cannot be opened and one that cannot be
    // read give their own messages.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        char text[64];
        std::snprintf(text, sizeof(text), "Failed to open torrent file, error:%lu",
                      static_cast<unsigned long>(errno));
        return Fail(text);
    }
    ::close(fd);
    // Opens the file a second time by path, so it can still fail although the probe succeeded.
    FileReadResult read = ReadWholeFile(path, kMaxTorrentFileSize);
    if (read.too_large) return Fail("The torrent file is too large, invalid!");
    // A directory passes the probe, since opening one read-only succeeds and only reading it
    // fails. It is reported as a failed open all the same.
    if (read.error == EISDIR) {
        char text[64];
        std::snprintf(text, sizeof(text), "Failed to open torrent file, error:%lu",
                      static_cast<unsigned long>(read.error));
        return Fail(text);
    }
    if (read.error != 0) return Fail("Failed to read content from torrent file!");
    return OpenFromBytes(read.bytes, code_page, passphrase);
}

bool Torrent::OpenFromBytes(std::string_view bytes, int32_t code_page, const char* passphrase) {
    // Clears the result of an earlier load, so bytes must not point into this object's own fields.
    Reset();
    // Declared out here because bytes may view it until the stream has taken its copy.
    std::string plain;
    // Without a passphrase, or when Unwrap fails, bytes stays as it was. A container then fails in
    // DecodeBuffer, because '!' announces no bencode value.
    if (passphrase != nullptr && bytes.substr(0, kProtectedMagic.size()) == kProtectedMagic &&
        Unwrap(bytes, passphrase, plain)) {
        bytes = plain;
    }
    ByteStream stream;
    if (stream.Write(bytes) < 0) return Fail("Failed to decode torrent content!");
    // The size of the plain bencode after any unwrapping, not of the file on disk. Parse uses it
    // to size the buffer for encoding the info dictionary.
    loaded_size_ = stream.length();
    BencodePtr root = DecodeBuffer(stream);
    if (!root) return Fail("Failed to decode torrent content!");
    // Has to follow Reset, which zeroes it, and precede Parse, which looks for a code page in the
    // torrent only when this is 0.
    code_page_ = code_page;
    if (!Parse(*root)) {
        Reset();
        return false;
    }
    root_ = std::move(root);
    return true;
}

bool Torrent::ParseAnnounce(const BencodeDictionary& root) {
    // No "announce" is no main URL: the torrent may list its trackers in "announce-list" only,
    // or have none at all (its peers then come from elsewhere). A present one must be a good
    // URL.
    if (const BencodeValue* value = root.Get("announce")) {
        // Get instead of GetString keeps a missing key, which is fine, apart from a key of the
        // wrong type, which fails.
        if (value->type() != BencodeType::kString) return Fail("bad metainfo - bad announce!");
        main_announce_ =
            TrimRight(Convert(static_cast<const BencodeString*>(value)->bytes(), code_page_));
        // Trimming comes first, so trailing white space does not spoil a URL while a space inside
        // it does.
        if (!IsAcceptableUrl(main_announce_)) return Fail("bad metainfo - bad announce!");
    }

    if (const BencodeValue* value = root.Get("announce-list")) {
        if (value->type() != BencodeType::kList) return Fail("bad metainfo - bad announce-list!");
        const auto& list = static_cast<const BencodeList&>(*value);
        announce_tiers_.clear();
        // Checks one URL and adds it to tier. It serves both layouts below, a list of URLs and a
        // bare URL.
        auto take_url = [&](const BencodeValue* item, std::vector<std::string>& tier) {
            if (item == nullptr || item->type() != BencodeType::kString) return false;
            std::string url =
                TrimRight(Convert(static_cast<const BencodeString*>(item)->bytes(), code_page_));
            if (!IsAcceptableUrl(url)) return false;
            tier.push_back(std::move(url));
            return true;
        };
        for (int32_t i = 0; i < list.count(); ++i) {
            const BencodeValue* element = list.GetAt(i);
            std::vector<std::string> tier;
            // An inner list becomes one tier and a bare string a tier of its own: [[a, b], c]
            // gives {a, b} and {c}. A single bad URL fails the whole torrent, and an empty inner
            // list adds an empty tier.
            if (element != nullptr && element->type() == BencodeType::kList) {
                const auto& urls = static_cast<const BencodeList&>(*element);
                for (int32_t j = 0; j < urls.count(); ++j) {
                    if (!take_url(urls.GetAt(j), tier)) {
                        return Fail("bad metainfo - bad announce-list!");
                    }
                }
            } else if (!take_url(element, tier)) {
                return Fail("bad metainfo - bad announce-list!");
            }
            announce_tiers_.push_back(std::move(tier));
        }
    }
    return true;
}

// "name" is required and checked even when "name.utf-8" is there to replace it, so a bad "name"
// cannot be rescued by a good second one.
bool Torrent::ParseName(const BencodeDictionary& info) {
    const BencodeString* name = info.GetString("name");
    if (name == nullptr) return Fail("bad metainfo - bad name!");
    name_ = Convert(name->bytes(), code_page_);
    // The check runs on the converted text, because conversion can change bytes and this is the
    // form that is kept.
    if (!IsSafeName(name_)) return Fail("bad metainfo - name disallowed for security reasons!");
    if (const BencodeValue* utf8 = info.Get("name.utf-8")) {
        if (utf8->type() != BencodeType::kString) return Fail("bad metainfo - bad name.utf-8!");
        name_ = Convert(static_cast<const BencodeString*>(utf8)->bytes(), kUtf8CodePage);
        if (!IsSafeName(name_)) {
            return Fail("bad metainfo - name.utf-8 disallowed for security reasons!");
        }
    }
    return true;
}

bool Torrent::ParseFiles(const BencodeDictionary& info) {
    single_file_ = false;
    const BencodeList* list = info.GetList("files");
    if (list == nullptr) return Fail("bad metainfo - bad files key!");
    // Comes before the reserve below, so the file count in the torrent cannot ask for more than
    // kMaxFiles entries.
    if (list->count() > kMaxFiles) return Fail("bad metainfo - bad files, too large!");
    files_.reserve(static_cast<size_t>(list->count()));
    for (int32_t i = 0; i < list->count(); ++i) {
        const BencodeValue* element = list->GetAt(i);
        if (element->type() != BencodeType::kDictionary) {
            return Fail("bad metainfo - bad files, bad file value!");
        }
        const auto& file = static_cast<const BencodeDictionary&>(*element);
        const BencodeInteger* length = file.GetInteger("length");
        if (length == nullptr || length->value() < 0) {
            return Fail("bad metainfo - bad files, bad length!");
        }
        const auto file_length = static_cast<uint64_t>(length->value());
        // The unsigned sum wraps on overflow and then falls below the old total. Two files of 2^63
        // - 1 bytes give 2^64 - 2; a third of 2 bytes would wrap to 0 and is refused here.
        if (total_length_ + file_length < total_length_) {
            return Fail("bad metainfo - bad files, bad length!");
        }

        // "path.utf-8" wins whenever it is present: if it is not a list the torrent fails, with no
        // return to "path". The code page is chosen along with the key.
        const BencodeValue* path = file.Get("path.utf-8");
        int32_t path_code_page = kUtf8CodePage;
        if (path == nullptr) {
            path = file.Get("path");
            path_code_page = code_page_;
        }
        if (path == nullptr || path->type() != BencodeType::kList) {
            return Fail("bad metainfo - bad files, bad path!");
        }
        const auto& elements = static_cast<const BencodeList&>(*path);
        if (elements.count() < 1) return Fail("bad metainfo - bad files, path size is zero?");
        if (elements.count() > kMaxPathElements) {
            return Fail("bad metainfo - bad files, path size is too large!");
        }
        std::string joined;
        for (int32_t j = 0; j < elements.count(); ++j) {
            const BencodeValue* part = elements.GetAt(j);
            if (part->type() != BencodeType::kString) {
                return Fail("bad metainfo - bad files, bad path dir!");
            }
            const std::string_view bytes = static_cast<const BencodeString*>(part)->bytes();
            // Elements are checked before joining, so each '/' in joined is one added below. The
            // recount after conversion relies on this.
            if (!IsSafePathElement(bytes)) return Fail("bad metainfo - bad files, bad path dir!");
            if (j > 0) joined.push_back('/');
            joined.append(bytes);
            // The longest path that passes has kMaxJoinedPath - 2 bytes. Testing after each
            // element stops an overlong list early.
            if (joined.size() + 1 >= kMaxJoinedPath) {
                return Fail("bad metainfo - bad files, path too long!");
            }
        }
        if (path_code_page != 0) {
            std::string converted = Convert(joined, path_code_page);
            // Unchanged text has already passed the element and length checks, so only a changed
            // path goes through them again.
            if (converted != joined) {
                // Conversion must not create a separator, an empty or dot element, or a zero
                // byte: the converted path has to split into as many safe elements as before.
                int32_t count = 0;
                size_t start = 0;
                while (true) {
                    // The last element runs to the end of the text. A path ending in '/' therefore
                    // yields an empty element and is refused.
                    const size_t slash = converted.find('/', start);
                    const std::string_view element = std::string_view(converted).substr(
                        start, slash == std::string::npos ? std::string::npos : slash - start);
                    if (!IsSafePathElement(element)) {
                        return Fail("bad metainfo - bad files, bad path dir!");
                    }
                    ++count;
                    if (slash == std::string::npos) break;
                    start = slash + 1;
                }
                // Catches a separator that conversion created between two good elements: "a/b"
                // turned into "a/c/d" has three safe elements where the torrent listed two.
                if (count != elements.count()) {
                    return Fail("bad metainfo - bad files, bad path dir!");
                }
                if (converted.size() + 1 >= kMaxJoinedPath) {
                    return Fail("bad metainfo - bad files, path too long!");
                }
                joined = std::move(converted);
            }
        }
        const BencodeString* attr = file.GetString("attr");
        // A 'p' anywhere in the attribute text marks a pad file. A missing "attr", or one that is
        // not a string, means an ordinary file.
        const bool pad = attr != nullptr && attr->bytes().find('p') != std::string_view::npos;
        files_.push_back(TorrentFileEntry{std::move(joined), file_length, pad});
        // Pad files count too, since the piece hashes are matched against the length of all
        // entries together.
        total_length_ += file_length;
    }
    // Needs the complete list, as a file and the folder it clashes with may come in either order.
    if (const char* error = SharedPathError(files_)) return Fail(error);
    return true;
}

// Adds one entry with an empty path. A length of 0 passes here but fails later in Parse, where
// zero pieces cannot match the at least one hash that "pieces" must hold.
bool Torrent::ParseSingleFile(const BencodeDictionary& info) {
    single_file_ = true;
    const BencodeInteger* length = info.GetInteger("length");
    if (length == nullptr || length->value() < 0) {
        return Fail("bad metainfo - bad files, bad file length!");
    }
    total_length_ = static_cast<uint64_t>(length->value());
    files_.push_back(TorrentFileEntry{std::string(), total_length_});
    return true;
}

// The order matters: the code page comes before any text, and the file list before the piece
// count, which needs total_length_. It may leave fields half filled on failure; OpenFromBytes then
// resets them.
bool Torrent::Parse(const BencodeValue& root_value) {
    if (root_value.type() != BencodeType::kDictionary) {
        return Fail("bad metainfo - not a dictionary!");
    }
    const auto& root = static_cast<const BencodeDictionary&>(root_value);
    // A code page given by the caller wins over the torrent's own. A "codepage" that is not an
    // integer is ignored, and 0 leaves text unconverted.
    if (code_page_ == 0) {
        if (const BencodeInteger* cp = root.GetInteger("codepage")) {
            code_page_ = static_cast<int32_t>(static_cast<uint32_t>(cp->value()));
        }
    }
    if (!ParseAnnounce(root)) return false;

    if (const BencodeValue* comment = root.Get("comment")) {
        if (comment->type() != BencodeType::kString) return Fail("bad metainfo - bad comment!");
        comment_ = Convert(static_cast<const BencodeString*>(comment)->bytes(), code_page_);
    }
    // Read second so that it replaces "comment" when both are present; either one fails the
    // torrent if it is not a string.
    if (const BencodeValue* comment = root.Get("comment.utf-8")) {
        if (comment->type() != BencodeType::kString) {
            return Fail("bad metainfo - bad comment.utf-8!");
        }
        comment_ = Convert(static_cast<const BencodeString*>(comment)->bytes(), kUtf8CodePage);
    }

    const BencodeInteger* date = root.GetInteger("creation date");
    if (date == nullptr) return Fail("bad metainfo - bad creation date!");
    // The low 32 bits are read as a signed number that must be positive: 2147483647 passes, while
    // 2147483648 turns negative and is refused.
    const auto date_low = static_cast<int32_t>(static_cast<uint32_t>(date->value()));
    if (date_low <= 0) return Fail("bad metainfo - bad creation date!");
    creation_date_ = date_low;

    const BencodeDictionary* info = root.GetDictionary("info");
    if (info == nullptr) return Fail("bad metainfo - bad info!");
    const BencodeInteger* piece_length = info->GetInteger("piece length");
    if (piece_length == nullptr) return Fail("bad metainfo - bad piece length!");
    piece_length_ = static_cast<uint32_t>(piece_length->value());
    if (piece_length_ == 0 || piece_length_ > kMaxPieceLength) {
        return Fail("bad metainfo - illegal piece length!");
    }

    if (!ParseName(*info)) return false;

    const BencodeString* pieces = info->GetString("pieces");
    // Each piece has a 20-byte SHA-1 hash, so the length must be a multiple of 20 and hold at
    // least one.
    if (pieces == nullptr || pieces->length() == 0 || pieces->length() % 20 != 0) {
        return Fail("bad metainfo - bad piece key!");
    }
    // Get finds a key of whatever type, so a "length" of the wrong type still counts as present
    // and gets its error from ParseSingleFile.
    const bool has_length = info->Get("length") != nullptr;
    const bool has_files = info->Get("files") != nullptr;
    if (has_length && has_files) return Fail("single/multiple file mix!");
    if (!has_length && !has_files) return Fail("bad metainfo - no length or files!");
    if (!(has_files ? ParseFiles(*info) : ParseSingleFile(*info))) return false;

    // Storage needs exactly one hash per piece.
    const uint64_t piece_count = total_length_ == 0 ? 0 : (total_length_ - 1) / piece_length_ + 1;
    // The count is rounded up: 40000 bytes in pieces of 16384 give 39999 / 16384 + 1 = 3 pieces,
    // so "pieces" must hold 60 bytes. A total of 0 is handled apart because subtracting 1 would
    // wrap.
    if (piece_count != static_cast<uint64_t>(pieces->length() / 20)) {
        return Fail("bad metainfo - piece count mismatch!");
    }
    if (BlockCount(piece_count, piece_length_) > kMaxBlocks) {
        return Fail("bad metainfo - torrent too large!");
    }
    // Kept as raw bytes, with the hash of piece i at offset 20 * i.
    piece_hashes_.assign(pieces->bytes());

    // The info hash covers the canonical encoding of the info dictionary; the stream gets the
    // file's size up front so the encoder does not reallocate on the way.
    ByteStream encoded;
    if (loaded_size_ > 0) {
        encoded.AcquireScratch(loaded_size_);
        encoded.CommitScratch(loaded_size_);
        encoded.Seek(0, 0);
    }
    if (!info->Encode(encoded)) return Fail("failed to encode stream!");
    Sha1Digest(encoded.data(), static_cast<size_t>(encoded.length()), info_hash_.data());
    // Built once from the finished hash, so both forms describe the same torrent.
    info_hash_escaped_ = EscapeBytes(info_hash_.data(), info_hash_.size());
    // The cast loses nothing: a decoded string is shorter than 2097152 bytes and so holds at most
    // 104857 hashes, and piece_count was matched against that number.
    piece_count_ = static_cast<uint32_t>(piece_count);
    return true;
}

}  // namespace vlk
