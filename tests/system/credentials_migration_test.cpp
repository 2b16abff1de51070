// Migration steps of stored passwords and of the DDNS and SMS settings, run
// through the real updater in the sandbox (rows of the migration fixture).
//
// Password rows take a password from each older stored form to the current
// one; the library's reveal (Base64, then the scrambler over the decoded
// length) must give back the same bytes, for empty, one-byte, short and
// longest passwords, non-ASCII ones and ones whose scrambled form holds a
// zero byte.
#include <syslog.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/crypt.h"
#include "support/migration_fixture.h"
#include "support/migration_rows.h"

namespace xeto::test {
namespace {

constexpr char kInfo[] = "/etc/xetoinfo.conf";
constexpr char kDDNS[] = "/etc/ddns.conf";
constexpr char kSms[] = "/usr/xeto/etc/xetosms.conf";
constexpr char kSvc[] = "before_service_start";

// The SMS configuration names no selected provider.
const SyslogLine kNoSmsSelection =
    Err("updater_lib:N Failed to get section value [server] from xetosms in "
        "/usr/xeto/etc/xetosms.conf[0x2200 file_get_section:N]");

// The failure of the step of build number `build` (of its second row when
// `second`): its own lines, then the engine's.
RowLogs Failed(int build, std::vector<SyslogLine> lines, bool second = false) {
    lines.push_back(Err("libconfigupdate:N failed to exec " + std::to_string(build)));
    if (second) return {{build, {}}, {build, lines}};
    return {{build, lines}};
}

// ---- password forms, made with the platform library --------------------------------

std::string Scramble(const std::string &bytes) {
    std::string out(bytes.size(), '\0');
    size_t cb = out.size();
    EXPECT_EQ(XETOBufCrypt(bytes.data(), bytes.size(), out.data(), &cb), 0);
    return out;
}

std::string Base64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    EXPECT_EQ(XETOEncodingBase64Encode(bytes.data(), bytes.size(), out.data(), out.size(), 0), 1);
    out.resize(out.size() - 1);
    return out;
}

// The current stored form.
std::string Stored(const std::string &plain) {
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    EXPECT_NE(CORACryptSzEncrypt(plain.c_str(), out.data(), out.size()), nullptr);
    out.resize(out.size() - 1);
    return out;
}

// The older scrambled form: the scrambled bytes and, when their count is
// not a multiple of three, the terminating zero, as Base64.
std::string OldForm(const std::string &plain) {
    std::string data = Scramble(plain);
    if (data.size() % 3 != 0) data.push_back('\0');
    return plain.empty() ? "" : Base64(data);
}

// The library's reveal of the current stored form.
std::string Reveal(const std::string &stored) {
    std::string bytes(stored.size(), '\0');
    size_t cb = bytes.size();
    EXPECT_EQ(XETOEncodingBase64Decode(stored.data(), stored.size(), bytes.data(), &cb), 1);
    bytes.resize(cb);
    return Scramble(bytes);
}

// Bytes that must not be in a value of a configuration line.
bool awkward(char ch) {
    return ch == '\0' || ch == '"' || ch == '\\' || ch == '\n' || ch == '\r' || ch == '\t' ||
           ch == ' ' || ch == '=' || ch == '#' || ch == '[' || ch == ']';
}

// A password of `len` bytes whose scrambled form has a zero byte at the
// start of a group of three (where the older encoder stopped), well inside.
std::string WithScrambledZero(size_t len) {
    const std::string zeros = Scramble(std::string(len, '\0'));  // what scrambles to 0
    std::string p(len, 'k');
    for (size_t i = len / 3 / 3 * 3 + 3; i + 1 < len; i += 3) {
        if (!awkward(zeros[i])) {
            p[i] = zeros[i];
            if (Scramble(p)[i] == '\0') return p;
        }
    }
    ADD_FAILURE() << "no zero could be placed";
    return p;
}

// Longest passwords the forms allow: the scrambled event-mail password goes
// through an encoder of 3072 bytes, the SMS one through 4095-byte buffers,
// a DDNS one through 173-byte buffers.
constexpr size_t kLongestEventPass = 2301;
constexpr size_t kLongestSmsPass = 3069;
constexpr size_t kLongestDDNSPass = 129;

std::vector<std::string> Passwords(size_t longest) {
    return {"",
            "x",
            "s3cr3t!P",
            "p\xc3\xa4ssw\xc3\xb6rd-\xe2\x82\xac",  // non-ASCII
            WithScrambledZero(8),
            WithScrambledZero(longest),
            std::string(longest, 'L')};
}

// The reveal gives back every test password from its stored form (so the
// rows below check what the appliance will read).
TEST(CredentialForms, StoredFormRevealsThePassword) {
    for (const std::string &p : Passwords(kLongestSmsPass)) {
        EXPECT_EQ(Reveal(Stored(p)), p);
        EXPECT_LE(Stored(p).size() + 1, 4095u);
    }
    // The zero sits where the older encoder stopped: a group's first byte.
    const std::string p = WithScrambledZero(8);
    EXPECT_NE(Scramble(p).find('\0'), std::string::npos);
}

std::string Name(const char *what, size_t i) {
    return std::string(what) + "_" + std::to_string(i);
}

// ---- UpdateEventPassCrypted (2178) and UpdateEventPassEncrypt (2205) ---------------

std::vector<MigrationCase> EventPassRows() {
    std::vector<MigrationCase> rows;
    const std::vector<std::string> passwords = Passwords(kLongestEventPass);
    for (size_t i = 0; i < passwords.size(); ++i) {
        const std::string &p = passwords[i];
        // From the clear password through both steps in one run. Runs from
        // 2178 also meet the file-sharing password and start-script rows,
        // which fail on an appliance without those files.
        rows.push_back(
            {.name = Name("event_clear_to_stored", i),
             .before = {{kInfo, "eventpass=\"" + p + "\"\nmailenable=\"yes\"\n"}},
             .version = VersionFile(2178),
             .after = {{kInfo, "mailenable=\"yes\"\neventpasscrypted=\"" + Stored(p) + "\"\n"}},
             .status = 255,
             .syslog = ServiceRunOlder(2178),
             .secrets = {p, OldForm(p)}});
        // From the scrambled form of the builds in between.
        rows.push_back({.name = Name("event_scrambled_to_stored", i),
                        .before = {{kInfo, "eventpasscrypted=\"" + OldForm(p) + "\"\n"}},
                        .version = VersionFile(2205),
                        .after = {{kInfo, "eventpasscrypted=\"" + Stored(p) + "\"\n"}},
                        .syslog = ServiceRunOlder(2205),
                        .secrets = {p}});
    }
    const std::string p = WithScrambledZero(8);
    // The run at the next boot phase finds the stored form and keeps it.
    rows.push_back({.name = "event_second_run_keeps_stored_form",
                    .before = {{kInfo, "eventpasscrypted=\"" + Stored(p) + "\"\n"}},
                    .version = VersionFile(2178),
                    .status = 255,
                    .syslog = ServiceRunOlder(2178),
                    .secrets = {p}});
    rows.push_back({.name = "event_no_password_changes_nothing",
                    .before = {{kInfo, "mailenable=\"no\"\n"}},
                    .version = VersionFile(2178),
                    .status = 255,
                    .syslog = ServiceRunOlder(2178)});
    // A bare "eventpass=" has no value: nothing to scramble, nothing lost.
    rows.push_back({.name = "event_bare_key_kept",
                    .before = {{kInfo, "eventpass=\n"}},
                    .version = VersionFile(2178),
                    .status = 255,
                    .syslog = ServiceRunOlder(2178)});
    // Too long for the scrambled form: the clear password stays (a
    // failure), it is not cut.
    const std::string tooLong(kLongestEventPass + 1, 'L');
    rows.push_back(
        {.name = "event_too_long_kept",
         .before = {{kInfo, "eventpass=\"" + tooLong + "\"\n"}},
         .version = VersionFile(2178),
         .status = 255,
         .syslog = ServiceRunOlder(
             2178, Failed(2178, {Err("updater_lib:N XETOEncodingBase64Encode failed")}))});
    // Not Base64 (a trailing blank; a length that is not a multiple of 4;
    // binary): left as it is.
    const std::string bad[] = {"c2VjcmV0 ", "c2VjcmV", std::string("\x01\xff\x7f", 3)};
    for (size_t i = 0; i < std::size(bad); ++i) {
        rows.push_back(
            {.name = Name("event_not_base64_kept", i),
             .before = {{kInfo, "eventpasscrypted=\"" + bad[i] + "\"\n"}},
             .version = VersionFile(2205),
             .status = 255,
             .syslog = ServiceRunOlder(
                 2205, Failed(2205, {Err("updater_lib:N XETOEncodingBase64Decode failed")}))});
    }
    return OlderRows(rows);
}

// ---- UpdateSmsPassEncrypt (2205) -------------------------------------------------------

std::string SmsConf(const std::string &passwd) {
    return "[xetosms]\n\tserver=\"clickatell\"\n\tpasswd=\"" + passwd +
           "\"\n[clickatell]\n\tapi=1\n";
}

// The section as the step writes it back: every entry in the line format of
// the system configuration file.
std::string SmsConfAfter(const std::string &passwd) {
    return "[xetosms]\npasswd=\"" + passwd + "\"\nserver=\"clickatell\"\n[clickatell]\n\tapi=1\n";
}

std::vector<MigrationCase> SmsPassRows() {
    std::vector<MigrationCase> rows;
    const std::vector<std::string> passwords = Passwords(kLongestSmsPass);
    for (size_t i = 0; i < passwords.size(); ++i) {
        const std::string &p = passwords[i];
        rows.push_back({.name = Name("sms_scrambled_to_stored", i),
                        .before = {{kSms, SmsConf(OldForm(p))}},
                        .version = VersionFile(2205),
                        .after = {{kSms, SmsConfAfter(Stored(p))}},
                        .syslog = ServiceRunOlder(2205),
                        .secrets = {p}});
    }
    // The run at the next boot phase finds the stored form and keeps it.
    const std::string p = WithScrambledZero(kLongestSmsPass);
    rows.push_back({.name = "sms_second_run_keeps_stored_form",
                    .before = {{kSms, SmsConfAfter(Stored(p))}},
                    .version = VersionFile(2205),
                    .syslog = ServiceRunOlder(2205),
                    .secrets = {p}});
    // Binary, half-written: no [xetosms] password to read, and (a later
    // row) no selected provider.
    rows.push_back({.name = "sms_binary_file_changes_nothing",
                    .before = {{kSms, std::string("[xeto\0sms]\n\tpasswd=\xff\xfe", 19)}},
                    .version = VersionFile(2205),
                    .status = 255,
                    .syslog = ServiceRunOlder(2205, Failed(3763, {kNoSmsSelection}))});
    rows.push_back({.name = "sms_no_file_changes_nothing",
                    .version = VersionFile(2205),
                    .syslog = ServiceRunOlder(2205)});
    rows.push_back(
        {.name = "sms_not_base64_kept",
         .before = {{kSms, SmsConf("a=b")}},
         .version = VersionFile(2205),
         .status = 255,
         .syslog = ServiceRunOlder(
             2205, Failed(2205, {Err("updater_lib:N XETOEncodingBase64Decode failed")}, true))});
    return OlderRows(rows);
}

// ---- DDNS: UpdateDDNSPassEncrypt (3798), UpdateDDNSHeartbeat (2636),
// UpdateDDNSConfDNSPod (3744) ----------------------------------------------------------

std::vector<MigrationCase> DDNSRows() {
    const std::string p129 = WithScrambledZero(kLongestDDNSPass);
    const std::string p130(kLongestDDNSPass + 1, 'q');
    const std::string nonAscii = "p\xc3\xa4ss";
    return OlderRows({
        // Every section's password, up to 129 characters; a longer one, a
        // section without one and a name longer than 15 characters (found
        // under its cut name only) stay as they are.
        {.name = "ddns_passwords_encrypted",
         .before = {{kDDNS, "[Marandel]\n\tuser=me\n\tpasswd=" + nonAscii +
                                "\n[dnspod.com]\n\tpasswd=" + p129 + "\n[noip]\n\tpasswd=" + p130 +
                                "\n[empty]\n[a-provider-with-a-long-name]\n\tpasswd=x\n"}},
         .version = VersionFile(3798),
         .after = {{kDDNS, "[Marandel]\n\tpasswd=" + Stored(nonAscii) +
                               "\n\tuser=me\n[dnspod.com]\n\tpasswd=" + Stored(p129) +
                               "\n[noip]\n\tpasswd=" + p130 +
                               "\n[empty]\n[a-provider-with-a-long-name]\n\tpasswd=x\n"}},
         .syslog = ServiceRunOlder(3798),
         .secrets = {nonAscii, p129}},
        // Each run encrypts whatever is there.
        {.name = "ddns_second_run_encrypts_again",
         .before = {{kDDNS, "[noip]\n\tpasswd=" + Stored("x") + "\n"}},
         .version = VersionFile(3798),
         .after = {{kDDNS, "[noip]\n\tpasswd=" + Stored(Stored("x")) + "\n"}},
         .syslog = ServiceRunOlder(3798)},
        {.name = "ddns_no_file_changes_nothing",
         .version = VersionFile(3798),
         .syslog = ServiceRunOlder(3798)},
        {.name = "ddns_binary_file_changes_nothing",
         .before = {{kDDNS, std::string("\0\x01[\xff\n\tpasswd=x", 12)}},
         .version = VersionFile(3798),
         .syslog = ServiceRunOlder(3798)},
        // The heartbeat of the maker's own service goes on (its password is
        // then encrypted by the later row).
        {.name = "ddns_heartbeat_on",
         .before = {{kDDNS,
                     "[dnspod.cn]\n\tuser=a\n[Marandel]\n\tenable_heartbeat=no\n\tuser=me\n"}},
         .version = VersionFile(2636),
         .after = {{kDDNS,
                    "[dnspod.cn]\n\tuser=a\n[Marandel]\n\tenable_heartbeat=yes\n\tuser=me\n"}},
         .syslog = ServiceRunOlder(2636)},
        {.name = "ddns_heartbeat_empty_section_untouched",
         .before = {{kDDNS, "[Marandel]\n[noip]\n\tuser=a\n"}},
         .version = VersionFile(2636),
         .syslog = ServiceRunOlder(2636)},
        // The international DNSPod section moves under the China id.
        {.name = "ddns_dnspod_renamed",
         .before = {{kDDNS, "[dnspod.com]\n\tprovider=dnspod.com\n\tuser=u\n[noip]\n\tuser=n\n"}},
         .version = VersionFile(3744),
         .after = {{kDDNS, "[noip]\n\tuser=n\n[dnspod.cn]\n\tprovider=dnspod.cn\n\tuser=u\n"}},
         .syslog =
             ServiceRunOlder(3744, {{3744,
                                     {{LOG_INFO,
                                       "updater_lib:N [UpdateDDNSConfDNSPod] converted the DDNS "
                                       "configuration to dnspod.cn"}}}})},
        {.name = "ddns_dnspod_china_present_untouched",
         .before = {{kDDNS, "[dnspod.cn]\n\tuser=c\n[dnspod.com]\n\tuser=u\n"}},
         .version = VersionFile(3744),
         .syslog = ServiceRunOlder(3744)},
        {.name = "ddns_dnspod_empty_international_untouched",
         .before = {{kDDNS, "[dnspod.com]\n[noip]\n\tuser=n\n"}},
         .version = VersionFile(3744),
         .syslog = ServiceRunOlder(3744)},
    });
}

// ---- UpdateSmsProviderOrange (3763) ----------------------------------------------------

std::vector<MigrationCase> OrangeRows() {
    return OlderRows({
        {.name = "sms_orange_retired",
         .before = {{kSms,
                     "[xetosms]\n\tserver=\"Orange\"\n\tsms_enable=\"yes\"\n\tuser=\"u\"\n"
                     "\tpasswd=\"c2VjcmV0\"\n[Orange]\n\turl=x\n[clickatell]\n\tapi=1\n"}},
         .version = VersionFile(3763),
         .after = {{kSms,
                    "[xetosms]\n\tpasswd=\"\"\n\tsms_enable=\"no\"\n\tserver=\"clickatell\"\n"
                    "\tuser=\"\"\n[clickatell]\n\tapi=1\n"}},
         .syslog = ServiceRunOlder(3763)},
        // The section goes even when another provider is selected.
        {.name = "sms_orange_section_removed_only",
         .before = {{kSms, "[xetosms]\n\tserver=\"clickatell\"\n[Orange]\n\turl=x\n"}},
         .version = VersionFile(3763),
         .after = {{kSms, "[xetosms]\n\tserver=\"clickatell\"\n"}},
         .syslog = ServiceRunOlder(3763)},
        // No SMS configuration: nothing to retire.
        // A second run: the provider is gone already.
        {.name = "sms_orange_second_run_changes_nothing",
         .before = {{kSms, "[xetosms]\n\tserver=\"clickatell\"\n\tsms_enable=\"no\"\n"}},
         .version = VersionFile(3763),
         .syslog = ServiceRunOlder(3763)},
        {.name = "sms_orange_no_file",
         .version = VersionFile(3763),
         .syslog = ServiceRunOlder(3763)},
        {.name = "sms_orange_no_selection_fails",
         .before = {{kSms, "[Orange]\n\turl=x\n"}},
         .version = VersionFile(3763),
         .after = {{kSms, ""}},
         .status = 255,
         .syslog = ServiceRunOlder(3763, Failed(3763, {kNoSmsSelection}))},
    });
}

TEST_P(MigrationTest, Credentials) {
    RunMigrationCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(EventPass, MigrationTest, ::testing::ValuesIn(EventPassRows()),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(DDNS, MigrationTest, ::testing::ValuesIn(DDNSRows()), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(SmsOrange, MigrationTest, ::testing::ValuesIn(OrangeRows()),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(SmsPass, MigrationTest, ::testing::ValuesIn(SmsPassRows()),
                         MigrationCaseName);

}  // namespace
}  // namespace xeto::test
