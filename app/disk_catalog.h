// The disks the wizards offer: the machine's disks, or only the ones named on the command line
// (block devices or disk image files), each with its partitions as the disk library reads them.
// A disk the user may not read (the program runs as the desktop user) is listed without
// partitions: it can still be backed up whole, by the service. The main program (TavWin).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk.h"

namespace tav::app {

class DiskCatalog {
 public:
  DiskCatalog() = default;
  ~DiskCatalog();
  DiskCatalog(const DiskCatalog&) = delete;
  DiskCatalog& operator=(const DiskCatalog&) = delete;

  // Reads the disks: the `named` ones, or the machine's when `named` is empty. `reading(path)`
  // is called before each named disk. Named disks that cannot be read are left out and said in
  // problems().
  static std::unique_ptr<DiskCatalog> build(const std::vector<std::string>& named,
                                            const std::function<void(const std::string&)>& reading);

  // A catalogue of disks made elsewhere (tests); it takes ownership.
  void add(std::unique_ptr<_DISK_INFOMATION> disk);

  const std::vector<_DISK_INFOMATION*>& disks() const { return disks_; }
  const std::vector<std::string>& problems() const { return problems_; }

  // Clears every disk's whole-disk flag and every partition's selected flag.
  void clear_selection();

 private:
  void take(_DISK_INFOMATION* disk);

  std::vector<_DISK_INFOMATION*> disks_;  // owned
  std::vector<std::string> problems_;
};

// Whether the disk itself cannot be read by this user (a block device of a user who is not
// root): its partitions, if any are listed, are the system's view of them.
bool disk_unreadable(const _DISK_INFOMATION& disk);

// For a disk the user may not read: its partitions as the system sees them, from
// `sys_block_dir`/<disk>/<partition>/{partition,start,size,dev} and the file system type and
// label from the device database in `udev_data_dir` (b<major>:<minor>). Each gets its number,
// extent, device node and, when known, file system name and label; the extended partition's
// stub (two sectors or less) is marked extended, and with it the numbers from 5 logical.
// The used space stays unknown. Returns how many were added (0 when the disk already has
// partitions).
int add_system_partitions(_DISK_INFOMATION* disk, const std::string& sys_block_dir = "/sys/block",
                          const std::string& udev_data_dir = "/run/udev/data");
// The partitions a backup can take: every used partition that is not the extended one.
std::vector<BACKUP_PARTITION_INFO*> backup_candidates(_DISK_INFOMATION& disk);

}  // namespace tav::app
