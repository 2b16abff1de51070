#include "support/junior_package.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/shims.h"

namespace xeto::test {

const std::string &DemoZImage() {
    static const std::string s = Pattern(0x200000 + 100000, 61);
    return s;
}

const std::string &DemoRd() {
    static const std::string s = Pattern(3500000, 62);
    return s;
}

std::string ParsedProgress(const Appliance &a) {
    if (!a.Exists("/tmp/update.progress")) return "-";
    const std::string raw = a.ReadFile("/tmp/update.progress");
    char stage = 0;
    int value = 0;
    if (std::sscanf(raw.c_str(), "%c:%d:", &stage, &value) != 2) return "unparsable: " + raw;
    return std::string(1, stage) + ":" + std::to_string(value);
}

std::string Xz(const std::string &text) {
    char tmpl[] = "/tmp/xeto-xz-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return "";
    close(fd);
    const std::string path = tmpl;
    std::ofstream(path) << text;
    std::string out;
    if (std::system(("xz -f " + path).c_str()) == 0) {
        std::ifstream in(path + ".xz", std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::remove(path.c_str());
    std::remove((path + ".xz").c_str());
    return out;
}

void PrepareJuniorUpdate(FlashScenario &s, std::vector<std::pair<std::string, std::string>> images,
                         const std::vector<std::string> &ctl, const FlashLayout &layout) {
    images.push_back({"VERSION",
                      "unique=\"xeto_x1\"\nmajorversion=\"4\"\nminorversion=\"1\"\n"
                      "buildphase=\"2\"\nbuildnumber=\"3001\"\nextractsize=\"1000\"\n"
                      "packageextractsize=\"100\"\nindexdbextractsize=\"10\"\n"});
    images.push_back({"hda1.tgz", Xz(kJuniorRootfs)});
    images.push_back({"indexdb.tgz", "index"});
    ASSERT_TRUE(s.Prepare(layout, images, ctl));
    Appliance &a = s.appliance;
    a.MakeDir("/volume1/upd@te/packages");
    a.WriteFile("/volume1/upd@te/packages/app.spk", "app");
    a.AddShim("/sbin/sfdisk", kSfdiskShim);
    a.AddShim("/bin/get_key_value", kGetKeyValueShim);
    a.WriteFile("/etc/sfdisk/1", "/dev/hda1 63 2097214 2097152 83 Linux\n");
    a.WriteFile("/etc.defaults/xetoinfo.conf", "unique=\"xeto_x1\"\nsupportraid=\"no\"\n");
    a.WriteFile("/etc.defaults/VERSION",
                "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\n"
                "buildnumber=\"3000\"\n");
    a.InstallUpdater(kJuniorUpdater);
}

}  // namespace xeto::test
