// Shrinking a FAT12, FAT16 or FAT32 volume in place so that it ends within a smaller size, the
// mirror of the grow (fat_grow.h).
//
// The new layout keeps the sector size, the cluster size, the reserved sectors, the number of
// FATs and the fixed root directory; the FATs shrink to the smallest size that describes the
// clusters of the new size. Used clusters numbered beyond the new last cluster move to free
// clusters below it (the lowest first, in ascending order of the clusters moved, so a file stays
// in one piece where the free space allows); their chains and the directory entries that start
// them ("." and ".." included, and the FAT32 root cluster in the boot sector) are rewritten.
// Then the data area (the FAT12/16 root directory and every used cluster) moves back by the
// shrink of the FATs.
//
// The FAT type never changes: a size that leaves fewer clusters than the type needs (FAT16 at
// least 4085, FAT32 at least 65525, or the volume's own count when it has fewer already) is
// refused, as is a size the used clusters do not fit in.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "disk/disk.h"
#include "disk/fat_reader.h"

namespace tav::disk {

// Shrinks the FAT volume on `part` (complete and consistent) to at most `new_sectors` sectors,
// through the partition's own operations (opened for writing here when it is not open for
// writing; left as it was found). Ok with nothing written when the volume is not larger than
// `new_sectors`. Refused before anything is written: volumes with sectors other than 512 bytes,
// FAT32 volumes that do not mirror their FATs onto an active copy other than the first, and a
// size that would need another FAT type (not_supported); a mounted partition, and a size the
// used clusters do not fit in (invalid_argument, the message giving the sectors needed and the
// sectors given); a damaged FAT or directory tree (corruption).
//
// Order of the writes, as for the grow: the boot sector (and the FAT32 backup boot sector) is
// zeroed first, then the clusters are moved and the data area moves down from the lowest
// address up, then the FAT copies, the FSInfo sectors, the backup boot sector and last the boot
// sector, each group flushed. A shrink cut short leaves a volume no probe takes for valid.
Status shrink_fat(BACKUP_PARTITION_INFO* part, uint64_t new_sectors);

// The fewest sectors (of 512 bytes) shrink_fat can give the volume of `geo` with
// `used_clusters` clusters in use: the metadata with FATs for the clusters kept, and the
// clusters kept (those in use, at least as many as the FAT type needs). The volume's present
// size for volumes the shrink refuses (sectors other than 512 bytes), never more than it.
uint64_t fat_shrink_min_sectors(const fat::Geometry& geo, uint64_t used_clusters);

}  // namespace tav::disk
