// The password scrambler.
//
// Three tables drive it: T1, a permutation of the byte values; T2, which
// pairs the byte values two by two (so it is its own inverse and moves every
// value); T3, the inverse of T1. A byte x at position i, with b = i mod 256
// and c = (i div 256) mod 256, becomes
//     T3[T2[T1[x + b] + c] - c] - b        (all mod 256)
// and the same formula maps it back, so one routine both hides and reveals.
//
// The tables come from a 12-character key: the start of the traditional
// crypt(3) hash of a fixed text with a fixed salt. A multiply-and-add
// sequence over the key bytes shuffles the identity into T1 and picks the
// partners of T2. Every constant here is part of the stored password format:
// changing one makes every stored password unreadable. All arithmetic is on
// fixed-width unsigned types, so ARM and x86 build the same tables.
#include <crypt.h>
#include <syslog.h>

#include <cstdint>
#include <cstring>

#include "core/crypt.h"

namespace {

constexpr char kKeyText[] = "xEt0sCrbl";  // nine characters
constexpr char kKeySalt[] = "x3";
constexpr size_t kKeyLength = 12;
constexpr uint32_t kSeed = 0x5EED1A2Bu;
constexpr uint64_t kMultiplier = 48271u;
constexpr uint64_t kModulus = 2147483647u;  // 2^31 - 1

static_assert(sizeof kKeyText == 10 && sizeof kKeySalt == 3);

class KeyStream {
  public:
    explicit KeyStream(const uint8_t *key) : key_(key) {}
    uint32_t next() {
        state_ = static_cast<uint32_t>((state_ * kMultiplier + key_[pos_]) % kModulus);
        pos_ = (pos_ + 1) % kKeyLength;
        return state_;
    }

  private:
    const uint8_t *key_;
    uint64_t state_ = kSeed;
    size_t pos_ = 0;
};

void log_failure(const char *func, int line, const char *what) {
    syslog(LOG_ERR, "%s %s(%d): %s", XETO_UNIT, func, line, what);
}

}  // namespace

namespace xeto {

bool CryptBuildTables(CryptTables *tables) noexcept {
    if (tables == nullptr) return false;
    const char *hash = crypt(kKeyText, kKeySalt);
    // Traditional hashes are 13 characters; a failure gives null or "*...".
    if (hash == nullptr || hash[0] == '*' || std::strlen(hash) < kKeyLength) return false;
    uint8_t key[kKeyLength + 1] = {};
    std::memcpy(key, hash, kKeyLength);

    KeyStream ks(key);
    for (int i = 0; i < 256; ++i) tables->t1[i] = static_cast<uint8_t>(i);
    for (int i = 255; i > 0; --i) {
        const int j = static_cast<int>(ks.next() % static_cast<uint32_t>(i + 1));
        const uint8_t t = tables->t1[i];
        tables->t1[i] = tables->t1[j];
        tables->t1[j] = t;
    }

    // Pair the first value of the free list with a pseudo-randomly chosen
    // other free value, and drop both from the list, until none is left.
    uint8_t free_values[256];
    for (int i = 0; i < 256; ++i) free_values[i] = static_cast<uint8_t>(i);
    int remaining = 256;
    while (remaining > 0) {
        const uint8_t a = free_values[0];
        const int k = 1 + static_cast<int>(ks.next() % static_cast<uint32_t>(remaining - 1));
        const uint8_t b = free_values[k];
        tables->t2[a] = b;
        tables->t2[b] = a;
        free_values[k] = free_values[remaining - 1];
        free_values[0] = free_values[remaining - 2];
        remaining -= 2;
    }

    for (int i = 0; i < 256; ++i) tables->t3[tables->t1[i]] = static_cast<uint8_t>(i);
    return true;
}

}  // namespace xeto

int XETOBufCrypt(const void *data, size_t cbData, void *out, size_t *pcbOut) {
    if (data == nullptr || out == nullptr || pcbOut == nullptr) {
        log_failure("XETOBufCrypt", __LINE__, "wrong parameters");
        return -1;
    }
    if (*pcbOut < cbData) {
        log_failure("XETOBufCrypt", __LINE__, "iLen is not enough!!");
        return -1;
    }
    xeto::CryptTables tb;
    if (!xeto::CryptBuildTables(&tb)) {
        log_failure("XETOBufCrypt", __LINE__, "crypt failed");
        return -1;
    }
    const auto *in = static_cast<const uint8_t *>(data);
    auto *dst = static_cast<uint8_t *>(out);
    // Only the tail is zero-filled first, so that out may be the input.
    std::memset(dst + cbData, 0, *pcbOut - cbData);
    uint8_t b = 0;
    uint8_t c = 0;
    for (size_t i = 0; i < cbData; ++i) {
        const uint8_t y = tb.t1[static_cast<uint8_t>(in[i] + b)];
        const uint8_t z = static_cast<uint8_t>(tb.t2[static_cast<uint8_t>(y + c)] - c);
        dst[i] = static_cast<uint8_t>(tb.t3[z] - b);
        if (++b == 0) ++c;
    }
    *pcbOut = cbData;
    return 0;
}

int XETOStrCrypt(const char *szText, void *out, size_t cbOut) {
    if (szText == nullptr || out == nullptr) {
        log_failure("XETOStrCrypt", __LINE__, "wrong parameters");
        return -1;
    }
    const size_t len = std::strlen(szText);
    if (len >= cbOut) {
        log_failure("XETOStrCrypt", __LINE__, "iLen is not enough!!");
        return -1;
    }
    size_t cb = cbOut;
    return XETOBufCrypt(szText, len, out, &cb);
}
