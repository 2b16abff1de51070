// Runs one capacity or partition query and prints its answer, for sandbox
// scenarios that give the query a fixture partition table, mount table and
// volumes:
//   capacity_probe sufficient NEED_KIB      -> "1" or "0"
//   capacity_probe resizable SIZE1_SECTORS  -> "1" or "0"
//   capacity_probe partition N DISK         -> "SIZE START TYPE(hex)" or "-1"
//   capacity_probe package PACKAGE_KIB      -> "0" or "-1"
//   capacity_probe raid                     -> "1" or "0"
//   capacity_probe devpath                  -> the root partition device
//   capacity_probe mount DEV / umount       -> the call's result
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater/capacity.h"
#include "updater/root_partition.h"

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const char *op = argv[1];
    const char *arg = argc > 2 ? argv[2] : "0";
    if (std::strcmp(op, "sufficient") == 0) {
        std::printf("%d\n", IsSystemPartitionSufficient(std::strtoll(arg, nullptr, 10)) ? 1 : 0);
    } else if (std::strcmp(op, "resizable") == 0) {
        std::printf("%d\n", IsSystemPartitionResizable(std::strtoll(arg, nullptr, 10)) ? 1 : 0);
    } else if (std::strcmp(op, "partition") == 0 && argc > 3) {
        uint64_t start = 0;
        uint32_t type = 0;
        const int64_t size = RCPartitionConfigs(std::atoi(arg), argv[3], &start, &type);
        if (size < 0) {
            std::printf("-1\n");
        } else {
            std::printf("%" PRId64 " %" PRIu64 " %" PRIx32 "\n", size, start, type);
        }
    } else if (std::strcmp(op, "package") == 0) {
        std::printf("%d\n", CheckPackageSize(std::strtoll(arg, nullptr, 10)));
    } else if (std::strcmp(op, "raid") == 0) {
        std::printf("%d\n", conf_support_raid() ? 1 : 0);
    } else if (std::strcmp(op, "devpath") == 0) {
        char dev[64];
        if (disk_sys_device_path_get(dev, sizeof dev) != 0) return 1;
        std::printf("%s\n", dev);
    } else if (std::strcmp(op, "mount") == 0) {
        std::printf("%d\n", MountRootPartition(arg));
    } else if (std::strcmp(op, "umount") == 0) {
        std::printf("%d\n", UmountRootPartition());
    } else {
        return 2;
    }
    return 0;
}
