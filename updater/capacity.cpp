// Room checks before an update. The system partition is measured either as
// the RAID device's size or from the partition tool's view of the system
// disk (an old, small system partition that the next boot will grow counts
// with its future capacity); the data volumes are measured with statfs.
#include "updater/capacity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/list.h"
#include "core/log.h"
#include "core/raii.h"
#include "core/shell_quote.h"
#include "system/fs.h"
#include "system/volume.h"
#include "updater/common/message.h"

namespace {

// Decides whether an update fits before it starts. The system partition's capacity is the RAID
// device's size when the RAID setting answers yes; otherwise it is partition 1's sector count from
// one line of sfdisk output, parsed by RCParsePartitionLine with next_field, and it counts as the
// fixed grown capacity when partition 3 starts far enough out and partition 1 has one of the
// listed old sizes. The volume check walks the mounted read-write paths under /volume and wants
// twice the package size free on some internal one.
constexpr char kSystemDisk[] = "/dev/hda";
constexpr char kRaidDevice[] = "/dev/md0";
constexpr int64_t kMarginKiB = 10240;
constexpr int64_t kGrownCapacityKiB = 361431;
constexpr int64_t kOldSizesSectors[] = {530082, 273042};
constexpr uint64_t kMinDataStartSector = 1333331;
constexpr char kSupportRaidCmd[] = "/bin/get_key_value /etc.defaults/xetoinfo.conf supportraid";

// Size of a block device in KiB (low 32 bits), or -1.
int64_t raid_capacity_kib() {
    xeto::UniqueFd fd(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        XETO_LOG_ERR("Failed to open [%s]", kRaidDevice);
        return -1;
    }
    uint64_t bytes = 0;
    if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
        XETO_LOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
        return -1;
    }
    return static_cast<uint32_t>(bytes / 1024);
}

// Next blank-separated field of `p`, copied into `field` (a longer field is
// cut; a number that long saturates anyway); false when none starts here.
bool next_field(const char *&p, char (&field)[64]) {
    while (*p == ' ' || *p == '\t') ++p;
    size_t n = 0;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') {
        // Characters past the 63rd are dropped but still skipped, so the next call starts after
        // the whole field.
        if (n + 1 < sizeof field) field[n++] = *p;
        ++p;
    }
    field[n] = '\0';
    return n > 0;
}

bool followed_by_blank(const char *p) {
    return *p == ' ' || *p == '\t';
}

}  // namespace

int64_t RCPartitionConfigs(int n, const char *disk, uint64_t *pStart, uint32_t *pType) {
    if (disk == nullptr || n <= 0) return -1;
    // Stripping the prefix lets "hda" and "/dev/hda" build the same argument.
    if (std::strncmp(disk, "/dev/", 5) == 0) disk += 5;

    xeto::ShellCommand cmd(64);
    // Only the first output line is read; stderr goes to /dev/null so an error message is never
    // parsed as a partition line.
    cmd.Rawf("/sbin/sfdisk -l -uS -N%d ", n).Arg(std::string("/dev/") + disk).Raw(" 2>/dev/null");
    if (!cmd.ok()) return -1;
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return -1;
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    // The command's exit status is not checked: a failing command yields no line and so -1.
    pclose(pipe);
    if (!got) return -1;

    return RCParsePartitionLine(line, pStart, pType);
}

int64_t RCParsePartitionLine(const char *line, uint64_t *pStart, uint32_t *pType) {
    if (line == nullptr) return -1;
    // "<device> <start> <end> <size> <type> ..."
    const char *p = line;
    char field[64];
    if (!next_field(p, field)) return -1;  // device
    // Start, size and type must each be followed by a blank, so a line that ends right after one
    // of them is rejected. Example: "/dev/hda1 2048 532129 530082 fd Linux raid" gives start 2048,
    // size 530082 (returned) and type 0xfd.
    if (!next_field(p, field) || !followed_by_blank(p)) return -1;
    const uint64_t start = std::strtoull(field, nullptr, 10);
    if (!next_field(p, field)) return -1;  // end sector
    if (!next_field(p, field) || !followed_by_blank(p)) return -1;
    const int64_t size = std::strtoll(field, nullptr, 10);
    if (!next_field(p, field) || !followed_by_blank(p)) return -1;
    // The type column is read as hexadecimal.
    const uint32_t type = static_cast<uint32_t>(std::strtoul(field, nullptr, 16));
    if (pStart) *pStart = start;
    if (pType) *pType = type;
    return size;
}

bool conf_support_raid(void) {
    static int cached = -1;
    // The answer is cached only after a successful popen, so a popen failure is retried on the
    // next call.
    if (cached >= 0) return cached == 1;
    FILE *pipe = popen(kSupportRaidCmd, "r");
    if (pipe == nullptr) {
        XETO_LOG_ERR("Failed to popen cmd = '%s', errno=%m", kSupportRaidCmd);
        return false;
    }
    char answer[8] = {};
    if (std::fgets(answer, sizeof answer, pipe) == nullptr) answer[0] = '\0';
    pclose(pipe);
    // Only the first three characters are compared, so "yes\n" counts as yes.
    cached = std::strncmp(answer, "yes", 3) == 0 ? 1 : 0;
    return cached == 1;
}

bool IsSystemPartitionResizable(int64_t size1Sectors) {
    uint64_t start3 = 0;
    uint32_t type = 0;
    if (RCPartitionConfigs(3, kSystemDisk, &start3, &type) < 0) {
        XETO_LOG_ERR("RCPartitionConfigs(/dev/hda3) failed");
        return false;
    }
    // A partition 3 at or below this start rules out resizing whatever partition 1's size is.
    if (start3 <= kMinDataStartSector) {
        XETO_LOG_ERR("System Partition is not resizeable. (%llu)",
                     static_cast<unsigned long long>(start3));
        return false;
    }
    // Only an exact match with one of the listed sizes counts.
    for (int64_t old : kOldSizesSectors) {
        if (size1Sectors == old) return true;
    }
    return false;
}

bool IsSystemPartitionSufficient(int64_t needKiB) {
    int64_t capacity = 0;
    if (conf_support_raid()) {
        capacity = raid_capacity_kib();
        if (capacity < 0) return false;
    } else {
        uint64_t start1 = 0;
        uint32_t type = 0;
        const int64_t size1 = RCPartitionConfigs(1, kSystemDisk, &start1, &type);
        if (size1 < 0) {
            XETO_LOG_ERR("RCPartitionConfigs(/dev/hda1) failed");
            return false;
        }
        // Sectors are halved into KiB. Example: 530082 sectors with partition 3 past the threshold
        // gives the grown capacity; otherwise 265041 KiB.
        capacity = IsSystemPartitionResizable(size1) ? kGrownCapacityKiB : size1 / 2;
    }
    // Equivalent to need plus margin being at most the capacity: a need of 100000 KiB passes from
    // a capacity of 110240 KiB.
    if (needKiB + (kMarginKiB - 1) < capacity) return true;
    XETO_LOG_ERR("System Partition is not sufficient. (%lu < %lld)",
                 static_cast<unsigned long>(capacity),
                 static_cast<long long>(needKiB + kMarginKiB));
    return false;
}

int CheckPackageSize(int64_t packageKiB) {
    SzList *list = CORASzListAlloc(1024);
    if (list == nullptr) {
        XETO_LOG_ERR("%s, err=%d", "CheckPackageSize", -1);
        return -1;
    }
    const FsPathFilter filter{"/volume", FS_PATH_MODE_RW};
    if (fs_path_enum(&filter, &list) != 0) {
        XETO_LOG_ERR("Failed to enumerate file system path, errno=%d \n", CORAErrorCodeGet());
        XETO_LOG_ERR("%s, err=%d", "CheckPackageSize", -1);
        CORASzListFree(list);
        return -1;
    }

    const int64_t need = 2 * packageKiB;
    const int count = CORASzListCount(list);
    int external = 0;
    bool room = false;
    // The scan stops at the first internal volume with enough room; the free size is in bytes,
    // hence the division.
    for (int i = 0; i < count && !room; ++i) {
        const char *mount = CORASzListGet(list, i);
        VolumePathInfo info{};
        // Null or unparsable paths are counted with the external ones.
        if (mount == nullptr || volume_path_parse(mount, &info) != 1 ||
            info.kind != VOLUME_KIND_INTERNAL) {
            ++external;
            continue;
        }
        room = static_cast<int64_t>(fs_get_fs_avail_size(mount) / 1024) > need;
    }

    // Nothing internal mounted (USB only, or nothing at all): no verdict.
    if (external < count) {
        XETO_LOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]",
                     "CheckPackageSize", count, external);
        if (!room) {
            char msg[256];
            std::snprintf(msg, sizeof msg,
                          "Insufficient capacity for update. Please make sure the volume has at "
                          "least %.2f MB available.",
                          static_cast<double>(need / 1024 + 1));
            UPDTSetMessage(msg);
            XETO_LOG_ERR("%s, err=%d", "CheckPackageSize", -1);
            CORASzListFree(list);
            return -1;
        }
    }
    CORASzListFree(list);
    XETO_LOG_ERR("%s, err=%d", "CheckPackageSize", 0);
    return 0;
}
