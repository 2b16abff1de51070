// updpkg: makes, checks and plans update packages.
//
//   updpkg create [OPTIONS] OUTDIR      write a package directory
//   updpkg check [OPTIONS] PKGDIR       read it as the updater would
//   updpkg plan [OPTIONS] PKGDIR        the flash table an update would compute
//
// Exit status 0: done, nothing wrong; 1: problems found or failure (each on
// stderr with the file it concerns); 2: usage error.
#include <cstdio>
#include <cstring>
#include <new>

#include "updpkg.h"

namespace {

// The text printed for --help on stdout with status 0, and on stderr after any usage error; each
// subcommand parses its own options, so this text is prose only and nothing reads it.
constexpr char kUsage[] =
    "usage: updpkg create [OPTIONS] OUTDIR\n"
    "       updpkg check [--platform P] [--model UNIQUE] [-v] PKGDIR\n"
    "       updpkg plan [--platform P] (--flash IMAGE [--erase-size N] | --device DEV) [-v] "
    "PKGDIR\n"
    "       updpkg --help\n"
    "\n"
    "create writes a package directory (OUTDIR, which must not exist yet) with the file\n"
    "names the updater reads:\n"
    "  --description FILE   options read from FILE, one \"name=value\" a line (names\n"
    "                       as below without the dashes; '#' starts a comment;\n"
    "                       relative paths are relative to FILE's folder)\n"
    "  --platform P         junior (boot images in flash; default) or boot-partition\n"
    "                       (boot images on the boot partition, \"checksum.xeto\" written)\n"
    "  --unique MODEL       the model the package is for (VERSION \"unique\")\n"
    "  --major N --minor N --phase N --build N   the version (\"majorversion\" ...)\n"
    "  --image NAME=FILE    a boot image: zImage, rd.bin, vendor (and boot_cksum.xeto\n"
    "                       on the boot-partition platform)\n"
    "  --rootfs DIR|FILE    the root file system: a tree, or a tar archive (plain,\n"
    "                       gzip or xz); written as \"hda1.tgz\" compressed with xz\n"
    "  --packages DIR       add-on packages (\"packages\")\n"
    "  --indexdb FILE       the index database (\"indexdb.tgz\", copied as it is)\n"
    "  --boot-loader FILE   the boot loader (\"RedBoot.msys\")\n"
    "  --boot-loader-script FILE  its check script (\"uboot_do_upd.sh\")\n"
    "  --updater FILE       the updater program the package runs (\"updater\")\n"
    "  --tar FILE           also write the package as one tar archive\n"
    "  VERSION gets the extract sizes in KiB: \"extractsize\" what hda1.tgz unpacks\n"
    "  to, \"packageextractsize\" the files of packages, \"indexdbextractsize\" what\n"
    "  indexdb.tgz unpacks to (its own size when it is not compressed).\n"
    "\n"
    "check reads a package as the updater would and lists every problem:\n"
    "  --platform P         the platform it is for (default junior)\n"
    "  --model UNIQUE       the appliance's model; the package must be for it\n"
    "\n"
    "plan prints the patch-information table an update of this flash would use (from\n"
    "an image also the erase blocks to erase and program, and the modelled flash time):\n"
    "  --flash IMAGE        a flash image file (the FIS directory is found in it)\n"
    "  --erase-size N       its erase-block size (default 64K)\n"
    "  --device DEV         on the appliance: the FIS directory's MTD device (junior,\n"
    "                       \"/dev/mtd5\"), or the boot loader's (boot-partition, \"/dev/mtd0\",\n"
    "                       placed by /proc/mtd)\n"
    "  --platform P         as above; on the boot-partition platform only the boot\n"
    "                       loader is planned (from an image: it needs a FIS directory)\n"
    "\n"
    "  -v, --verbose        show the updater libraries' log lines\n"
    "\n"
    "exit status: 0 done, nothing wrong; 1 problems found or a failure (on stderr, as\n"
    "\"updpkg: FILE: what\"); 2 usage error\n";

// Prints the whole usage text to `to` and passes `status` through, so a caller can end with a
// single `return usage(...)`.
int usage(FILE *to, int status) {
    std::fputs(kUsage, to);
    return status;
}

}  // namespace

// Dispatches on argv[1] alone and hands each subcommand argv shifted by one, so the command word
// becomes its argv[0]; e.g. "updpkg plan --flash f.img pkg" reaches Plan with argc 4 and argv[0]
// "plan".
int main(int argc, char **argv) {
    try {
        // Starts quiet: until a subcommand sees -v, the library log mask lets only emergency lines
        // through and nothing goes to stderr.
        updpkg::SetVerbose(false);
        // With no command word at all, the usage goes to stderr with status 2.
        if (argc < 2) return usage(stderr, updpkg::kExitUsage);
        const char *cmd = argv[1];
        // Help is recognised only as the first word; after a command word, "--help" is left to
        // that command's own option parsing.
        if (std::strcmp(cmd, "--help") == 0 || std::strcmp(cmd, "-h") == 0) {
            return usage(stdout, updpkg::kExitOk);
        }
        if (std::strcmp(cmd, "create") == 0) return updpkg::Create(argc - 1, argv + 1);
        if (std::strcmp(cmd, "check") == 0) return updpkg::Check(argc - 1, argv + 1);
        if (std::strcmp(cmd, "plan") == 0) return updpkg::Plan(argc - 1, argv + 1);
        // The rejected word is echoed before the usage so the reader sees what was not understood.
        std::fprintf(stderr, "updpkg: unknown command \"%s\"\n", cmd);
        return usage(stderr, updpkg::kExitUsage);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "updpkg: out of memory\n");
        return updpkg::kExitProblems;
    }
}
