// Boot configuration repair of a whole-disk restore: the recorded entries of the source disk when
// the backup recorded them (boot_kind 2), else a scan of the new disk's partitions for stores.
#include "engine/whole_disk_boot.h"

#include "core/trace.h"
#include "engine/boot_repair.h"

namespace tav::engine {

int repair_whole_disk_boot_configuration(_DISK_INFOMATION* layout) {
  if (layout == nullptr) return 0;
  TAV_TRACE(kTraceInfo, 0, "boot configuration of %s: %s", layout->path.c_str(),
            layout->boot_kind == 2 ? "recorded boot entries" : "scanning the partitions");
  if (layout->boot_kind == 2) {
    repair_disk_bcd_recorded(layout);
  } else {
    repair_disk_bcd_scan(layout);
  }
  return 0;
}

}  // namespace tav::engine
