// What a restore or a clone shows before it writes anything: what is copied, what is overwritten
// (for a whole disk the new partitions of the layout and the ones the disk holds now), and the
// question that asks for the go-ahead; the same texts whether the command line runs the copy in
// its own process or the service runs it as a job. Application services (TavPub2).
#pragma once

#include <cstdint>
#include <string>

#include "disk/disk.h"
#include "image/image_storage.h"

namespace tav::services {

// "snapshot 2 (full, 2024-05-01 10:00:00)".
std::string snapshot_text(const SNAP_DATA& snap, uint32_t number);

// The source of a partition restore: "snapshot 2 (...), partition 1: 36.0 MiB (...), FAT32".
std::string restore_partition_source(const SNAP_DATA& snap, uint32_t snap_number, uint32_t part_number,
                                     const BACKUP_PARTITION_INFO& part);
// The source of a whole-disk restore: "snapshot 2 (...), disk 1 (sda, 131072 sectors, MBR)".
std::string restore_disk_source(const SNAP_DATA& snap, uint32_t snap_number, uint32_t disk_number,
                                const _DISK_INFOMATION& disk);
// The source of a whole-disk clone: "/dev/sda, 131072 sectors, GPT".
std::string clone_disk_source(const _DISK_INFOMATION& disk);

// The summary of a partition restore or clone, three lines:
//   source:      SOURCE
//   destination: partition 1 of /tmp/d.img (/tmp/d.img:1): ...
//   Everything on the destination partition will be overwritten.
std::string partition_write_summary(const std::string& source, const BACKUP_PARTITION_INFO& dest);

// The plan of a whole-disk restore or clone of `source` onto `dest` by the restore disk `layout`
// (chosen as `layout_name`): source, destination, layout, a table of the new partitions with
// where each one's data comes from, and what is overwritten (a table of the partitions `dest`
// holds now). Every line ends in '\n'.
std::string disk_write_plan(const std::string& source, const _DISK_INFOMATION& dest, const _DISK_INFOMATION& layout,
                            const char* layout_name);

// The go-ahead question: "Overwrite /dev/sdb2 with the restore?" (`command`: "restore", "clone",
// "clone-disk"); for a whole disk "Overwrite all of /dev/sdb with the clone-disk?".
std::string overwrite_question(const std::string& what, const char* command, bool whole_disk);

// What a cancel leaves on the destination of a run that began writing.
std::string partition_after_cancel(const std::string& what);  // "X may hold an incomplete copy, ..."
std::string disk_after_cancel(const std::string& what);       // "X holds an incomplete copy and no ..."

}  // namespace tav::services
