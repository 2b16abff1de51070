// The share, volume, disk and LUN backup lookups of the system library:
// one line per case; the lookups that read the appliance's real files run
// in private mounts.
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/file_lock.h"
#include "core/list.h"
#include "support/private_mounts.h"
#include "support/syslog_capture.h"
#include "system/disk.h"
#include "system/lunbkp.h"
#include "system/share_enum.h"
#include "system/volume.h"

namespace {

struct DiskCase {
    const char *path;
    // Kind 0 with number and unit 0 is the expected result for a path that is not a disk.
    int kind, number, unit;
};

TEST(DiskPathParse, Cases) {
    const DiskCase cases[] = {
        {"/dev/sda", XETO_DISK_KIND_INTERNAL, 1, 0},
        {"/dev/sdd", XETO_DISK_KIND_INTERNAL, 4, 0},
        {"/dev/eunit1/sdb", XETO_DISK_KIND_EUNIT, 2, 1},
        {"/dev/eunit12/sda", XETO_DISK_KIND_EUNIT, 1, 12},
        {"/dev/esata1", XETO_DISK_KIND_ESATA, 1, 0},
        {"/dev/esata10", XETO_DISK_KIND_ESATA, 10, 0},
        {"/dev/sda1", 0, 0, 0},
        {"/dev/sdA", 0, 0, 0},
        {"/dev/md0", 0, 0, 0},
        {"/dev/eunit0/sda", 0, 0, 0},
        {"/dev/eunit100/sda", 0, 0, 0},
        {"/dev/eunit1/", 0, 0, 0},
        {"/dev/eunit1", 0, 0, 0},
        {"/dev/esata", 0, 0, 0},
        {"/dev/esata01", 0, 0, 0},
        {"sda", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const DiskCase &c : cases) {
        // The 9s show that every field is overwritten, including for paths that are not
        // recognised.
        XETO_DISK_PATH d{9, 9, 9};
        // Parsing returns 0 even for a path it does not recognise, reporting kind 0; only a null
        // path is an error. Internal disks number by letter (sda is 1, sdd is 4), expansion units
        // 1 to 99 also give the unit, and eSATA numbers may not start with 0. Partitions and
        // capital letters are refused.
        ASSERT_EQ(XETODiskPathParse(c.path, &d), 0) << c.path;
        EXPECT_EQ(d.kind, c.kind) << c.path;
        EXPECT_EQ(d.number, c.number) << c.path;
        EXPECT_EQ(d.unit, c.unit) << c.path;
    }
    XETO_DISK_PATH d;
    EXPECT_EQ(XETODiskPathParse(nullptr, &d), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
}

TEST(EunitNameGet, NameOfTheUnit) {
    char name[32];
    ASSERT_EQ(XETOEunitNameGet("/dev/eunit2/sdc", name, sizeof name), 0);
    // "Expansion Unit 2" takes 17 bytes with its terminator, so the 8-byte buffer below fails with
    // CORA_ERR_BUFFER_TOO_SMALL. A path outside an expansion unit is a bad parameter.
    EXPECT_STREQ(name, "Expansion Unit 2");
    EXPECT_EQ(XETOEunitNameGet("/dev/sda", name, sizeof name), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    char small[8];
    EXPECT_EQ(XETOEunitNameGet("/dev/eunit2/sdc", small, sizeof small), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BUFFER_TOO_SMALL);
}

struct VolumeCase {
    const char *path;
    int result;
    const char *volume;
};

TEST(ShareNamePathGet, Cases) {
    const VolumeCase cases[] = {
        {"/volume1/photo/2012", 0, "/volume1"},
        {"/volume1/photo", 0, "/volume1"},
        {"/volume1", 0, "/volume1"},
        {"/volume12/a", 0, "/volume12"},
        {"/volumeUSB1/usbshare/x", 0, "/volumeUSB1"},
        {"/volumeSATA/satashare/x", 0, "/volumeSATA"},
        {"/volumeX1/a", 0, "/volumeX1"},
        {"/volume/a", -1, ""},
        {"/volume1x/a", -1, ""},
        {"/etc/passwd", -1, ""},
        {"volume1/a", -1, ""},
        {"/", -1, ""},
    };
    for (const VolumeCase &c : cases) {
        char v[64] = "junk";
        // The volume is the leading "/volume" folder plus a non-empty suffix of digits or of USB,
        // SATA or X forms, as in the table. "/volume" alone, a suffix like "1x" and relative or
        // non-volume paths fail.
        EXPECT_EQ(XETOShareNamePathGet(c.path, v, sizeof v), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_STREQ(v, c.volume) << c.path;
        }
    }
    char small[4];
    // "/volume1" needs 9 bytes with its terminator, more than the 4 given.
    EXPECT_EQ(XETOShareNamePathGet("/volume1/a", small, sizeof small), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BUFFER_TOO_SMALL);
}

void Write(const char *path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void InAppliance(const std::function<void()> &body) {
    std::string why;
    if (!xeto::test::PrivateMountsAvailable(&why)) GTEST_SKIP() << why;
    // Runs the body on private /tmp and /usr/xeto/etc mounts and fails the test if the mount
    // helper reports failure.
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/tmp", "/usr/xeto/etc"}, body));
}

std::vector<std::string> Names(const SzList *list) {
    std::vector<std::string> names;
    // Copies the list's strings in index order so whole lists can be compared with one check.
    for (int i = 0; i < CORASzListCount(list); ++i) names.emplace_back(CORASzListGet(list, i));
    return names;
}

// Covers a section without a path ([global]), spaces around "=", a subfolder of a USB share, a
// trailing slash, two share_state values, a repeated [photo] and [homes].
const char kConf[] =
    "[global]\n\tworkgroup=W\n"
    "[photo]\n\tpath=/volume1/photo\n"
    "[usbroot]\n\tpath = /volumeUSB1/usbshare\n"
    "[usbsub]\n\tpath=/volumeUSB1/usbshare/sub\n"
    "[usbslash]\n\tpath=/volumeUSB2/usbshare/\n"
    "[sata]\n\tpath=/volumeSATA/satashare\n"
    "[away]\n\tpath=/volume2/away\n\tshare_state=3\n"
    "[half]\n\tpath=/volume2/half\n\tshare_state=1\n"
    "[photo]\n\tpath=/volume9/dup\n"
    "[homes]\n\tpath=/volume1/homes\n";

TEST(ShareEnum, SelectsByFlags) {
    InAppliance([] {
        Write(kSmbConf, kConf);
        struct Case {
            int flags;
            std::vector<std::string> names;
        };
        // As expected here, ALL leaves out global, usbsub, away (state 3), the second photo and
        // homes. LOCAL keeps volume-numbered shares, including away. USB keeps only shares at the
        // usbshare folder itself, with or without a trailing slash.
        const Case cases[] = {
            {XETO_SHARE_ENUM_ALL, {"photo", "usbroot", "usbslash", "sata", "half"}},
            {XETO_SHARE_ENUM_LOCAL, {"photo", "away", "half"}},
            {XETO_SHARE_ENUM_USB, {"usbroot", "usbslash"}},
            {XETO_SHARE_ENUM_SATA, {"sata"}},
        };
        for (const Case &c : cases) {
            SzList *list = CORASzListAlloc(1024);
            ASSERT_NE(list, nullptr);
            // The return value equals the number of names added to the list.
            EXPECT_EQ(XETOShareEnum(c.flags, &list), static_cast<int>(c.names.size()));
            EXPECT_EQ(Names(list), c.names) << c.flags;
            CORASzListFree(list);
        }
        char path[64];
        ASSERT_EQ(XETOSharePathGet("usbroot", path, sizeof path), 0);
        // The blanks around "=" in the usbroot section are not part of the path.
        EXPECT_STREQ(path, "/volumeUSB1/usbshare");
        EXPECT_EQ(XETOSharePathGet("nope", path, sizeof path), -1);
        EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_NOT_FOUND);
        // A section without a path is not a share.
        EXPECT_EQ(XETOSharePathGet("global", path, sizeof path), -1);
        char small[8];
        // "/volume1/photo" is 14 characters, so an 8-byte buffer is too small.
        EXPECT_EQ(XETOSharePathGet("photo", small, sizeof small), -1);
        EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BUFFER_TOO_SMALL);
    });
}

TEST(ShareEnum, NoConfigurationNoShares) {
    InAppliance([] {
        SzList *list = CORASzListAlloc(1024);
        ASSERT_NE(list, nullptr);
        // A missing configuration file gives zero shares, not an error.
        EXPECT_EQ(XETOShareEnum(XETO_SHARE_ENUM_ALL, &list), 0);
        EXPECT_EQ(CORASzListCount(list), 0);
        CORASzListFree(list);
    });
}

// A writer holding the share configuration lock keeps the reader out.
TEST(ShareEnum, LockHeldByWriterFails) {
    InAppliance([] {
        Write(kSmbConf, kConf);
        // The parent holds the lock exclusively for the whole time the child runs.
        ASSERT_EQ(CORAFileLock(CORA_LOCK_SMB | CORA_LOCK_EX_NB, 0), 0);
        pid_t child = fork();
        if (child == 0) {
            // Another process: the lock table's locks are per open file.
            xeto::LockTableCloseAll();
            SzList *list = CORASzListAlloc(1024);
            const int r = XETOShareEnum(XETO_SHARE_ENUM_ALL, &list);
            // The child reports success only if the enumeration gave up with CORA_ERR_LOCK_TIMEOUT
            // rather than reading the file.
            _exit(r == -1 && CORAErrorCodeGet() == CORA_ERR_LOCK_TIMEOUT ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Releases the lock so the private mounts can be left with nothing held.
        EXPECT_EQ(CORAFileUnlock(CORA_LOCK_SMB), 0);
    });
}

// The error lines logged (the volume parser adds a debug line of its own
// for a path on no volume).
std::vector<std::string> ErrorLines() {
    std::vector<std::string> out;
    const std::vector<std::string> texts = xeto::test::CapturedSyslogTexts();
    // Indexes both captures with the same i, relying on CapturedSyslogTexts and CapturedSyslog
    // holding the same lines in the same order.
    for (size_t i = 0; i < texts.size(); ++i) {
        if (xeto::test::CapturedSyslog()[i].priority == LOG_ERR) out.push_back(texts[i]);
    }
    return out;
}

// A share's folder stays on its volume: the lookup refuses "..", a path on
// no volume and a link on the way that leads off the volume, with one line
// saying why; links within the volume and folders not made yet are fine.
TEST(SharePathGet, RefusesPathsOffTheirVolume) {
    std::string why;
    if (!xeto::test::PrivateMountsAvailable(&why)) GTEST_SKIP() << why;
    // Private /volume1 and /volume2 let the test create folders and links under volume paths.
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/tmp", "/usr/xeto/etc", "/volume1", "/volume2"}, [] {
        ASSERT_EQ(::mkdir("/volume1/photo", 0755), 0);
        // "loop" points to itself, so following it fails. "root" leads to "/", and the path
        // through it back to /volume1/photo is accepted because it ends on the volume again.
        const std::pair<const char *, const char *> links[] = {
            {"/volume1/photo", "/volume1/inside"},
            {"photo", "/volume1/relative"},
            {"/etc", "/volume1/out"},
            {"../volume2", "/volume1/up"},
            {"/volume1/out", "/volume1/chain"},
            {"/volume1/loop", "/volume1/loop"},
            {"/etc/nowhere", "/volume1/dangling"},
            {"/", "/volume1/root"},
        };
        for (const auto &[target, link] : links) ASSERT_EQ(::symlink(target, link), 0) << link;
        struct Case {
            const char *path;
            const char *refusal;  // what the log line says after the share, or nullptr
        };
        const Case cases[] = {
            {"/volume1/photo", nullptr},
            {"/volume1/inside/2012", nullptr},
            {"/volume1/relative", nullptr},
            {"/volume1/not/made/yet", nullptr},
            {"/volume1/root/volume1/photo", nullptr},
            {"/volume1/photo/../../etc", ": it holds \"..\""},
            {"/volume1/..", ": it holds \"..\""},
            {"/etc", ": not on a volume"},
            {"/volume1/out", ": it leads to /etc, off volume /volume1"},
            {"/volume1/out/shadow", ": it leads to /etc/shadow, off volume /volume1"},
            {"/volume1/up/x", ": it leads to /volume2/x, off volume /volume1"},
            {"/volume1/chain", ": it leads to /etc, off volume /volume1"},
            {"/volume1/dangling/x", ": it leads to /etc/nowhere/x, off volume /volume1"},
            {"/volume1/root", ": it leads to /, off volume /volume1"},
            {"/volume1/loop/x", ": cannot follow it (Too many levels of symbolic links)"},
        };
        for (const Case &c : cases) {
            // Each case rewrites the configuration with a single share "s" holding the path under
            // test.
            Write(kSmbConf, std::string("[s]\n\tpath=") + c.path + "\n");
            // Cleared so that the assertions below see only the lines of this one lookup.
            xeto::test::ClearSyslog();
            char path[256] = "junk";
            if (c.refusal == nullptr) {
                EXPECT_EQ(XETOSharePathGet("s", path, sizeof path), 0) << c.path;
                EXPECT_STREQ(path, c.path);
                EXPECT_TRUE(xeto::test::CapturedSyslog().empty()) << c.path;
                continue;
            }
            EXPECT_EQ(XETOSharePathGet("s", path, sizeof path), -1) << c.path;
            EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_PERMISSION) << c.path;
            // A refusal fails with CORA_ERR_PERMISSION and logs exactly one error line: the share,
            // its path, and the reason as the resolved target against its volume.
            EXPECT_EQ(ErrorLines(),
                      std::vector<std::string>{std::string("share_enum:N Refused path ") + c.path +
                                               " of share s" + c.refusal});
        }
    }));
}

TEST(LunBkpTaskGet, ReadsTheTaskSection) {
    InAppliance([] {
        // std::ofstream does not create folders, so the lunbkp folder is made before the task file
        // is written.
        ASSERT_EQ(::mkdir("/usr/xeto/etc/lunbkp", 0755), 0);
        Write(kLunBkpTaskConf,
              "[net]\n\tlunname=\"LUN-1\"\n\tbkp_server=\"nas2\"\n\tbkp_ip=\"10.0.0.2\"\n"
              "\tschedule_id=\"4\"\n"
              "[local]\n\tlunname=\"LUN-2\"\n\tfull_path=\"/volume1/lun\"\n"
              "[empty]\n"
              "[long]\n\tbkp_ip=\"" +
                  std::string(80, '1') + "\"\n");
        XETO_LUNBKP_TASK t;
        // A section with values returns 1. Quotes are stripped, and keys the section lacks come
        // back as empty strings, as szFullPath for "net" and szBkpServer for "local".
        ASSERT_EQ(XETOLunBkpTaskGet("net", &t), 1);
        EXPECT_STREQ(t.szName, "net");
        EXPECT_STREQ(t.szLunName, "LUN-1");
        EXPECT_STREQ(t.szBkpServer, "nas2");
        EXPECT_STREQ(t.szBkpIp, "10.0.0.2");
        EXPECT_STREQ(t.szScheduleId, "4");
        EXPECT_STREQ(t.szFullPath, "");
        ASSERT_EQ(XETOLunBkpTaskGet("local", &t), 1);
        EXPECT_STREQ(t.szFullPath, "/volume1/lun");
        EXPECT_STREQ(t.szBkpServer, "");
        // A section with no keys and an absent section both give 0, not an error.
        EXPECT_EQ(XETOLunBkpTaskGet("empty", &t), 0);
        EXPECT_EQ(XETOLunBkpTaskGet("none", &t), 0);
        // The 80-character bkp_ip does not fit its field and fails with CORA_ERR_BUFFER_TOO_SMALL.
        // An empty task name is also refused.
        EXPECT_EQ(XETOLunBkpTaskGet("long", &t), -1);
        EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(XETOLunBkpTaskGet("", &t), -1);
    });
}

}  // namespace
