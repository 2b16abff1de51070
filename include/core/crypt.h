// Password scrambling and the stored password form.
//
// Settings files keep passwords scrambled: a byte-wise, position-dependent
// substitution through three fixed tables, reversible by applying it again
// at the same positions. The stored form of a password is its scrambled
// bytes written as Base64 (core/base64.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Scrambles `cbData` bytes of `data` into `out`, whose capacity *pcbOut
// gives; the rest of the capacity is zero-filled and *pcbOut becomes cbData.
// Scrambling the result again gives back the input. 0; -1 (logged, no
// code) for a null pointer or a capacity below cbData. `out` may be `data`.
[[nodiscard]] int XETOBufCrypt(const void *data, size_t cbData, void *out, size_t *pcbOut);

// Scrambles the text `szText` (without its NUL) into `out` of cbOut bytes,
// followed by zeros. Needs cbOut > strlen(szText). 0; -1 (logged, no code).
// A scrambled byte may be 0: the result is strlen(szText) bytes, not a text.
[[nodiscard]] int XETOStrCrypt(const char *szText, void *out, size_t cbOut);

// Writes the stored form of `szPlain` (scrambled, then Base64) into
// `szEncrypted` of cbEncrypted bytes, NUL-terminated, and returns it. Null
// with 0x0D00 (null argument), 0x0100 (cbEncrypted below
// 4 * ((len + 2) / 3) + 1; the output is untouched) or 0x0200.
[[nodiscard]] char *CORACryptSzEncrypt(const char *szPlain, char *szEncrypted, size_t cbEncrypted);

namespace xeto {

// The scrambler's three tables: T1 a permutation of the byte values, T2 a
// pairing of them (its own inverse, no fixed point), T3 the inverse of T1.
struct CryptTables {
    uint8_t t1[256];
    uint8_t t2[256];
    uint8_t t3[256];
};

// Builds the tables from the key the scrambler derives with crypt(3).
// false when crypt(3) gives no key.
[[nodiscard]] bool CryptBuildTables(CryptTables *tables) noexcept;

}  // namespace xeto
