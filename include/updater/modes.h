// The three working run modes of the updater, called by the entry point
// once the common start is done. Each returns the run's result code.
#pragma once

// -c EVENT -p FILE: runs the migration steps of the event for the build
// named in the version file. 0 or -1.
int UPDTConfigUpgrade(const char *versionFile, const char *eventName);

// -d PATH: during a network install, checks that the system on the disk may
// be upgraded by the package in PATH. 0, -1 or a refusal code.
int UPDTCheckSystemOnDisk(const char *packagePath, int fNetworkInstall);

struct UpdateOptions {
    const char *programPath;  // argv[0]: locates the update directory
    int fUsbBoot;             // boot-partition platform
    int fRunR;                // -r
    int fDecompress;          // -x
};

// No mode option: the system update. Writes the final progress record and
// returns the result code (0 or 1..26).
int UPDTSystemUpdate(const UpdateOptions *options);
