// The per-file-system browsers behind open_fs_browser (disk/fs_browse.h); internal to the disk
// library. Each opens its file system on `part` (open for reading while the browser lives) and
// fails with corruption or not_supported when the partition does not hold it.
#pragma once

#include <memory>

#include "core/status.h"
#include "disk/disk.h"
#include "disk/fs_browse.h"

namespace tav::disk {

Status open_ext_browser(BACKUP_PARTITION_INFO* part, std::unique_ptr<FsBrowser>* out);
Status open_ntfs_browser(BACKUP_PARTITION_INFO* part, std::unique_ptr<FsBrowser>* out);
Status open_fat_browser(BACKUP_PARTITION_INFO* part, std::unique_ptr<FsBrowser>* out);

}  // namespace tav::disk
