// mkcksum: writes the "checksum.xeto" of a directory, the file that the
// updater checks the boot partition against after installing new images.
//
//   mkcksum [-n] [-o OUTPUT] DIR [NAME...]
//
// One line per NAME (default: every entry of DIR that is not a folder, in
// name order, except the checksum file itself), then the trailer unless -n
// is given. OUTPUT defaults to DIR/checksum.xeto and is replaced atomically.
// The lines are written by the updater's own writer (xeto::cksum::WriteFile),
// so a line written here is exactly what the check expects.
#include <dirent.h>
#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "updater/boot_cksum_verify.h"

namespace {

bool list_dir(const std::string &dir, const std::string &skip, std::vector<std::string> *names) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        std::fprintf(stderr, "mkcksum: cannot open %s\n", dir.c_str());
        return false;
    }
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == kCksumFileName || name == skip) continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        names->push_back(name);
    }
    closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: mkcksum [-n] [-o OUTPUT] DIR [NAME...]\n");
    return 2;
}

int run(int argc, char **argv) {
    bool trailer = true;
    std::string output;
    int opt;
    while ((opt = getopt(argc, argv, "no:")) != -1) {
        if (opt == 'n') {
            trailer = false;
        } else if (opt == 'o') {
            output = optarg;
        } else {
            return usage();
        }
    }
    if (optind >= argc) return usage();
    const std::string dir = argv[optind++];
    if (output.empty()) output = dir + "/" + kCksumFileName;
    const std::string outputBase = output.substr(output.rfind('/') + 1);

    std::vector<std::string> names(argv + optind, argv + argc);
    if (names.empty() && !list_dir(dir, outputBase, &names)) return 1;
    std::vector<const char *> cnames;
    for (const std::string &name : names) cnames.push_back(name.c_str());
    char why[512];
    if (!xeto::cksum::WriteFile(dir.c_str(), output.c_str(), cnames.data(), cnames.size(), trailer,
                                why, sizeof why)) {
        std::fprintf(stderr, "mkcksum: %s\n", why);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "mkcksum: out of memory\n");
        return 1;
    }
}
