// The two run modes of the updater that do not update the system: the
// configuration migration of an event and the network-install check of the
// system on the disk. Each returns the run's result code.
#pragma once

// -c EVENT -p FILE: runs the migration steps of the event for the build
// named in the version file. 0 or -1.
[[nodiscard]] int UPDTConfigUpgrade(const char *versionFile, const char *eventName);

// -d PATH: during a network install, checks that the system on the disk may
// be upgraded by the package in PATH. 0, -1 or a refusal code.
[[nodiscard]] int UPDTCheckSystemOnDisk(const char *packagePath, int fNetworkInstall);
