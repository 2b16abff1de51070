// UTF-8 upper-casing and case-insensitive comparison with ICU.
//
// Texts are converted to UTF-16, upper-cased with the full Unicode case
// mapping of the root locale (one character may become several: "ß" ->
// "SS"), and either converted back to UTF-8 or ordered with a root-locale
// collator at identical strength, so texts that differ in more than case
// never compare equal. Pure ASCII text, by far the most common in
// configuration files, skips the UTF-8 decoding. Short texts are converted
// in stack buffers; the collator is opened on first use and kept for the
// whole run, so a run that never compares never opens it.
#include <cstdint>
#include <cstdlib>

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include "core/log.h"
#include "core/unicode.h"

namespace {

// Case mapping and collation use the root locale: the appliance's settings
// are language-neutral, and a fixed locale keeps stored orders stable.
constexpr const char kLocale[] = "";
constexpr int32_t kInline = 128;

// A UTF-16 buffer that lives on the stack while the text is short.
class U16Buf {
  public:
    U16Buf() = default;
    U16Buf(const U16Buf &) = delete;
    U16Buf &operator=(const U16Buf &) = delete;
    ~U16Buf() { std::free(heap_); }

    UChar *data() { return heap_ != nullptr ? heap_ : inline_; }
    int32_t capacity() const { return cap_; }
    // Makes room for n units; false when memory is short.
    bool reserve(int32_t n) {
        if (n <= cap_) return true;
        auto *p = static_cast<UChar *>(std::malloc(static_cast<size_t>(n) * sizeof(UChar)));
        if (p == nullptr) return false;
        std::free(heap_);
        heap_ = p;
        cap_ = n;
        return true;
    }

    int32_t len = 0;

  private:
    UChar inline_[kInline];
    UChar *heap_ = nullptr;
    int32_t cap_ = kInline;
};

int code_of(UErrorCode st) {
    return st == U_MEMORY_ALLOCATION_ERROR ? CORA_ERR_NO_MEMORY : CORA_ERR_UTF8;
}

// Length of `s` when it is pure ASCII, else -1.
int64_t ascii_length(const char *s) {
    const char *p = s;
    for (; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) return -1;
    }
    return p - s;
}

// Upper-cases UTF-8 `s` into UTF-16 `out`. Returns 0, or the error code to set.
int upper16(const char *s, U16Buf &out) {
    const int64_t ascii = ascii_length(s);
    if (ascii >= 0) {
        if (ascii >= INT32_MAX || !out.reserve(static_cast<int32_t>(ascii))) {
            return CORA_ERR_NO_MEMORY;
        }
        UChar *d = out.data();
        for (int64_t i = 0; i < ascii; ++i) {
            const char c = s[i];
            d[i] = static_cast<UChar>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        out.len = static_cast<int32_t>(ascii);
        return 0;
    }

    U16Buf wide;
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8(wide.data(), wide.capacity(), &n, s, -1, &st);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
        if (!wide.reserve(n + 1)) return CORA_ERR_NO_MEMORY;
        st = U_ZERO_ERROR;
        u_strFromUTF8(wide.data(), wide.capacity(), &n, s, -1, &st);
    }
    if (U_FAILURE(st)) return code_of(st);

    st = U_ZERO_ERROR;
    int32_t m = u_strToUpper(out.data(), out.capacity(), wide.data(), n, kLocale, &st);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
        if (!out.reserve(m + 1)) return CORA_ERR_NO_MEMORY;
        st = U_ZERO_ERROR;
        m = u_strToUpper(out.data(), out.capacity(), wide.data(), n, kLocale, &st);
    }
    if (U_FAILURE(st)) return code_of(st);
    out.len = m;
    return 0;
}

// The process-wide collator, opened on first use; null (with *pCode set)
// when ICU cannot open it. A failed open is retried on the next call.
UCollator *collator(int *pCode) {
    static UCollator *coll = nullptr;
    if (coll == nullptr) {
        UErrorCode st = U_ZERO_ERROR;
        UCollator *c = ucol_open(kLocale, &st);
        if (U_FAILURE(st)) {
            if (c != nullptr) ucol_close(c);
            *pCode = code_of(st);
            return nullptr;
        }
        ucol_setStrength(c, UCOL_IDENTICAL);
        coll = c;
    }
    return coll;
}

}  // namespace

int CORAUnicodeUTF8StrUpper(const char *szIn, char *szOut, int cbOut) {
    CORA_CHECK_ARG(((void *)0) != szIn, -1);
    CORA_CHECK_ARG(0 <= cbOut, -1);
    CORA_CHECK_ARG(((void *)0) != szOut || 0 == cbOut, -1);
    if (szIn[0] == '\0') {
        if (cbOut > 0) szOut[0] = '\0';
        return 0;
    }

    const int64_t ascii = ascii_length(szIn);
    if (ascii >= 0) {
        if (ascii > INT32_MAX) {
            CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
            return -1;
        }
        if (ascii < cbOut) {
            for (int64_t i = 0; i <= ascii; ++i) {
                const char c = szIn[i];
                szOut[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            }
        } else if (cbOut > 0) {
            szOut[0] = '\0';
        }
        return static_cast<int>(ascii);
    }

    U16Buf up;
    if (const int code = upper16(szIn, up); code != 0) {
        CORA_ERROR_SET(code);
        return -1;
    }
    UErrorCode st = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(cbOut > 0 ? szOut : nullptr, cbOut, &len, up.data(), up.len, &st);
    if (st == U_BUFFER_OVERFLOW_ERROR || st == U_STRING_NOT_TERMINATED_WARNING) {
        // Too long for the caller: hand back an empty text and the length.
        if (cbOut > 0) szOut[0] = '\0';
        return len;
    }
    if (U_FAILURE(st)) {
        if (cbOut > 0) szOut[0] = '\0';
        CORA_ERROR_SET(code_of(st));
        return -1;
    }
    return len;
}

int CORAUnicodeUTF8StrCaseCmp(const char *sz1, const char *sz2) {
    CORA_CHECK_ARG(((void *)0) != sz1, -2);
    CORA_CHECK_ARG(((void *)0) != sz2, -2);
    U16Buf a;
    U16Buf b;
    int code = upper16(sz1, a);
    if (code == 0) code = upper16(sz2, b);
    if (code != 0) {
        CORA_ERROR_SET(code);
        return -2;
    }
    UCollator *coll = collator(&code);
    if (coll == nullptr) {
        CORA_ERROR_SET(code);
        return -2;
    }
    switch (ucol_strcoll(coll, a.data(), a.len, b.data(), b.len)) {
        case UCOL_LESS:
            return -1;
        case UCOL_GREATER:
            return 1;
        default:
            return 0;
    }
}
