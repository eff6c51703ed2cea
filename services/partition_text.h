// How partitions and disks are named and described to the user: in the tables of `tav disks`
// and `tav list`, and in the plans of restores and clones, the same whether the command runs in
// its own process or as a job of the service. Application services (TavPub2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "disk/disk.h"

namespace tav::services {

// The partition type byte as "0x0c".
std::string partition_type_text(uint8_t type);
// `text` padded with spaces to `width` bytes; longer text is kept whole and followed by one space.
std::string pad_column(std::string text, size_t width);
// The recognised file system's own name ("ext4", "FAT32"), else its handler's name; empty when
// no file system was recognised.
std::string file_system_text(const BACKUP_PARTITION_INFO& part);

// The name every command takes for a partition of a disk: "DISK:K" with the disk's path and the
// partition's number, e.g. "/tmp/d.img:5" or "/dev/loop3:2".
std::string partition_spelling(const BACKUP_PARTITION_INFO& part);
// How messages name a partition: its own block device when it has one ("/dev/sdb2"), else
// its DISK:K spelling.
std::string partition_display_name(const BACKUP_PARTITION_INFO& part);

// One line that tells the user which partition this is and what it holds: device, number,
// size, file system and label, e.g.
// "partition 2 of /tmp/d.img (/tmp/d.img:2): 16.0 MiB, ext4, label \"testext\"".
std::string describe_partition(const BACKUP_PARTITION_INFO& part);
// Its size, file system and label only: "16.0 MiB (32768 sectors), ext4, label \"testext\"".
std::string describe_contents(const BACKUP_PARTITION_INFO& part);

// "MBR", "GPT" or "no partition table".
const char* table_kind_text(const _DISK_INFOMATION& disk);

}  // namespace tav::services
