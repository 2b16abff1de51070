// Fault injection for every operation that rewrites a configuration file:
// whatever step fails (the target is a directory, the file system is full
// or read-only, the final rename is refused), the operation reports the
// failure with its code, the target keeps every byte, and no temporary file
// is left beside it. And when nothing fails, the rewritten file keeps its
// owner, group and permission bits.
//
// File-system faults are real: a tiny or read-only tmpfs, or a bind mount
// over the target, made in a forked child with its own mount namespace.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/file.h"
#include "file_test_util.h"

namespace {

using kvtest::Hash;
using kvtest::ListDir;
using kvtest::ReadFile;
using kvtest::TempDir;
using kvtest::WriteFile;

constexpr int kSuccess = 0;  // expected code meaning "the operation succeeds"

struct Op {
    const char *name;
    std::function<int(const char *)> run;
    int dir_code;     // the target is a directory
    int full_code;    // no byte left on the file system
    int ro_code;      // the file system is read-only
    int rename_code;  // the target is a mount point: rename fails
    int ok_rc;        // result when nothing fails
};

int SetKeys(const char *path) {
    Hash set{{"k", "new"}, {"fresh", "v"}};
    Hash remove{{"other", ""}};
    return CORAFileSetKeys(path, set.get(), remove.get(), nullptr);
}

int SetSection(const char *path) {
    Hash hash{{"a", "2"}, {"b", "3"}};
    return CORAFileSetSection(path, "s", nullptr, hash.get(), "\t%s=%s\n");
}

int AddSection(const char *path) {
    // More than the free tail of the file's last page, so a full file
    // system cannot take it.
    static const std::string big(5000, 'v');
    Hash hash{{"a", big.c_str()}};
    return CORAFileAddSection(path, "t", hash.get(), "\t%s=%s\n");
}

const Op kOps[] = {
    {"set_key", [](const char *p) { return CORAFileSetKeyValue(p, "k", "new", nullptr); },
     CORA_ERR_OPEN, CORA_ERR_WRITE, CORA_ERR_OPEN, CORA_ERR_RENAME, 1},
    {"set_key_append", [](const char *p) { return CORAFileSetKeyValue(p, "fresh", "v", nullptr); },
     CORA_ERR_OPEN, CORA_ERR_WRITE, CORA_ERR_OPEN, CORA_ERR_RENAME, 1},
    {"remove_key", [](const char *p) { return CORAFileRemoveKey(p, "k"); }, CORA_ERR_OPEN,
     CORA_ERR_WRITE, CORA_ERR_OPEN, CORA_ERR_RENAME, 1},
    {"set_keys", SetKeys, CORA_ERR_OPEN, CORA_ERR_WRITE, CORA_ERR_OPEN, CORA_ERR_RENAME, 3},
    {"set_line", [](const char *p) { return CORAFileSetLine(p, "other", "other=2", 0); },
     CORA_ERR_OPEN, CORA_ERR_WRITE, CORA_ERR_OPEN, CORA_ERR_RENAME, 1},
    {"delete_line", [](const char *p) { return CORAFileSetLine(p, "other", nullptr, 0); },
     CORA_ERR_OPEN, CORA_ERR_WRITE, CORA_ERR_OPEN, CORA_ERR_RENAME, 1},
    {"set_section", SetSection, CORA_ERR_OPEN, CORA_ERR_WRITE, CORA_ERR_OPEN, CORA_ERR_RENAME, 1},
    {"remove_section", [](const char *p) { return CORAFileRemoveSection(p, "s"); }, CORA_ERR_OPEN,
     CORA_ERR_WRITE, CORA_ERR_OPEN, CORA_ERR_RENAME, 1},
    // Reading a directory fails before any rewrite starts.
    {"set_section_value",
     [](const char *p) { return CORAFileSetSectionValue(p, "s", "a", "2", "\t%s=%s\n"); },
     CORA_ERR_READ, CORA_ERR_WRITE, CORA_ERR_OPEN, CORA_ERR_RENAME, 0},
    // Appends in place: no rename to refuse.
    {"add_section", AddSection, CORA_ERR_OPEN, CORA_ERR_WRITE, CORA_ERR_OPEN, kSuccess, 1},
};

// Large enough that no rewrite fits in what a stdio buffer holds back.
std::string InitialContent() {
    std::string s = "k=old\nother=1\n[s]\n\ta=1\n[u]\n";
    for (int i = 0; i < 400; ++i) s += "\tpad" + std::to_string(i) + "=some value\n";
    return s;
}

// Runs `op` on `file` and checks the failure contract. "" when it held.
std::string CheckFailure(const Op &op, const std::string &file, int expected_code,
                         const std::vector<std::string> &expected_listing, const std::string &dir) {
    const std::optional<std::string> before = ReadFile(file);
    const int rc = op.run(file.c_str());
    std::string report;
    if (expected_code == kSuccess) {
        if (rc != op.ok_rc) report += " rc=" + std::to_string(rc);
        return report;
    }
    if (rc != -1) report += " rc=" + std::to_string(rc) + " (want -1)";
    if (CORAErrorCodeGet() != expected_code) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " code=0x%04X (want 0x%04X)", CORAErrorCodeGet(),
                      expected_code);
        report += buf;
    }
    if (ReadFile(file) != before) report += " target changed";
    if (ListDir(dir) != expected_listing) {
        report += " directory holds:";
        for (const auto &n : ListDir(dir)) report += " " + n;
    }
    return report;
}

class RewriteFault : public ::testing::TestWithParam<Op> {
  protected:
    void RunIsolated(const std::function<std::string()> &scenario) {
        const kvtest::Isolated run = kvtest::RunIsolated(scenario);
        if (run.skipped) GTEST_SKIP() << run.report;
        EXPECT_EQ("", run.report);
    }
    TempDir dir_;
    std::string file_ = dir_ / "conf";
};

TEST_P(RewriteFault, TargetIsADirectory) {
    const Op &op = GetParam();
    ASSERT_EQ(0, ::mkdir(file_.c_str(), 0755));
    EXPECT_EQ("", CheckFailure(op, file_, op.dir_code, {"conf"}, dir_.path()));
    EXPECT_TRUE(S_ISDIR(kvtest::Stat(file_).st_mode));
    EXPECT_TRUE(ListDir(file_).empty());
}

TEST_P(RewriteFault, FileSystemFull) {
    const Op &op = GetParam();
    RunIsolated([&]() -> std::string {
        if (std::string e = kvtest::MountTmpfs(dir_.path(), "size=256k"); !e.empty()) return e;
        if (!WriteFile(file_, InitialContent())) return "cannot write the target";
        kvtest::FillFileSystem(dir_.path());
        return CheckFailure(op, file_, op.full_code, {"conf", "filler"}, dir_.path());
    });
}

TEST_P(RewriteFault, FileSystemReadOnly) {
    const Op &op = GetParam();
    RunIsolated([&]() -> std::string {
        if (std::string e = kvtest::MountTmpfs(dir_.path(), "size=256k"); !e.empty()) return e;
        if (!WriteFile(file_, InitialContent())) return "cannot write the target";
        if (::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return std::string("remount read-only: ") + std::strerror(errno);
        }
        return CheckFailure(op, file_, op.ro_code, {"conf"}, dir_.path());
    });
}

TEST_P(RewriteFault, RenameRefused) {
    const Op &op = GetParam();
    ASSERT_TRUE(WriteFile(file_, InitialContent()));
    RunIsolated([&]() -> std::string {
        // A mount point cannot be replaced by rename (EBUSY).
        if (::mount(file_.c_str(), file_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return std::string("bind mount: ") + std::strerror(errno);
        }
        return CheckFailure(op, file_, op.rename_code, {"conf"}, dir_.path());
    });
}

TEST_P(RewriteFault, SuccessKeepsOwnerGroupAndMode) {
    const Op &op = GetParam();
    ASSERT_TRUE(WriteFile(file_, InitialContent()));
    ASSERT_EQ(0, ::chown(file_.c_str(), 1234, 5678));
    ASSERT_EQ(0, ::chmod(file_.c_str(), 0640));
    EXPECT_EQ(op.ok_rc, op.run(file_.c_str()));
    EXPECT_NE(InitialContent(), ReadFile(file_));
    const struct stat st = kvtest::Stat(file_);
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(5678u, st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{"conf"}, ListDir(dir_.path()));
}

INSTANTIATE_TEST_SUITE_P(Ops, RewriteFault, ::testing::ValuesIn(kOps),
                         [](const auto &info) { return std::string(info.param.name); });

// The key-value writers on a file that exists but that this process cannot
// open (not root, mode 0000): the file is not replaced by one that holds only
// the new keys; the call fails with the open code and the file keeps every
// byte. The folder is writable by everyone, so only the open fails.
class UnreadableTarget : public ::testing::TestWithParam<Op> {};

TEST_P(UnreadableTarget, IsNotReplaced) {
    const Op &op = GetParam();
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, InitialContent()));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0));
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0777));
    const kvtest::Isolated run = kvtest::RunIsolated([&]() -> std::string {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return std::string("cannot become nobody: ") + std::strerror(errno);
        }
        return CheckFailure(op, file, CORA_ERR_OPEN, {"conf"}, dir.path());
    });
    if (run.skipped) GTEST_SKIP() << run.report;
    EXPECT_EQ(InitialContent(), ReadFile(file));
}

INSTANTIATE_TEST_SUITE_P(KeyValueWriters, UnreadableTarget,
                         ::testing::Values(kOps[0], kOps[1], kOps[3]),
                         [](const auto &info) { return std::string(info.param.name); });

// A value cut by a full disk must not stay in the file: the append is undone.
TEST(AddSectionFault, FullFileSystemCutsTheFileBack) {
    TempDir dir;
    const std::string file = dir / "conf";
    const kvtest::Isolated run = kvtest::RunIsolated([&]() -> std::string {
        if (std::string e = kvtest::MountTmpfs(dir.path(), "size=64k"); !e.empty()) return e;
        if (!WriteFile(file, "[x]\nk=1\n")) return "cannot write the target";
        kvtest::FillFileSystem(dir.path());
        // A section far larger than any page the file system might still
        // find for the target.
        Hash hash{{"big", std::string(20000, 'v').c_str()}};
        if (CORAFileAddSection(file.c_str(), "t", hash.get(), nullptr) != -1) return "rc != -1";
        if (CORAErrorCodeGet() != CORA_ERR_WRITE) return "code != 0x0B00";
        if (ReadFile(file) != std::string("[x]\nk=1\n")) return "target changed";
        return "";
    });
    if (run.skipped) GTEST_SKIP() << run.report;
    EXPECT_EQ("", run.report);
}

// A missing target created directly on a full disk must not stay half
// written.
TEST(CreateFault, FullFileSystemLeavesNoHalfFile) {
    TempDir dir;
    const std::string file = dir / "conf";
    const kvtest::Isolated run = kvtest::RunIsolated([&]() -> std::string {
        if (std::string e = kvtest::MountTmpfs(dir.path(), "size=64k"); !e.empty()) return e;
        kvtest::FillFileSystem(dir.path());
        std::string report;
        if (CORAFileSetKeyValue(file.c_str(), "k", "v", nullptr) != -1) report += " set_key rc";
        if (CORAErrorCodeGet() != CORA_ERR_WRITE) report += " set_key code";
        if (CORAFileSetLine(file.c_str(), "k", "k=v", 0) != -1) report += " set_line rc";
        if (CORAErrorCodeGet() != CORA_ERR_WRITE) report += " set_line code";
        if (ListDir(dir.path()) != std::vector<std::string>{"filler"}) report += " file left";
        return report;
    });
    if (run.skipped) GTEST_SKIP() << run.report;
    EXPECT_EQ("", run.report);
}

}  // namespace
