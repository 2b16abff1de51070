// The stored password form: the password scrambled byte by byte
// (XETOBufCrypt), then written as Base64 text.
#include <cstdlib>
#include <cstring>

#include "core/base64.h"
#include "core/crypt.h"
#include "core/error.h"
#include "core/log.h"
#include "core/raii.h"

// Scrambles szPlain byte by byte into a heap scratch buffer with XETOBufCrypt, then writes those
// len bytes as Base64 text into szEncrypted; returns szEncrypted, or null on any failure.
char *CORACryptSzEncrypt(const char *szPlain, char *szEncrypted, size_t cbEncrypted) {
    CORA_CHECK_ARG(((void *)0) != szPlain, nullptr);
    CORA_CHECK_ARG(NULL != szEncrypted, nullptr);

    const size_t len = std::strlen(szPlain);
    // Base64 takes four characters for each started group of three bytes, plus the NUL: a 5-byte
    // password needs 4 * 2 + 1 = 9 bytes.
    if (cbEncrypted < 4 * ((len + 2) / 3) + 1) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return nullptr;
    }
    xeto::UniqueMalloc<char> scratch(static_cast<char *>(std::calloc(len + 1, 1)));
    if (!scratch) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return nullptr;
    }
    size_t cb = len + 1;
    if (XETOBufCrypt(szPlain, len, scratch.get(), &cb) != 0) return nullptr;
    if (!XETOEncodingBase64Encode(scratch.get(), len, szEncrypted, cbEncrypted, 0)) return nullptr;
    return szEncrypted;
}
