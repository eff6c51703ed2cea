// The boot configuration repair after a whole-disk restore or clone (last step of the run): the
// recorded boot entries of the layout's source disk (boot_kind 2) are pointed at their new
// places, or the new disk's partitions are scanned for stores to repair.
#pragma once

#include "disk/disk.h"

namespace tav::engine {

// Repairs what the restore disk `layout` needs. Returns 0 when nothing had to be done or the
// repair succeeded, -1 when it failed (reported; the restore itself is complete).
int repair_whole_disk_boot_configuration(_DISK_INFOMATION* layout);

}  // namespace tav::engine
