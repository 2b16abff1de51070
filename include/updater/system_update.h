// The system update, the updater's main run mode: called by the entry point
// once the common start is done.
#pragma once

struct UpdateOptions {
    const char *programPath;  // argv[0]: locates the update directory
    int fUsbBoot;             // boot-partition platform
    int fRunR;                // -r
    int fDecompress;          // -x
};

// No mode option: the system update. Writes the final progress record and
// returns the result code (0 or 1..26).
[[nodiscard]] int UPDTSystemUpdate(const UpdateOptions *options);
