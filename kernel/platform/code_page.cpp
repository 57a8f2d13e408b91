/*
 * Converts text between numbered code pages with iconv. Each check or conversion opens its own
 * descriptor and closes it on leaving scope, and a code page counts as valid when iconv agrees to
 * open it.
 */
#include "kernel/platform/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <string>

namespace vlk {

namespace {

std::string IconvName(int code_page) {
    if (code_page == kUtf8CodePage) return "UTF-8";
    return "CP" + std::to_string(code_page);
}

// Owns one iconv conversion descriptor.
class IconvHandle {
public:
    IconvHandle(int from, int to)
        : cd_(iconv_open(IconvName(to).c_str(), IconvName(from).c_str())) {}
    ~IconvHandle() {
        if (valid()) iconv_close(cd_);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    // iconv_open reports failure as -1 cast to the handle type, not as null; the destructor relies
    // on this test to avoid closing a descriptor that was never opened.
    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

}  // namespace

bool IsValidCodePage(int code_page) {
    if (code_page <= 0) return false;
    // Each direction is a separate iconv conversion, so both are tried.
    return IconvHandle(code_page, kUtf8CodePage).valid() &&
           IconvHandle(kUtf8CodePage, code_page).valid();
}

std::optional<std::string> ConvertCodePage(std::string_view text, int from_code_page,
                                           int to_code_page) {
    if (from_code_page <= 0 || to_code_page <= 0) return std::nullopt;
    IconvHandle handle(from_code_page, to_code_page);
    if (!handle.valid()) return std::nullopt;
    std::string out;
    // A first guess that the loop can enlarge. Empty text skips the loop, and the 16 spare bytes
    // are trimmed to an empty result.
    out.resize(text.size() * 4 + 16);
    char* in_ptr = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    while (in_left > 0) {
        if (iconv(handle.get(), &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<size_t>(-1))
            continue;
        if (errno != E2BIG) return std::nullopt;  // invalid or incomplete sequence
        // On E2BIG iconv has already moved in_ptr and in_left past what it converted, so the next
        // round resumes there. Resizing may move the buffer, so the write position is saved as an
        // offset and the pointer rebuilt from it.
        const size_t used = out.size() - out_left;
        out.resize(out.size() * 2);
        out_ptr = out.data() + used;
        out_left = out.size() - used;
    }
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace vlk
