// The patching stage of the boot-partition platform: the boot images as
// files on the boot partition, then the boot loader in flash.
#pragma once

// Where the update sequence goes after the boot-partition stage.
enum BootPatchNext {
    BOOT_PATCH_CONTINUE,  // on to staging (*pRc may already be nonzero)
    BOOT_PATCH_END,       // straight to the end
    BOOT_PATCH_ROLLBACK,  // to the roll-back
};

// Runs the stage; sets *pRc to the run's result code on failure.
[[nodiscard]] BootPatchNext UPDTPatchBootPartition(int fRunR, int *pRc);

// Undoes the boot-partition stage after the installed images failed to
// verify or a later stage failed: under the boot-partition lock, the images
// and the checksum file this run saved are put back and the restored set is
// verified. 0, or -1 (logged) when the partition cannot be unlocked or the
// restored set is incomplete or does not verify.
[[nodiscard]] int UPDTRollBackBootPartition(void);
