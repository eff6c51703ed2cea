// Boot configuration repair of a whole-disk restore. The repair of boot stores is not part of
// this build yet: the step reports that there is nothing to do.
#include "engine/whole_disk_boot.h"

#include "core/trace.h"

namespace tav::engine {

int repair_whole_disk_boot_configuration(_DISK_INFOMATION* layout) {
  if (layout == nullptr) return 0;
  TAV_TRACE(kTraceInfo, 0, "boot configuration of %s: nothing to do (%s boot entries)", layout->path.c_str(),
            layout->boot_kind == 2 ? "recorded" : "no recorded");
  return 0;
}

}  // namespace tav::engine
