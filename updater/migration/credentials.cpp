// Migration steps of stored passwords and of the DDNS and SMS settings.
//
// Passwords: older builds kept the event-mail password in the clear, then
// scrambled with the text scrambler and Base64-encoded together with the
// scrambled text's terminating zero (when that zero falls inside the last
// group of three bytes); the running build keeps every password in the
// stored form of CORACryptSzEncrypt (the scrambled bytes as Base64). A
// scrambled byte may be zero, so the steps always carry the true length of
// a scrambled password and never treat one as text. No password, clear or
// scrambled, reaches a log line, a command line or a temporary file, and
// every buffer that held one is wiped before it goes.
#include <string.h>

#include <cstdlib>
#include <cstring>

#include "core/base64.h"
#include "core/crypt.h"
#include "core/file.h"
#include "core/file_test.h"
#include "core/log.h"
#include "core/raii.h"
#include "core/sz_hash.h"
#include "step_util.h"
#include "system/ddns.h"
#include "updater/migration/steps.h"

namespace {

constexpr char kEventPass[] = "eventpass";
constexpr char kEventPassCrypted[] = "eventpasscrypted";

constexpr char kDDNSConf[] = "/etc/ddns.conf";
constexpr char kSmsConf[] = "/usr/xeto/etc/xetosms.conf";
constexpr char kSmsSection[] = "xetosms";
constexpr char kPasswd[] = "passwd";
// Line format of the DDNS configuration: a tab, key=value unquoted.
constexpr char kTabLine[] = "\t%s=%s\n";
constexpr char kTabQuotedLine[] = "\t%s=\"%s\"\n";

// The maker's own DDNS service, and the DNSPod service's provider ids: its
// service in mainland China and its international one (both are the
// services' domain names).
constexpr char kMarandel[] = "Marandel";
constexpr char kDNSPodChina[] = "dnspod.cn";
constexpr char kDNSPodIntl[] = "dnspod.com";

constexpr char kOrange[] = "Orange";

// A fixed-size buffer for a password in any form; wiped when it goes.
template <size_t N>
struct SecretBuf {
    char b[N] = {};
    SecretBuf() = default;
    SecretBuf(const SecretBuf &) = delete;
    SecretBuf &operator=(const SecretBuf &) = delete;
    ~SecretBuf() { explicit_bzero(b, N); }
};

enum class Reencrypt { kDone, kNotDecoded, kNotEncrypted };

// Turns an older stored password `oldForm` (scrambled bytes as Base64,
// maybe followed by the terminating zero) into the current stored form in
// `out`. A password whose scrambled form holds zero bytes comes through
// whole: the bytes are revealed over their decoded length, not as text.
//
// The older form carries a terminating zero exactly when the scrambled
// length is not a multiple of three, so a decoded length one above a
// multiple of three never holds one; there, and whenever the last byte is
// not zero, every decoded byte belongs to the password. That also makes a
// second run over the current form give back the same text, except for a
// password whose last scrambled byte is zero and whose length is not one
// above a multiple of three, which the two forms cannot tell apart.
Reencrypt reencrypt(const char *oldForm, char *out, size_t cbOut) {
    const size_t cbText = std::strlen(oldForm);
    // Base64 decodes to at most three bytes per four characters.
    const size_t cbMax = cbText / 4 * 3 + 3;
    xeto::UniqueMalloc<unsigned char> decoded(static_cast<unsigned char *>(std::calloc(cbMax, 1)));
    xeto::UniqueMalloc<char> plain(static_cast<char *>(std::calloc(cbMax + 1, 1)));
    if (!decoded || !plain) return Reencrypt::kNotDecoded;
    size_t cb = cbMax;
    Reencrypt result = Reencrypt::kNotDecoded;
    if (XETOEncodingBase64Decode(oldForm, cbText, decoded.get(), &cb)) {
        if (cb > 0 && decoded.get()[cb - 1] == 0 && cb % 3 != 1) --cb;
        size_t cbPlain = cbMax;
        if (XETOBufCrypt(decoded.get(), cb, plain.get(), &cbPlain) == 0 &&
            std::memchr(plain.get(), 0, cbPlain) == nullptr) {
            result = CORACryptSzEncrypt(plain.get(), out, cbOut) != nullptr
                         ? Reencrypt::kDone
                         : Reencrypt::kNotEncrypted;
        } else {
            // Not a scrambled password (a zero in the revealed text): keep
            // the value as it is rather than cut it.
            result = Reencrypt::kNotEncrypted;
        }
    }
    explicit_bzero(decoded.get(), cbMax);
    explicit_bzero(plain.get(), cbMax + 1);
    return result;
}

// Logs the failure of reencrypt with the step's own lines; 0 or -1.
int32_t report(Reencrypt r) {
    switch (r) {
        case Reencrypt::kNotDecoded:
            STEP_LOG_ERR("XETOEncodingBase64Decode failed");
            return -1;
        case Reencrypt::kNotEncrypted:
            STEP_LOG_ERR("CORACryptSzEncrypt failed");
            return -1;
        default:
            return 0;
    }
}

}  // namespace

// Scrambles the event-mail password kept in the clear. The scrambled bytes
// and their terminating zero (when it falls inside the last group of three)
// are encoded over the password's true length, so a zero scrambled byte
// does not cut the password; the next step turns the result into the
// current stored form.
int32_t UpdateEventPassCrypted(void) {
    SecretBuf<4095> plain;
    if (CORAFileGetKeyValue(xeto::step::kInfoFile, kEventPass, plain.b, sizeof plain.b, 0) < 1) {
        return 0;
    }
    const size_t len = std::strlen(plain.b);
    SecretBuf<4095> scrambled;
    SecretBuf<kBase64StaticSize> encoded;
    if (len > 0) {
        if (XETOStrCrypt(plain.b, scrambled.b, sizeof scrambled.b) != 0) return -1;
        const size_t cb = len % 3 != 0 ? len + 1 : len;
        if (!XETOEncodingBase64Encode(scrambled.b, cb, encoded.b, sizeof encoded.b, 0)) {
            STEP_LOG_ERR("XETOEncodingBase64Encode failed");
            return -1;
        }
    }
    if (CORAFileSetKeyValue(xeto::step::kInfoFile, kEventPassCrypted, encoded.b,
                            xeto::step::kQuotedLine) < 0) {
        STEP_LOG_ERR("CORAFileSetKeyValue failed");
        return -1;
    }
    if (CORAFileRemoveKey(xeto::step::kInfoFile, kEventPass) < 0) {
        STEP_LOG_ERR("CORAFileRemoveKey failed");
        return -1;
    }
    return 0;
}

// Brings the scrambled event-mail password into the current stored form.
int32_t UpdateEventPassEncrypt(void) {
    SecretBuf<4096> old;
    if (CORAFileGetKeyValue(xeto::step::kInfoFile, kEventPassCrypted, old.b, sizeof old.b, 0) < 1) {
        return 0;
    }
    SecretBuf<4096> encrypted;
    if (report(reencrypt(old.b, encrypted.b, sizeof encrypted.b)) < 0) return -1;
    if (CORAFileSetKeyValue(xeto::step::kInfoFile, kEventPassCrypted, encrypted.b,
                            xeto::step::kQuotedLine) < 0) {
        STEP_LOG_ERR("CORAFileSetKeyValue failed");
        return -1;
    }
    return 0;
}

// Brings the scrambled SMS provider password into the current stored form.
int32_t UpdateSmsPassEncrypt(void) {
    SecretBuf<4095> old;
    if (CORAFileGetSectionValue(kSmsConf, kSmsSection, kPasswd, old.b, sizeof old.b) < 0) {
        return 0;
    }
    SecretBuf<4095> encrypted;
    if (report(reencrypt(old.b, encrypted.b, sizeof encrypted.b)) < 0) return -1;
    if (CORAFileSetSectionValue(kSmsConf, kSmsSection, kPasswd, encrypted.b,
                                xeto::step::kQuotedLine) < 0) {
        STEP_LOG_ERR("CORAFileSetKeyValue failed");
        return -1;
    }
    return 0;
}

// Stores every DDNS provider's password in the current form. A password
// whose stored form would not fit 172 characters stays as it is.
int32_t UpdateDDNSPassEncrypt(void) {
    XetoDDNSSection *sections = nullptr;
    if (XETODDNSEnumSection(kDDNSConf, &sections) <= 0) {
        XETODDNSFreeSectionList(sections);
        return 0;
    }
    for (const XetoDDNSSection *s = sections; s != nullptr; s = s->pNext) {
        SecretBuf<173> plain;
        SecretBuf<173> encrypted;
        if (CORAFileGetSectionValue(kDDNSConf, s->szName, kPasswd, plain.b, sizeof plain.b) < 0) {
            continue;
        }
        if (CORACryptSzEncrypt(plain.b, encrypted.b, sizeof encrypted.b) == nullptr) continue;
        (void)CORAFileSetSectionValue(kDDNSConf, s->szName, kPasswd, encrypted.b, kTabLine);
    }
    XETODDNSFreeSectionList(sections);
    return 0;
}

// Switches the heartbeat of the maker's own DDNS service on.
int32_t UpdateDDNSHeartbeat(void) {
    SzHash *section = CORASzHashAlloc(1024);
    if (section == nullptr) {
        STEP_LOG_ERR("Out of memory");
        return 0;
    }
    if (CORAFileGetSection(kDDNSConf, kMarandel, &section) > 0) {
        (void)CORAFileSetSectionValue(kDDNSConf, kMarandel, "enable_heartbeat", "yes", kTabLine);
    }
    CORASzHashFree(section);
    return 0;
}

// Moves the international DNSPod section under the China provider id,
// unless a China section exists already.
int32_t UpdateDDNSConfDNSPod(void) {
    static constexpr char kStep[] = "UpdateDDNSConfDNSPod";
    SzHash *china = CORASzHashAlloc(1024);
    SzHash *intl = CORASzHashAlloc(1024);
    if (china == nullptr || intl == nullptr) {
        STEP_LOG_ERR("Out of memory");
        CORASzHashFree(china);
        CORASzHashFree(intl);
        return 0;
    }
    if (CORAFileGetSection(kDDNSConf, kDNSPodChina, &china) == 0 &&
        CORAFileGetSection(kDDNSConf, kDNSPodIntl, &intl) > 0) {
        if (CORASzHashSetValue(&intl, "provider", kDNSPodChina) < 0) {
            syslog(LOG_ERR, "[%s (%s:%d)] Failed to set hash for name %s\n", kStep, kUpdaterLogUnit,
                   __LINE__, "provider");
        } else if (CORAFileAddSection(kDDNSConf, kDNSPodChina, intl, kTabLine) != 1) {
            STEP_LOG(LOG_INFO, "[%s] failed to convert the DDNS configuration to %s", kStep,
                     kDNSPodChina);
        } else if (CORAFileRemoveSection(kDDNSConf, kDNSPodIntl) >= 0) {
            STEP_LOG(LOG_INFO, "[%s] converted the DDNS configuration to %s", kStep, kDNSPodChina);
        }
    }
    CORASzHashFree(china);
    CORASzHashFree(intl);
    return 0;
}

// Retires the Orange SMS provider: its section goes, and where it was the
// selected provider, SMS notification is switched off with the default
// provider and no account. An appliance that never set up SMS has no
// configuration and nothing to retire.
int32_t UpdateSmsProviderOrange(void) {
    if (CORAFileIsRegular(kSmsConf) != 1) return 0;
    if (CORAFileRemoveSection(kSmsConf, kOrange) < 0) {
        STEP_LOG_ERR("Failed to remove section [%s] from %s" XETO_ERR_FMT, kOrange, kSmsConf,
                     XETO_ERR_ARGS);
        return -1;
    }
    char server[64] = {};
    if (CORAFileGetSectionValue(kSmsConf, kSmsSection, "server", server, sizeof server) < 0) {
        STEP_LOG_ERR("Failed to get section value [%s] from %s in %s" XETO_ERR_FMT, "server",
                     kSmsSection, kSmsConf, XETO_ERR_ARGS);
        return -1;
    }
    if (std::strcmp(server, kOrange) != 0) return 0;
    static constexpr const char *kReset[][2] = {
        {"sms_enable", "no"}, {"server", "clickatell"}, {"user", ""}, {kPasswd, ""}};
    for (const auto &[key, value] : kReset) {
        if (CORAFileSetSectionValue(kSmsConf, kSmsSection, key, value, kTabQuotedLine) < 0) {
            STEP_LOG_ERR("Failed to set section value [%s] from %s in %s" XETO_ERR_FMT, key,
                         kSmsSection, kSmsConf, XETO_ERR_ARGS);
            return -1;
        }
    }
    return 0;
}
