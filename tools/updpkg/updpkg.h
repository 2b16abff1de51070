// updpkg: the package tool. Shared pieces of its three commands: the
// platforms and the package's file names, the sizes that VERSION carries,
// running the archivers, and the problem list of a check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace updpkg {

inline constexpr char kVersionFile[] = "VERSION";
inline constexpr char kRootArchive[] = "hda1.tgz";
inline constexpr char kPackagesDir[] = "packages";
inline constexpr char kIndexDb[] = "indexdb.tgz";
inline constexpr char kUpdaterFile[] = "updater";
inline constexpr char kBootLoaderScript[] = "uboot_do_upd.sh";
inline constexpr char kXzProgram[] = "xz";
inline constexpr char kTarProgram[] = "tar";

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitProblems = 1;
inline constexpr int kExitUsage = 2;

enum class Platform { kJunior, kBootPartition };

// "junior" or "boot-partition"; false for anything else.
bool ParsePlatform(const std::string &text, Platform *out);
const char *PlatformName(Platform p);

// The image files the update of `p` must find in a package (the required
// rows of the boot-partition table; none on the junior platform), and all
// image files it reads when they are there.
std::vector<std::string> RequiredImages(Platform p);
std::vector<std::string> KnownImages(Platform p);

// KiB as the capacity checks count them: bytes rounded up to whole KiB.
int64_t KiB(uint64_t bytes);

// Bytes that `path` decompresses to with xz (or, with fGzipToo, gzip);
// -1 when it does not decompress.
int64_t UnpackedBytes(const std::string &path, bool fGzipToo);
// Sum of the sizes of the regular files below `dir` (links not followed).
uint64_t TreeBytes(const std::string &dir);

// Runs argv (argv[0] looked up in PATH) with stdin/stdout redirected to the
// given files when not empty; true when it exits with status 0.
bool Run(const std::vector<std::string> &argv, const std::string &in = "",
         const std::string &out = "");

// Library calls log to syslog; while a Capture lives, their lines are also
// collected (without the "unit:line " prefix) instead of reaching stderr.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    // The lines logged so far; ends the capture.
    std::vector<std::string> Lines();

  private:
    int saved_ = -1;
    int fd_ = -1;
};
// Verbose mode: library log lines go to stderr as they are written.
void SetVerbose(bool fVerbose);

// One finding of `check` or `plan`: the file it concerns and what is wrong.
struct Problem {
    std::string file;
    std::string text;
};
// Prints the problems on stderr as "updpkg: FILE: TEXT", one per line.
void PrintProblems(const std::vector<Problem> &problems);

int Create(int argc, char **argv);
int Check(int argc, char **argv);
int Plan(int argc, char **argv);

// Check of the package in `dir` for `p`; `model`, when not empty, is the
// appliance's "unique". Appends what is wrong.
void CheckPackage(const std::string &dir, Platform p, const std::string &model,
                  std::vector<Problem> *problems);

}  // namespace updpkg
