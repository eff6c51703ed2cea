// The layout of a whole-disk restore or clone: a restore disk (DEVICE_RESTORE) made from the
// destination disk, holding a copy of every partition of the source disk at the place and size
// the chosen layout gives it.
//
// Layouts (sectors of the destination; its geometry, or 255 heads of 63 sectors when it has
// none):
//   keep          every partition at its own place and size. Chosen by itself when the
//                 destination reaches the end of the source's last partition (and, for a GPT,
//                 its backup table after it) and both disks have the same heads and sectors per
//                 track.
//   match         partitions one after another from the lead (layout_lead_sectors: the boot
//                 area saved before the source's first partition stays free, so its first
//                 partition starts where it did), each of its match size
//                 (tav_get_match_part_sectors: its own size, plus one track before it unless it
//                 is numbered 2, 3 or 4, rounded up to whole cylinders); the extended partition
//                 spans its logical ones. Chosen next when tav_match_match_disk_space says it fits.
//   proportional  placed the same way, each partition its minimum (tav_get_min_part_sectors)
//                 plus its share of what the destination has beyond the sum of the minimums,
//                 shares in proportion to each partition's slack (size less minimum), rounded
//                 down to whole cylinders but never below the minimum. The last resort.
// On a GPT the sectors of the backup table at the end are not given to partitions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "disk/disk.h"

// The restore disk of `image_disk` (its selected partitions, tav_partition_is_backup) on
// `destination`, in the layout chosen as above; null when none fits or for an image disk as
// destination (the reason is in the trace). Free it with tav_destroy_all_disks.
_DISK_INFOMATION* tav_construct_restore_disk(_DISK_INFOMATION* destination, _DISK_INFOMATION* image_disk);

namespace tav::engine {

enum class RestoreLayout { kAuto, kKeep, kMatch, kProportional };

const char* restore_layout_name(RestoreLayout layout);  // "keep", "match", "proportional", "auto"
bool parse_restore_layout(const std::string& text, RestoreLayout* out);

// tav_construct_restore_disk with the layout given (kAuto: chosen as above). A layout that cannot
// work is an error naming both sizes: the sectors the layout needs and those the destination has.
// `*chosen` receives the layout used.
Status construct_restore_disk(_DISK_INFOMATION* destination, _DISK_INFOMATION* source_disk, RestoreLayout wanted,
                              std::unique_ptr<_DISK_INFOMATION>* out, RestoreLayout* chosen);

// The partitions of a restore disk that a restore copies: used, not extended, with a source.
std::vector<BACKUP_PARTITION_INFO*> restore_disk_copies(_DISK_INFOMATION* restore_disk);

}  // namespace tav::engine
