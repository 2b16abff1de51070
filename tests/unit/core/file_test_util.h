// Fixtures shared by the configuration-file tests: a scratch directory,
// whole-file read and write, directory listings (to prove no temporary file
// stays behind), and scenarios run in a forked child with a private mount
// namespace, where a tiny or read-only tmpfs can be mounted without
// touching the machine.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/hash.h"
#include "core/list.h"
#include "support/private_mounts.h"

namespace kvtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
  public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kvtest.XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() {
        if (path_.empty()) return;
        ::nftw(
            path_.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    const std::string &path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

inline bool WriteFile(const std::string &path, std::string_view bytes) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

inline std::optional<std::string> ReadFile(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Names in a directory, sorted, without "." and "..".
inline std::vector<std::string> ListDir(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = ::opendir(path.c_str());
    if (d == nullptr) return names;
    // readdir64: a 32-bit build reading a 64-bit host's directory would
    // otherwise stop early with EOVERFLOW.
    while (const dirent64 *e = ::readdir64(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

inline struct stat Stat(const std::string &path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// A hash built from pairs, freed with the fixture.
class Hash {
  public:
    Hash() : p_(CORASzHashAlloc(1024)) {}
    Hash(std::initializer_list<std::pair<const char *, const char *>> pairs) {
        p_ = CORASzHashAlloc(1024);
        for (const auto &[k, v] : pairs) EXPECT_GE(CORASzHashSetValue(&p_, k, v), 0);
    }
    Hash(const Hash &) = delete;
    Hash &operator=(const Hash &) = delete;
    ~Hash() { CORASzHashFree(p_); }
    SzHash *get() const { return p_; }
    SzHash **addr() { return &p_; }
    int count() const { return CORASzHashCount(p_); }
    std::string value(const char *key) const {
        const char *v = CORASzHashGetValue(p_, key);
        return v != nullptr ? v : "<absent>";
    }

  private:
    SzHash *p_ = nullptr;
};

class List {
  public:
    List() : p_(CORASzListAlloc(512)) {}
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    ~List() { CORASzListFree(p_); }
    SzList **addr() { return &p_; }
    std::vector<std::string> items() const {
        std::vector<std::string> out;
        for (int i = 0; i < CORASzListCount(p_); ++i) out.emplace_back(CORASzListGet(p_, i));
        return out;
    }

  private:
    SzList *p_ = nullptr;
};

// Marks the error record so a test can tell that an operation set no code.
constexpr int kSentinelCode = 0x7700;
inline void MarkErrorRecord() {
    CORAErrorSet(kSentinelCode, "sentinel", 1);
}

// Outcome of a scenario run in a child: skipped (with the reason) or run.
struct Isolated {
    bool skipped = false;
    std::string report;
};

// Runs `scenario` in a forked child with its own mount namespace (mounts made
// there vanish with it). The scenario returns "" when all its checks held,
// else a description of what failed, which fails the calling test.
inline Isolated RunIsolated(const std::function<std::string()> &scenario) {
    std::string why;
    if (!xeto::test::PrivateMountsAvailable(&why)) return {true, why};
    xeto::test::InPrivateMounts({}, [&] { EXPECT_EQ("", scenario()); });
    return {};
}

// Mounts a tmpfs with `options` ("size=64k", "nr_inodes=4") on `dir`. Only
// inside RunIsolated. Returns "" or the failure.
inline std::string MountTmpfs(const std::string &dir, const std::string &options) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return "mount tmpfs on " + dir + ": " + std::strerror(errno);
    }
    return "";
}

// Fills the file system holding `dir` until no byte is left.
inline void FillFileSystem(const std::string &dir) {
    const std::string path = dir + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    static const char block[4096] = {};
    size_t chunk = sizeof block;
    while (chunk > 0) {
        if (::write(fd, block, chunk) < 0) chunk /= 2;
    }
    ::close(fd);
}

}  // namespace kvtest
