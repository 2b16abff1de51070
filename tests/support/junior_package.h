// A whole junior system update as scenarios run it: an appliance at build
// 3000 on the simulated junior flash, a package for build 3001 in
// "/volume1/upd@te" made by the package tool (tools/updpkg) from the images a
// scenario gives, the root file system, "packages" and "indexdb.tgz"), and
// the updater installed beside it.
//
//   FlashScenario s;
//   ASSERT_NO_FATAL_FAILURE(PrepareJuniorUpdate(s, {{"zImage", Pattern(1800000, 12)}}));
//   RunResult r = s.appliance.Run({kJuniorUpdater});
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/flash_fixture.h"

namespace xeto::test {

inline constexpr char kJuniorUpdater[] = "/volume1/upd@te/updater";
// What "hda1.tgz" of the package holds, uncompressed.
inline constexpr char kJuniorRootfs[] = "the new root file system\n";

// The demo update's images: a kernel two erase blocks larger than its
// partition (0x200000 + 100000 bytes) and a ramdisk of 3500000 bytes.
const std::string &DemoZImage();
const std::string &DemoRd();

// The progress record of `a` as a front end parses it ("%c:%d:"), e.g.
// "R:0"; "-" when there is none.
std::string ParsedProgress(const Appliance &a);

// `text` compressed with the host's xz, as packages ship "hda1.tgz".
std::string Xz(const std::string &text);

// The package tool's path, and a run of it on the host with `args`.
std::string UpdpkgPath();
struct UpdpkgResult {
    int status = -1;
    std::string out, err;
};
UpdpkgResult Updpkg(const std::vector<std::string> &args);
// The options of `updpkg create` for version 4.1 phase 2 of `build`, for
// model `unique`.
std::vector<std::string> PackageVersionArgs(const std::string &unique, int build);
// The regular files of host folder `dir` (name -> content), as a scenario
// writes them into the appliance's package folder.
std::vector<std::pair<std::string, std::string>> PackageFiles(const std::string &dir);

// Prepares `s` as above with `images` (file name -> content) in the package,
// faults `ctl` armed from the start, on `layout` (default OldJuniorFlash()).
// Adds test failures on error (call under ASSERT_NO_FATAL_FAILURE).
void PrepareJuniorUpdate(FlashScenario &s, std::vector<std::pair<std::string, std::string>> images,
                         const std::vector<std::string> &ctl = {},
                         const FlashLayout &layout = OldJuniorFlash());

}  // namespace xeto::test
