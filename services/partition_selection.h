// Choosing the partitions of a disk for a backup: all that can be backed up, or the ones the
// user numbered. Application services (TavPub2), for the service's jobs and the faces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

struct BACKUP_PARTITION_INFO;
struct _DISK_INFOMATION;

namespace tav::services {

// With no numbers: sets the disk's whole-disk flag (every backup-capable partition). Else marks
// the partitions numbered so (disk::part_number), each of which must exist and be
// backup-capable: invalid_argument naming the first that is not (marks made before stay). On
// success *selected holds the partitions to back up in the disk's order.
Status select_backup_partitions(_DISK_INFOMATION* disk, const std::vector<uint32_t>& numbers,
                                std::vector<BACKUP_PARTITION_INFO*>* selected);

}  // namespace tav::services
