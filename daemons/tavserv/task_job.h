// A scheduled task as a backup: its disks opened by their stable names, its partitions selected,
// its storage settings turned into a prepared backup (see backup_job.h).
#pragma once

#include "core/status.h"
#include "daemons/tavserv/backup_job.h"
#include "services/scheduler_records.h"

namespace tav::serv {

// not_found when a disk of the task is missing or has changed (its partitions are not where the
// task says), invalid_argument when its storage directory cannot be used.
Status prepare_task_backup(const SCHEDULER_TASK& task, PreparedBackup* out);

// The path to open for a disk of a task: its stable name (services/disk_identity.h) as a path,
// else its device name.
std::string task_disk_path(const SCHEDULER_DISK& disk);

}  // namespace tav::serv
