// Version records and the upgrade rules.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/private_mounts.h"
#include "support/syslog_capture.h"
#include "updater/version.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using xeto::test::CapturedSyslogTexts;
using xeto::test::ClearSyslog;

namespace {

// Reads the file as raw bytes. A missing file yields "", which the message-file checks rely on.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own temporary root, and the captured syslog is cleared so it sees only its
// own messages.
class VersionFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/xeto-version-XXXXXX";
        // mkdtemp fills in the X's of tmpl in place. dir_ copies the resulting path before tmpl
        // goes out of scope.
        dir_ = mkdtemp(tmpl);
        ClearSyslog();
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Write(const std::string &rel, const std::string &content, mode_t mode = 0644) {
        const fs::path p = dir_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
        // chmod runs after the write so the file can be created first. Modes such as 0200 then
        // make it unreadable to its owner.
        chmod(p.c_str(), mode);
    }
    // The system files below the root.
    void System(const std::string &version, const std::string &unique = "unique=\"xeto_x1\"\n") {
        // The system record is split across two files: the unique name in xetoinfo.conf and the
        // version fields in VERSION.
        Write("etc.defaults/xetoinfo.conf", unique);
        Write("etc.defaults/VERSION", version);
    }
    std::string Root() const { return dir_.string(); }
    fs::path dir_;
};

constexpr char kSys[] =
    "majorversion=\"4\"\nminorversion=\"112\"\nbuildphase=\"2\"\nbuildnumber=\"3000\"\n";

TEST_F(VersionFiles, SystemRecordIsReadAndConverted) {
    System(kSys);
    SysVersionInfo info{};
    int err = 0;
    ASSERT_EQ(UPDTGetSysVersion(Root().c_str(), &info, &err), 0);
    EXPECT_STREQ(info.szUnique, "xeto_x1");
    EXPECT_EQ(info.major, 4);
    EXPECT_EQ(info.minor, 112);
    // zpxVersion is major * 100 + minor % 100: 4 * 100 + 112 % 100 = 412.
    EXPECT_EQ(info.zpxVersion, 412);  // minor 112 counts as 12
    EXPECT_EQ(info.buildNumber, 3000);
    EXPECT_EQ(info.buildPhase, 2);
    EXPECT_EQ(err, 0);
}

struct SysCase {
    const char *name;
    const char *unique;  // xetoinfo.conf content
    const char *version;
    int err;
    // %I, for the xetoinfo.conf path, is also substituted.
    const char *log;  // with %R for the root and %P for the file path
};

class SysRefused : public VersionFiles, public ::testing::WithParamInterface<SysCase> {};

TEST_P(SysRefused, GivesItsCodeAndLine) {
    const SysCase &c = GetParam();
    System(c.version, c.unique);
    SysVersionInfo info{};
    int err = 0;
    EXPECT_EQ(UPDTGetSysVersion(Root().c_str(), &info, &err), -1);
    EXPECT_EQ(err, c.err);
    std::string log = c.log;
    // The expected paths contain a doubled slash between the root and "etc.defaults". Each tag is
    // replaced at most once.
    for (auto [tag, value] : {std::pair<std::string, std::string>{"%R", Root()},
                              {"%I", Root() + "//etc.defaults/xetoinfo.conf"},
                              {"%P", Root() + "//etc.defaults/VERSION"}}) {
        const size_t at = log.find(tag);
        if (at != std::string::npos) log.replace(at, 2, value);
    }
    // Exactly one syslog line is expected, prefixed "version:N ".
    EXPECT_THAT(CapturedSyslogTexts(), ElementsAre("version:N " + log));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SysRefused,
    ::testing::Values(
        SysCase{"NoUnique", "model=\"x\"\n", kSys, 8, "fail to read company in %I"},
        SysCase{"UniqueTooLong", "unique=\"123456789012345678901234567890123\"\n", kSys, 8,
                "fail to read company in %I"},
        SysCase{"NoMajor", "unique=\"a\"\n", "minorversion=\"1\"\n", 6,
                "fail to read major version in %P"},
        SysCase{"NoMinor", "unique=\"a\"\n", "majorversion=\"4\"\n", 6,
                "fail to read minor version in %P"},
        SysCase{"NoPhase", "unique=\"a\"\n", "majorversion=\"4\"\nminorversion=\"1\"\n", 6,
                "fail to read buildphase in %P"},
        SysCase{
            "BuildOfNineChars", "unique=\"a\"\n",
            "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"0\"\nbuildnumber=\"123456789\"\n",
            6, "fail to read buildnumber in %P"},
        SysCase{"BuildZero", "unique=\"a\"\n",
                "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"0\"\nbuildnumber=\"0\"\n", 6,
                "bad buildnumber or version of system in [%R]: 0, 4, 1"},
        SysCase{"ZpxTooLow", "unique=\"a\"\n",
                "majorversion=\"0\"\nminorversion=\"99\"\nbuildphase=\"0\"\nbuildnumber=\"5\"\n", 6,
                "bad buildnumber or version of system in [%R]: 5, 0, 99"}),
    [](const auto &info) { return std::string(info.param.name); });

// This package record yields zpxVersion 4 * 100 + 1 = 401.
constexpr char kPatch[] =
    "unique=\"xeto_x1\"\nmajorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"3\"\n"
    "buildnumber=\"3001\"\nextractsize=\"200000\"\npackageextractsize=\"3000\"\n"
    "indexdbextractsize=\"12\"\n";

TEST_F(VersionFiles, PackageRecordIsReadAndConverted) {
    Write("VERSION", kPatch);
    PatchVersionInfo info{};
    int err = 0;
    ASSERT_EQ(UPDTGetPatchVersion(Root().c_str(), &info, &err), 0);
    EXPECT_STREQ(info.szUnique, "xeto_x1");
    EXPECT_EQ(info.zpxVersion, 401);
    EXPECT_EQ(info.buildPhase, 3);
    EXPECT_EQ(info.buildNumber, 3001);
    EXPECT_EQ(info.extractSize, 200000);
    EXPECT_EQ(info.packageExtractSize, 3000);
    EXPECT_EQ(info.indexdbExtractSize, 12);
}

struct PatchCase {
    const char *name;
    const char *content;  // null: VERSION is a directory
    mode_t mode;
    int err;
    std::vector<std::string> log;  // %P: the VERSION path
};

class PatchRefused : public VersionFiles, public ::testing::WithParamInterface<PatchCase> {};

// Removes the first line starting with key=. The key must be present and must not appear earlier
// as part of another key.
std::string without(const std::string &text, const std::string &key) {
    const size_t at = text.find(key + "=");
    return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
}

TEST_P(PatchRefused, GivesItsCodeAndLine) {
    const PatchCase &c = GetParam();
    if (c.content) {
        Write("VERSION", c.content, c.mode);
    } else {
        // A directory named VERSION cannot be read as the record, which gives code 7.
        fs::create_directories(dir_ / "VERSION");
    }
    PatchVersionInfo info{};
    int err = 0;
    EXPECT_EQ(UPDTGetPatchVersion(Root().c_str(), &info, &err), -1);
    EXPECT_EQ(err, c.err);
    std::vector<std::string> expected;
    for (std::string l : c.log) {
        const size_t at = l.find("%P");
        if (at != std::string::npos) l.replace(at, 2, Root() + "/VERSION");
        expected.push_back("version:N " + l);
    }
    EXPECT_EQ(CapturedSyslogTexts(), expected);
}

// kPatch with `key` set to `value`.
std::string with(const std::string &key, const std::string &value) {
    const std::string text = kPatch;
    // Searching for "\n" + key + "=" matches only at a line start. That keeps "extractsize" from
    // matching inside "packageextractsize", at the cost of never matching the first line.
    const size_t at = text.find("\n" + key + "=") + 1;
    // Everything from the "=" up to, but not including, the line feed is replaced by the quoted
    // value.
    return text.substr(0, at) + key + "=\"" + value + "\"" + text.substr(text.find('\n', at));
}

const std::string kNoIndexdb = without(kPatch, "indexdbextractsize");
// Sizes the capacity arithmetic (doubling, margins) cannot take.
const std::string kNegativeExtract = with("extractsize", "-1");
// 2^63 - 1 still fits in a signed 64-bit value, but the capacity arithmetic cannot take it, so it
// is refused.
const std::string kHugePackage = with("packageextractsize", "9223372036854775807");
const std::string kOverflowingIndexdb = with("indexdbextractsize", "99999999999999999999");
const std::string kNoUnique = without(kPatch, "unique");
// Replaces the first "3001", the build number, with "0".
const std::string kBuildZero =
    std::string(kPatch).replace(std::string(kPatch).find("3001"), 4, "0");

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchRefused,
    ::testing::Values(
        PatchCase{"OwnerCannotRead", kPatch, 0200, 7, {"the file [%P]"}},
        PatchCase{"Empty", "", 0644, 7, {"the file [%P]"}},
        PatchCase{"Directory", nullptr, 0755, 7, {"the file [%P]"}},
        PatchCase{"NoUnique", kNoUnique.c_str(), 0644, 9, {}},
        PatchCase{"NoIndexdbSize", kNoIndexdb.c_str(), 0644, 7, {"Fail to get indexdb size"}},
        PatchCase{"NegativeSize",
                  kNegativeExtract.c_str(),
                  0644,
                  7,
                  {"bad extractsize of patch in [%P]: -1"}},
        PatchCase{"SizeNear2To63",
                  kHugePackage.c_str(),
                  0644,
                  7,
                  {"bad packageextractsize of patch in [%P]: 9223372036854775807"}},
        PatchCase{"SizeBeyond64Bits",
                  kOverflowingIndexdb.c_str(),
                  0644,
                  7,
                  {"bad indexdbextractsize of patch in [%P]: 99999999999999999999"}},
        PatchCase{"BuildZero",
                  kBuildZero.c_str(),
                  0644,
                  7,
                  {"bad buildnumber or version of patch in [%P]: 0, 4, 1"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A missing package file also gives code 7. No log line is checked.
TEST_F(VersionFiles, MissingPackageFileIsCodeSeven) {
    PatchVersionInfo info{};
    int err = 0;
    EXPECT_EQ(UPDTGetPatchVersion(Root().c_str(), &info, &err), -1);
    EXPECT_EQ(err, 7);
}

// The rules. They write the message file and the update log at their fixed
// paths, so each case runs with private /tmp and /var/log.
struct CheckCase {
    const char *name;
    int sysMajor, sysMinor, sysBuild;
    int patchMajor, patchBuild;
    int skipMinimum, allowEqual;
    int err;  // 0: allowed
    const char *log;
    const char *message;  // expected message file, "" for none
};

class CheckVersion : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckVersion, AppliesTheRules) {
    std::string why;
    if (!xeto::test::PrivateMountsAvailable(&why)) GTEST_SKIP() << why;
    const CheckCase &c = GetParam();
    // The check writes /tmp/update.message and /var/log/xetoupdate.log, so both folders are
    // private.
    xeto::test::InPrivateMounts({"/tmp", "/var/log"}, [&] {
        SysVersionInfo sys{};
        sys.major = c.sysMajor;
        sys.minor = c.sysMinor;
        // This uses the same zpx formula that UPDTGetSysVersion applies. The package side is
        // always minor 2, so its zpx is major * 100 + 2.
        sys.zpxVersion = c.sysMajor * 100 + c.sysMinor % 100;
        sys.buildNumber = c.sysBuild;
        sys.buildPhase = 1;
        PatchVersionInfo patch{};
        patch.major = c.patchMajor;
        patch.minor = 2;
        patch.buildPhase = 3;
        patch.buildNumber = c.patchBuild;
        patch.zpxVersion = c.patchMajor * 100 + 2;
        int err = 0;
        ClearSyslog();
        EXPECT_EQ(UPDTCheckVersion(&sys, &patch, c.skipMinimum, c.allowEqual, &err),
                  c.err ? -1 : 0);
        EXPECT_EQ(err, c.err);
        EXPECT_THAT(CapturedSyslogTexts(), ElementsAre(std::string("version:N ") + c.log));
        const std::string msg =
            std::string(c.message).empty() ? "" : std::string("extramsg=\"") + c.message + "\"\n";
        EXPECT_EQ(slurp("/tmp/update.message"), msg);
        const std::string log = slurp("/var/log/xetoupdate.log");
        // Only an allowed upgrade appends its "Upgrade from" line, with phases fixed at 1 and 3. A
        // refusal leaves the log empty.
        if (c.err == 0) {
            char line[128];
            std::snprintf(line, sizeof line,
                          "\tUpgrade from version %d.%d.1.%d to version %d.2.3.%d\n", c.sysMajor,
                          c.sysMinor, c.sysBuild, c.patchMajor, c.patchBuild);
            EXPECT_THAT(log, ::testing::EndsWith(line));
        } else {
            EXPECT_EQ(log, "");
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckVersion,
    ::testing::Values(CheckCase{"SystemMajorOne", 1, 0, 100, 4, 200, 0, 0, 13,
                                "orgMajorVersion=1, patch version: 4", ""},
                      CheckCase{"PackageMajorOne", 4, 0, 100, 1, 200, 1, 1, 13,
                                "orgMajorVersion=4, patch version: 1", ""},
                      CheckCase{"Zpx200", 2, 0, 100, 4, 200, 0, 0, 20, "orgZPXVersion=200",
                                "Please upgrade to ZPX 2.2 first."},
                      CheckCase{"Zpx201", 2, 1, 100, 4, 200, 0, 0, 20, "orgZPXVersion=201",
                                "Please upgrade to ZPX 4.0 first."},
                      CheckCase{"Zpx399", 3, 99, 100, 4, 200, 0, 0, 20, "orgZPXVersion=399",
                                "Please upgrade to ZPX 4.0 first."},
                      CheckCase{"Zpx400", 4, 0, 100, 4, 200, 0, 0, 0,
                                "orgBuildNumber = 100, newBuildNumber=200", ""},
                      CheckCase{"SkipMinimum", 2, 0, 100, 4, 200, 1, 0, 0,
                                "orgBuildNumber = 100, newBuildNumber=200", ""},
                      CheckCase{"EqualBuildRefused", 4, 0, 200, 4, 200, 0, 0, 10,
                                "orgBuildNumber = 200, newBuildNumber=200", ""},
                      CheckCase{"EqualBuildAllowed", 4, 0, 200, 4, 200, 1, 1, 0,
                                "orgBuildNumber = 200, newBuildNumber=200", ""},
                      CheckCase{"OlderBuildRefused", 4, 0, 201, 4, 200, 1, 1, 10,
                                "orgBuildNumber = 201, newBuildNumber=200", ""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
